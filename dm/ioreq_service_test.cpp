// The I/O request service against scripted requests on a request page and a
// buffered ring in memory, with test devices on ports and guest RAM.
#include "dm/cpu_record.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/ioreq_service.h"
#include "dm/run_state.h"
#include "dm/runner.h"
#include "dm/test_support/fake_control.h"
#include "dm/timers.h"
#include "dm/zalt_win.h"
#include "include/shared/zalt_ioctl.h"
#include "platform/user/wait_objects.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

// One access seen by the test devices. The defaulted comparison lets a test match the whole log at
// once, so a missing, extra or reordered access fails as well as a wrong value.
struct port_access {
    uint32_t port;
    uint32_t value;
    bool write;
    bool operator==(const port_access &) const = default;
};
std::vector<port_access> port_log;
// Each read returns the next number, 0x100, 0x101 and so on, so the values that reach guest memory
// show the order of the reads. SetUp starts the count again.
uint32_t next_read = 0x100;

uint32_t test_read(void *, uint32_t port)
{
    port_log.push_back({port, next_read, false});
    return next_read++;
}

void test_write(void *, uint32_t port, uint32_t value)
{
    port_log.push_back({port, value, true});
}

ioreq *spoil_state;  // a device that wrongly touches the request's state
// Changes the state while the service is still dispatching the write, so the request is no longer
// in service when the device returns.
void spoiling_write(void *, uint32_t, uint32_t)
{
    spoil_state->state = IOREQ_STATE_NONE;
}

// Gives each test 1 MB of guest RAM with the request page and the ring inside it. A test posts a
// request in the slot, calls serve() and then checks the slot, the port log, guest memory, the
// events or the text log.
class IoreqService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rt_clock) {
            init_get_clock();
            init_timers();
        }
        // Only the address matters, as the handlers' opaque pointer; static because the
        // registrations outlast this function.
        static char device;
        for (int size : {1, 2, 4}) {
            register_ioport_read(0x500, 8, size, test_read, &device);
            register_ioport_write(0x500, 8, size, test_write, &device);
        }
        register_ioport_write(0x520, 1, 1, spoiling_write, &device);
    }
    void SetUp() override
    {
        fake.reset();
        ram.assign(1u << 20, 0);
        table[0] = ram.data();
        vmapping_table = table;
        ram_size = phys_ram_size = ram.size();
        // Both pages lie in the RAM buffer, so these pointers have to be taken after assign(),
        // which may move the storage. Tests keep their own data below 0xFC000.
        shared_page = reinterpret_cast<shared_iopage *>(ram.data() + 0xFE000);
        buffered_io_page = reinterpret_cast<buffered_iopage *>(ram.data() + 0xFC000);
        // Manual-reset events that start unsignalled: a check does not consume the signal, so a
        // test that serves twice has to reset completedEvent in between.
        completedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        vmrunEndEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        port_log.clear();
        next_read = 0x100;
        log = tmpfile();
        logfile = log;
        domid = 1;
    }
    void TearDown() override
    {
        // The log goes back to stderr before the temporary file closes, so no later message is
        // written to a closed stream.
        logfile = stderr;
        fclose(log);
        CloseHandle(completedEvent);
        CloseHandle(vmrunEndEvent);
        shared_page = nullptr;
        buffered_io_page = nullptr;
        vmapping_table = nullptr;
        ram_size = phys_ram_size = 0;
        vm_stop(0);
        domid = -1;
    }
    // The page in RAM itself: a shutdown makes the service forget it.
    ioreq &slot()
    {
        return reinterpret_cast<shared_iopage *>(ram.data() + 0xFE000)->vcpu_iodata[0].vp_ioreq;
    }
    // Zeroes the slot first so that nothing of the last request or answer is left in it. `count`
    // is in units of `size`; with `ptr` set, `data` is a guest address and not the value itself.
    ioreq &post(uint8_t type, uint64_t addr, uint64_t size, uint64_t data, int dir,
                uint64_t count = 1, int ptr = 0, int df = 0)
    {
        ioreq &r = slot();
        r = {};
        r.type = type;
        r.addr = addr;
        r.size = size;
        r.data = data;
        r.dir = uint8_t(dir);
        r.count = count;
        r.data_is_ptr = uint8_t(ptr);
        r.df = uint8_t(df);
        r.state = IOREQ_STATE_READY;
        return r;
    }
    // The event must be unsignalled on entry, or answered() could report the answer to an earlier
    // request. A failed assertion leaves only serve(); the calling test goes on.
    void serve()
    {
        ASSERT_EQ(WaitForSingleObject(completedEvent, 0), WAIT_TIMEOUT);
        cpu_handle_ioreq(nullptr);
    }
    bool answered() { return WaitForSingleObject(completedEvent, 0) == WAIT_OBJECT_0; }
    // Returns everything logged since SetUp, not just the text since the last call.
    std::string log_text()
    {
        fflush(log);
        rewind(log);
        std::string text;
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, log)) > 0)
            text.append(buffer, n);
        return text;
    }
    // Indexes run on without wrapping, as the ring's pointers do, and are reduced to a slot here.
    // The size code is a power of two: 0 is one byte, 1 is two, 3 is eight. The masks cut each
    // value to its field.
    void ring_entry(uint32_t index, uint32_t type, uint32_t dir, uint32_t size_code,
                    uint32_t addr, uint32_t data)
    {
        buf_ioreq &e = buffered_io_page->buf_ioreq[index % IOREQ_BUFFER_SLOT_NUM];
        e.type = type & 0xFF;
        e.dir = dir & 1;
        e.size = size_code & 3;
        e.addr = addr & 0xFFFFF;
        e.data = data;
    }
    std::vector<uint8_t> ram;
    uint8_t *table[1];
    FILE *log;
};

TEST_F(IoreqService, ImmediatePortAccessesAreAnsweredInPlace)
{
    post(IOREQ_PORT_IO, 0x502, 2, 0x12345678, IOREQ_DIR_WRITE);
    serve();
    EXPECT_EQ(port_log, (std::vector<port_access>{{0x502, 0x5678, true}}));
    EXPECT_EQ(slot().data, 0x5678u);  // masked to the access size
    EXPECT_EQ(slot().state, IOREQ_STATE_IORESP_READY);
    EXPECT_TRUE(answered());

    ResetEvent(completedEvent);
    // The data starts as all ones: the answer has to replace the whole 64-bit field, for any bit
    // left over would make it differ from 0x100.
    post(IOREQ_PORT_IO, 0x504, 4, 0xFFFFFFFFFFFFFFFFull, IOREQ_DIR_READ);
    serve();
    EXPECT_EQ(slot().data, 0x100u);
    EXPECT_EQ(slot().state, IOREQ_STATE_IORESP_READY);
}

TEST_F(IoreqService, PointerPortReadGoesDownWithDf)
{
    // Three 2-byte reads with df set fill 0x2004, then 0x2002, then 0x2000. The slot's data stays
    // the start address and is not replaced by a value read.
    post(IOREQ_PORT_IO, 0x500, 2, 0x2004, IOREQ_DIR_READ, 3, 1, 1);
    serve();
    EXPECT_EQ(lduw_phys(0x2004), 0x100u);
    EXPECT_EQ(lduw_phys(0x2002), 0x101u);
    EXPECT_EQ(lduw_phys(0x2000), 0x102u);
    EXPECT_EQ(slot().data, 0x2004u);

    port_log.clear();
    stl_phys(0x3000, 0xAABBCCDD);
    stl_phys(0x3004, 0x11223344);
    // With df clear, memory is read upwards, 0x3000 then 0x3004, while the port stays 0x504 for
    // both units.
    post(IOREQ_PORT_IO, 0x504, 4, 0x3000, IOREQ_DIR_WRITE, 2, 1, 0);
    ResetEvent(completedEvent);
    serve();
    EXPECT_EQ(port_log, (std::vector<port_access>{{0x504, 0xAABBCCDD, true},
                                                  {0x504, 0x11223344, true}}));
}

TEST_F(IoreqService, MemoryCopiesMoveThroughGuestMemory)
{
    stq_phys(0x4000, 0x0102030405060708ull);
    post(IOREQ_MEM_COPY, 0x4000, 8, 0, IOREQ_DIR_READ);
    serve();
    EXPECT_EQ(slot().data, 0x0102030405060708ull);

    ResetEvent(completedEvent);
    // Two units of 4 bytes move the 8-byte value, so one 64-bit load checks both.
    post(IOREQ_MEM_COPY, 0x5000, 4, 0x4000, IOREQ_DIR_WRITE, 2, 1);  // data -> addr
    serve();
    EXPECT_EQ(ldq_phys(0x5000), 0x0102030405060708ull);

    ResetEvent(completedEvent);
    post(IOREQ_MEM_COPY, 0x6000, 2, 0xBEEF, IOREQ_DIR_WRITE);
    serve();
    EXPECT_EQ(lduw_phys(0x6000), 0xBEEFu);

    ResetEvent(completedEvent);  // outside RAM reads as all ones
    // 0x200000 is 2 MB, past the 1 MB of RAM. The ones fill only the 4 bytes asked for.
    post(IOREQ_MEM_COPY, 0x200000, 4, 0, IOREQ_DIR_READ);
    serve();
    EXPECT_EQ(slot().data, 0xFFFFFFFFu);
}

TEST_F(IoreqService, TimeOffsetAddsTheLowHalf)
{
    timeoffset_get();
    // As a signed 32-bit number 0xFFFFF1F0 is 4294963696 - 4294967296 = -3600. The upper half of
    // the data is zero, so the sign has to come from bit 31; the log shows the unsigned form.
    post(IOREQ_TIME_OFFSET, 0, 8, 0xFFFFF1F0ull, IOREQ_DIR_WRITE);
    serve();
    EXPECT_EQ(time_offset, -3600);
    EXPECT_EQ(log_text(), "Time offset set -3600, added offset 4294963696\n");
    EXPECT_EQ(slot().state, IOREQ_STATE_IORESP_READY);
}

// Changes of the RTC's year move the clock by more than 32 signed bits
// hold; the offset follows the clock through its century and back.
TEST_F(IoreqService, TimeOffsetFollowsYearChangesAcrossTheCentury)
{
    timeoffset_get();
    int64_t now = int64_t(time(nullptr));
    // From 2000 to 2099 is 3155673600 seconds, more than 2147483647; taken as a signed 32-bit
    // number the step would be -1139293696. The last target is the present, so the offset must
    // come back to about 0.
    int64_t targets[] = {946684800 /* 2000 */, 2493072000 /* 2049 */, 4102358400 /* 2099 */,
                         946684800, 4102358400, now};
    // The guest time reached so far. Each request carries the step from here to the target, cut to
    // its low 32 bits.
    int64_t at = now;
    for (int64_t target : targets) {
        ResetEvent(completedEvent);
        post(IOREQ_TIME_OFFSET, 0, 8, uint32_t(target - at), IOREQ_DIR_WRITE);
        serve();
        // The host's clock may tick between here and the request's service.
        EXPECT_NEAR(double(time_offset), double(target - now), 2.0) << target;
        at = target;
    }
}

TEST_F(IoreqService, HandshakeWithoutRequestOnlyAnswers)
{
    slot() = {};
    slot().state = IOREQ_STATE_NONE;
    serve();
    EXPECT_TRUE(answered());
    EXPECT_EQ(slot().state, IOREQ_STATE_NONE);
    EXPECT_TRUE(port_log.empty());
}

TEST_F(IoreqService, RingIsDrainedBeforeTheRequestAndWrapsAtSlot510)
{
    // With 511 slots, entry 510 is in slot 510, entry 511 in slot 0 and entry 512 in slot 1. The
    // pointers themselves are not reduced: after three entries the read pointer is 513.
    buffered_io_page->read_pointer = 510;
    // An 8-byte write takes two entries, low half first: 0x55667788 and 0x11223344 make
    // 0x1122334455667788.
    ring_entry(510, IOREQ_MEM_COPY, IOREQ_DIR_WRITE, 3, 0x7000, 0x55667788);
    ring_entry(511, IOREQ_MEM_COPY, IOREQ_DIR_WRITE, 3, 0x7000, 0x11223344);  // slot 0
    ring_entry(512, IOREQ_PORT_IO, IOREQ_DIR_WRITE, 0, 0x506, 0xABCD);
    buffered_io_page->write_pointer = 513;
    post(IOREQ_PORT_IO, 0x507, 1, 0x42, IOREQ_DIR_WRITE);
    serve();
    EXPECT_EQ(ldq_phys(0x7000), 0x1122334455667788ull);
    EXPECT_EQ(buffered_io_page->read_pointer, 513u);
    EXPECT_EQ(port_log, (std::vector<port_access>{{0x506, 0xCD, true}, {0x507, 0x42, true}}));
}

TEST_F(IoreqService, RingPointersBeyondTheRingAreNotReplayed)
{
    buffered_io_page->read_pointer = 0;
    // A distance of 100000 is more than the ring can hold. The read pointer has to jump to the
    // write pointer with no entry dispatched.
    buffered_io_page->write_pointer = 100000;
    __handle_buffered_iopage(nullptr);
    EXPECT_EQ(buffered_io_page->read_pointer, 100000u);
    EXPECT_TRUE(port_log.empty());
}

TEST_F(IoreqService, TimerDrainsTheRingEvery100ms)
{
    buffered_io_page->read_pointer = 7;
    ring_entry(7, IOREQ_PORT_IO, IOREQ_DIR_WRITE, 1, 0x500, 0x1234);
    buffered_io_page->write_pointer = 8;
    arm_buffered_io_timer(nullptr);
    // The armed timer is already due at this time. Its next deadline is taken while it runs, so it
    // lies between this reading plus 100 and a later reading plus 100.
    int64_t now = gorf_get_rt_clock();
    gorf_run_timers(gorf_active_timers(rt_clock), now);
    EXPECT_EQ(port_log, (std::vector<port_access>{{0x500, 0x1234, true}}));
    GORFTimer *timer = *gorf_active_timers(rt_clock);
    ASSERT_NE(timer, nullptr);
    EXPECT_GE(timer->expire_time, now + 100);
    EXPECT_LE(timer->expire_time, gorf_get_rt_clock() + 100);
    // Removed so that no later test in the process fires it.
    gorf_del_timer(timer);
}

TEST_F(IoreqService, ShutdownRequestIsActedOnAfterTheAnswer)
{
    // The machine has to run for the shutdown to be acted on; the next test leaves vm_start() out
    // and finds its reset request still pending.
    vm_start();
    gorf_system_shutdown_request();
    post(IOREQ_PORT_IO, 0x500, 1, 1, IOREQ_DIR_WRITE);
    serve();
    EXPECT_EQ(slot().state, IOREQ_STATE_IORESP_READY);
    EXPECT_TRUE(answered());
    EXPECT_EQ(log_text(), "shutdown requested in cpu_handle_ioreq\n"
                          "XXX Should issue domain 1 poweroff\n");
    EXPECT_EQ(fake.of(ZALTSHUTDOWN).size(), 1u);
    // The guest's RAM went with the domain: nothing serves from it again.
    EXPECT_EQ(shared_page, nullptr);
    EXPECT_EQ(buffered_io_page, nullptr);
}

TEST_F(IoreqService, StoppedMachineLeavesRequestsPending)
{
    gorf_system_reset_request();
    post(IOREQ_PORT_IO, 0x500, 1, 1, IOREQ_DIR_WRITE);
    serve();
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(gorf_reset_requested(), 1);
}

TEST_F(IoreqService, BadnessEndsTheRunWithoutAnAnswer)
{
    // Has to point at the slot before serving, as the device on port 0x520 writes through it. The
    // 0 in the logged line is the state it leaves.
    spoil_state = &slot();
    post(IOREQ_PORT_IO, 0x520, 1, 7, IOREQ_DIR_WRITE);
    serve();
    EXPECT_FALSE(answered());
    EXPECT_EQ(WaitForSingleObject(vmrunEndEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(log_text(), "Badness in I/O request ... not in service?!: 0, ptr: 0, port: 520, "
                          "data: 7, count: 1, size: 1\n"
                          "XXX Should issue domain 1 poweroff\n");
}

// The slot lies in guest RAM: a request the core could not have made ends
// the domain with one line, unserved and unanswered.
TEST_F(IoreqService, BadRequestEndsTheDomain)
{
    // The log prints these numbers in hex: size 16 as 10, count 4097 as 1001. Size 8 is refused
    // for a port, though a memory copy of 8 bytes is served.
    struct {
        uint8_t type;
        uint64_t size, count;
        const char *line;
    } cases[] = {
        {5, 1, 1, "bad I/O request (type): type 5, ptr: 0, addr: 500, count: 1, size: 1\n"},
        {IOREQ_PORT_IO, 3, 1, "bad I/O request (size): type 0, ptr: 0, addr: 500, count: 1, size: 3\n"},
        {IOREQ_PORT_IO, 8, 1, "bad I/O request (size): type 0, ptr: 0, addr: 500, count: 1, size: 8\n"},
        {IOREQ_MEM_COPY, 16, 1, "bad I/O request (size): type 1, ptr: 0, addr: 500, count: 1, size: 10\n"},
        {IOREQ_MEM_COPY, 4, 4097,
         "bad I/O request (count): type 1, ptr: 0, addr: 500, count: 1001, size: 4\n"},
    };
    for (const auto &c : cases) {
        // Ending the domain makes the service forget its pages and leaves vmrunEndEvent signalled,
        // so each case starts from a fresh fixture.
        TearDown();
        SetUp();
        post(c.type, 0x500, c.size, 7, IOREQ_DIR_WRITE, c.count);
        serve();
        EXPECT_FALSE(answered()) << c.line;
        EXPECT_EQ(WaitForSingleObject(vmrunEndEvent, 0), WAIT_OBJECT_0) << c.line;
        // The domain's end is logged once a run, by the first case.
        const std::string log = log_text();
        EXPECT_EQ(log.substr(0, strlen(c.line)), c.line);
        EXPECT_TRUE(log.size() == strlen(c.line) ||
                    log.substr(strlen(c.line)) == "XXX Should issue domain 1 poweroff\n")
            << log;
        EXPECT_TRUE(port_log.empty()) << c.line;
    }
}

TEST_F(IoreqService, BadRingEntryEndsTheDomain)
{
    // A ring entry gets the same check as the slot's request; its size code is logged as bytes and
    // its count as 1.
    ring_entry(0, 5, IOREQ_DIR_WRITE, BUF_IOREQ_SIZE_1, 0x500, 9);
    buffered_io_page->write_pointer = 1;
    __handle_buffered_iopage(nullptr);
    EXPECT_EQ(log_text(), "bad I/O request (type): type 5, ptr: 0, addr: 500, count: 1, size: 1\n"
                          "XXX Should issue domain 1 poweroff\n");
    EXPECT_EQ(buffered_io_page, nullptr);
}

}  // namespace

namespace {

// The whole hand-over: the runner's run calls post the scripted requests,
// the main loop serves them, and the end of the run ends the process.
TEST_F(IoreqService, RunnerAndMainLoopServeRunsUntilTheEnd)
{
    // EXPECT_EXIT runs the block in a child process, so main_loop() may exit and the changed
    // globals do not reach later tests. The log goes to stderr because the expected text is
    // matched against that stream.
    EXPECT_EXIT(
        {
            logfile = stderr;
            static int calls = 0;
            fake.answer = [this](uint32_t code, uint32_t, void *) {
                if (code != ZALTEXECUTE)
                    return 0;
                ioreq &r = slot();
                // Each run call checks the answer to the last post and then posts the next
                // request. A wrong step ends the child with its own code, 3 to 5, or 6 for a call
                // beyond the script, so the exit code tells which one failed.
                switch (calls++) {
                case 0:  // creates the guest; nothing posted yet
                    return 0;
                case 1:  // the handshake was answered without a request
                    if (r.state != IOREQ_STATE_NONE || !hv_gorf_use_foreign_mappings)
                        _exit(3);
                    post(IOREQ_PORT_IO, 0x504, 4, 0, IOREQ_DIR_READ);
                    return 0;
                case 2:
                    if (r.state != IOREQ_STATE_IORESP_READY || r.data != 0x100)
                        _exit(4);
                    r.state = IOREQ_STATE_NONE;
                    post(IOREQ_PORT_IO, 0x500, 1, 0x41, IOREQ_DIR_WRITE);
                    return 0;
                case 3:
                    if (r.state != IOREQ_STATE_IORESP_READY || port_log.size() != 2 ||
                        !(port_log[1] == port_access{0x500, 0x41, true}))
                        _exit(5);
                    fprintf(stderr, "script done\n");
                    // Failing the run call is what ends the run and lets main_loop() finish.
                    return -1;
                }
                _exit(6);
            };
            CloseHandle(completedEvent);
            CloseHandle(vmrunEndEvent);
            vm_start();  // the runner enters the guest only while the machine runs
            main_loop();
        },
        // The run ended in the hypervisor, whose shutdown code (0 here) says why.
        ::testing::ExitedWithCode(1),
        "script done\ngorf: the guest's run ended without a power-off: every processor halted "
        "with interrupts off\nXXX Should issue domain 1 poweroff\n");
}

}  // namespace
