// Guests that run on their own page tables (tests/paging_guest.S) on the
// real image under the processor layer's guest execution: the core's
// shadow paging must give them exactly what the guest's tables say, with
// the faults the guest's own handler expects, for good tables and bad.
#include "include/shared/hvm_op.h"
#include "platform/cpu/processor.h"
#include "platform/kernel/debug_output.h"
#include "tests/support/paging_guest.h"
#include "tests/support/scripted_guest_test.h"

#include <string.h>

#include <string>
#include <vector>

using namespace platform::cpu;
using namespace platform::kernel;
using namespace scripted_guest;
using namespace paging_guest_programs;

namespace {

constexpr uint32_t kStopPort = 0x3F8;

struct expected {
    const char *what;
    uint32_t value;
};

void answer(ioreq &p, uint64_t data)
{
    p.state = IOREQ_STATE_INPROCESS;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p.data = data;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p.state = IOREQ_STATE_IORESP_READY;
}

class HvmPagingImage : public Image {
protected:
    void start(program p, const std::vector<uint32_t> &arg = {})
    {
        // The shadow code checks its own tables and hash as it goes.
        ASSERT_EQ(call(ZALTKEYHANDLER, const_cast<char *>("O"), 1), 0);
        create_guest(nullptr, 0, 0);
        set_guest_execution(nullptr);  // the processor layer's own
        place(guest_ram(), p, arg);
    }

    void TearDown() override
    {
        if (IsSkipped()) {
            Image::TearDown();
            return;
        }
        std::string debug = debug_capture_text();
        EXPECT_NE(debug.find("shadow_audit_enable=1"), std::string::npos);
        for (const char *bad : {"sh error", "audit failed", "crashed"})
            EXPECT_EQ(debug.find(bad), std::string::npos) << bad << " in\n" << debug;
        Image::TearDown();
    }

    void check_results(const expected *cases, size_t n)
    {
        std::vector<uint32_t> r = results(guest_ram());
        EXPECT_EQ(r.size(), n) << debug_capture_text();
        for (size_t i = 0; i < n && i < r.size(); i++)
            EXPECT_EQ(r[i], cases[i].value) << "result " << i << ": " << cases[i].what << std::hex
                                            << " got 0x" << r[i];
    }
};

// A fault the guest's handler saw: error code, then CR2.
#define FAULT(what, err, cr2) {what " (error code)", err}, {what " (CR2)", cr2}

const expected kPagingResults[] = {
    {"paging off", 0x11111111},
    {"through the identity l1", 0x11111111},
    {"window page 0", 0x500000},
    {"window page 1, read-only", 0x501000},
    {"a 4 MB page seen through another", 0x22222222},
    FAULT("read of a page not present", 0, 0x40003000),
    FAULT("write to a page not present", 2, 0x40003004),
    FAULT("supervisor write to a read-only page, CR0.WP", 3, 0x40001008),
    {"the same write without CR0.WP", 0x33333333},
    FAULT("the same write with CR0.WP again", 3, 0x40001008),
    {"an entry written present", 0x503000},
    FAULT("an entry removed, INVLPG", 0, 0x40000000),
    {"restored onto another frame, INVLPG", 0x504000},
    {"before the unaligned write", 0x505000},
    {"entry 4 after the unaligned write, accessed", 0x00605027},
    {"entry 5 after the unaligned write", 0x00A09007},
    {"page 4 after the unaligned write", 0x605000},
    {"page 5 after the unaligned write", 0xA09000},
    {"page 6 after the 8-byte write", 0x700000},
    {"page 7 after the 8-byte write", 0x701000},
    {"space B", 0x608000}, {"space A", 0x508000},
    {"space B again", 0x608000}, {"space A again", 0x508000},
    {"space B a third time", 0x608000}, {"space A a third time", 0x508000},
    {"B's table written while A was current", 0xB00000},
    {"the directory through its own mapping", 0x103027},
    {"an l1 table through the directory's mapping", 0x509007},
    {"an entry written through that mapping", 0xB01000},
    FAULT("the self mapping removed", 0, 0xFFD00000),
    FAULT("the whole table cleared by REP STOSD", 0, 0x40002000),
    {"every entry rewritten: the first", 0x800000},
    {"every entry rewritten: the middle", 0x9FF000},
    {"every entry rewritten: the last", 0xBFF000},
    {"user read of a user page", 0x800000},
    FAULT("user read of a supervisor page", 5, 0x40002000),
    FAULT("user write to a read-only page", 7, 0x40001000),
    FAULT("user read of a page not present", 4, 0x40003000),
    FAULT("user write to a page not present", 6, 0x40003000),
    {"a directory entry turned into a 4 MB page", 0x500000},
    {"and back into a table", 0x900000},
    {"paging off again", 0x44444444},
    {"paging on again", 0x900000},
};

TEST_F(HvmPagingImage, GuestSeesItsOwnMappingsFaultsAndTableWrites)
{
    start(kPaging);
    EXPECT_EQ(run(), -1) << debug_capture_text();  // HLT with interrupts off
    check_results(kPagingResults, sizeof kPagingResults / sizeof kPagingResults[0]);
}

const expected kBadResults[] = {
    FAULT("an l1 table outside guest RAM", 0, 0x40400000),
    {"a page outside guest RAM: the device model's", 0xD0D0D0D0},
    {"the I/O APIC's version through a guest mapping", 0x002F0011},
    {"a table mapping itself, accessed", 0x105027},
    {"written through its own mapping", 0x55555555},
    {"its entry changed through itself", 0x106000},
};

TEST_F(HvmPagingImage, BadTablesEndInFaultsOrMappings)
{
    start(kBadTables);
    ASSERT_EQ(run(), 0) << debug_capture_text();
    ioreq &p = *request_slot();
    EXPECT_EQ(p.type, IOREQ_MEM_COPY);
    EXPECT_EQ(p.dir, IOREQ_DIR_READ);
    EXPECT_EQ(p.addr, 0x10000000u);
    EXPECT_EQ(p.size, 4u);
    answer(p, 0xD0D0D0D0);
    EXPECT_EQ(run(), -1) << debug_capture_text();
    check_results(kBadResults, sizeof kBadResults / sizeof kBadResults[0]);
}

// Shadow faults and CR3 loads are the guest's commonest exits: none of the
// core's instructions on their way may trap (a trap costs a signal).
TEST_F(HvmPagingImage, ShadowFaultsAndCr3LoadsTrapNoInstruction)
{
    start(kBench, {1024, 8, 1});  // 1024 fresh pages; one batch of 8 CR3 loads
    ioreq &p = *request_slot();
    unsigned long at[4] = {};
    const char stops[4] = {'F', 'f', 'C', 'C'};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(stops[i]);
        ASSERT_EQ(run(), 0) << debug_capture_text();
        ASSERT_EQ(p.addr, kStopPort);
        EXPECT_EQ(p.data & 0xFF, static_cast<uint64_t>(stops[i]));
        at[i] = instructions_trapped_here();
        answer(p, 0);
    }
    // The fresh pages share one l1 table; when it is first shadowed, its
    // writable mappings go with a host TLB flush (a CR4 read and a CR3
    // load), which traps nothing either.
    EXPECT_EQ(at[1] - at[0], 0u) << "shadow faults";
    EXPECT_EQ(at[3] - at[2], 0u) << "CR3 loads";
    EXPECT_EQ(run(), -1) << debug_capture_text();
}

// The device model asks which frames of its video memory the guest wrote
// since it last asked; the guest writes a given set between the asks.
TEST_F(HvmPagingImage, DirtyVideoMemoryNamesTheFramesTheGuestWrote)
{
    constexpr uint32_t kFirst = 0x508, kFrames = 24;  // window pages 8 to 31
    const std::vector<std::vector<uint32_t>> steps = {
        {8, 9, 31},       // before tracking starts
        {10, 15, 16, 30},
        {10},
        {},
        {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
    };
    std::vector<uint32_t> arg;
    for (const auto &s : steps) {
        arg.push_back(static_cast<uint32_t>(s.size()));
        arg.insert(arg.end(), s.begin(), s.end());
    }
    arg.push_back(~0u);
    start(kVideoWrites, arg);

    ioreq &p = *request_slot();
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(run(), 0) << debug_capture_text();
        ASSERT_EQ(p.addr, kStopPort);
        // Below the limit of the caller's memory, which the stack is not.
        static uint8_t bitmap[kFrames / 8];
        static vyr_hvm_track_dirty_vram a;
        memset(bitmap, 0, sizeof bitmap);
        a.domid = 1;
        a.first_pfn = kFirst;
        a.nr = kFrames;
        a.dirty_bitmap = reinterpret_cast<uintptr_t>(bitmap);
        static zalt_hvmop_desc desc;
        desc = {HVM_OP_TRACK_DIRTY_VRAM, &a};
        int rc = call(ZALTHVMOP, &desc, sizeof desc);
        if (i == 0) {
            EXPECT_EQ(rc, -61) << "the first ask starts tracking";
        } else {
            EXPECT_EQ(rc, 0);
            std::vector<uint32_t> dirty;
            for (uint32_t f = 0; f < kFrames; f++)
                if (bitmap[f / 8] & (1u << (f % 8)))
                    dirty.push_back(f + kFirst - 0x500);
            EXPECT_EQ(dirty, steps[i]);
        }
        answer(p, 0);
    }
    EXPECT_EQ(run(), -1) << debug_capture_text();
}

}  // namespace
