// Guest memory through the chunk table, MMIO splitting and region table, and
// the port tables with their defaults.
#include "dm/cpu_record.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Two chunks of guest RAM: 32 MB and 1 MB, as the driver maps them.
CPUReadMemoryFunc *nullptr_reads[3] = {};
// Null handlers are enough for tests that need a region to exist but make no access to it.
CPUWriteMemoryFunc *nullptr_writes[3] = {};

// Points the global chunk table and RAM sizes at buffers owned by the fixture. The MMIO region
// table is not reset between tests, so a test that registers a region has to unregister it.
class GuestRam : public ::testing::Test {
protected:
    void SetUp() override
    {
        chunk0.assign(32u << 20, 0);
        // Only 1 MB backs the second slot although a slot spans 32 MB; the ram_size of 33 MB keeps
        // translation from running past the buffer.
        chunk1.assign(1u << 20, 0);
        table[0] = chunk0.data();
        table[1] = chunk1.data();
        vmapping_table = table;
        ram_size = phys_ram_size = (33u << 20);
    }
    void TearDown() override
    {
        // Cleared so that the global does not keep pointing at the fixture's table once the
        // fixture is gone.
        vmapping_table = nullptr;
        ram_size = phys_ram_size = 0;
    }
    std::vector<uint8_t> chunk0, chunk1;
    uint8_t *table[2];
};

TEST_F(GuestRam, ChunkTableTranslatesAndRefusesOutsideRam)
{
    EXPECT_EQ(phys_addr_vmap(0x1234), chunk0.data() + 0x1234);
    EXPECT_EQ(phys_addr_vmap((32u << 20) + 5), chunk1.data() + 5);
    EXPECT_EQ(phys_addr_vmap(ram_size), nullptr);
    EXPECT_EQ(phys_addr_vmap(0x100000000ull), nullptr);
    // An address below ram_size is still refused when its chunk has no mapping.
    table[1] = nullptr;
    EXPECT_EQ(phys_addr_vmap((32u << 20) + 5), nullptr);
}

TEST_F(GuestRam, DirectSpansStayInOneMappingOfRamWithoutMmio)
{
    int io = cpu_register_io_memory(0, nullptr_reads, nullptr_writes, nullptr);
    ASSERT_GT(io, 0);
    // The region covers 0xA0000 up to but not including 0xC0000, on top of RAM that is mapped, so
    // the refusals around it come from the overlay check.
    cpu_register_physical_memory(0xA0000, 0x20000, uint32_t(io));
    uint64_t boundary = 32u << 20;
    struct {
        uint64_t addr;
        uint32_t len;
        uint8_t *expect;
    } cases[] = {
        {0x1000, 64, chunk0.data() + 0x1000},
        {0x9FFC0, 64, chunk0.data() + 0x9FFC0},  // ends just below the region
        {0x9FFC1, 64, nullptr},                  // its last byte is MMIO
        {0xBFFFF, 2, nullptr},                   // starts in the region
        {0xC0000, 16, chunk0.data() + 0xC0000},
        {boundary - 32, 64, nullptr},            // two mappings
        {boundary, 64, chunk1.data()},
        {ram_size - 63, 64, nullptr},            // past the end of RAM
        {0xFFFFFFF0u, 64, nullptr},
        {0x1000, 0, nullptr},
    };
    for (auto &c : cases)
        EXPECT_EQ(phys_ram_span(c.addr, c.len), c.expect) << std::hex << c.addr << " " << c.len;
    // The region table outlives the fixture, and a leftover entry would hide RAM in later tests.
    unregister_iomem(0xA0000);
}

TEST_F(GuestRam, AccessesCrossChunksAndEndInAllOnes)
{
    uint64_t boundary = 32u << 20;
    // The bytes go out as DD CC BB AA: the first two fill the end of chunk 0 and the last two the
    // start of chunk 1.
    stl_phys(boundary - 2, 0xAABBCCDD);
    EXPECT_EQ(chunk0[chunk0.size() - 1], 0xCC);
    EXPECT_EQ(chunk1[0], 0xBB);
    EXPECT_EQ(ldl_phys(boundary - 2), 0xAABBCCDDu);

    stl_phys(ram_size - 4, 0x11223344);
    // The low four bytes come from RAM and the high four lie past its end, so they read as FF.
    EXPECT_EQ(ldq_phys(ram_size - 4), 0xFFFFFFFF11223344ull);
    stq_phys(ram_size - 4, 0x5566778899AABBCCull);  // the part outside RAM vanishes
    // Only the low half of the stored value, 0x99AABBCC, fell inside RAM.
    EXPECT_EQ(ldl_phys(ram_size - 4), 0x99AABBCCu);
    stw_phys(0x10, 0xBEEF);
    stb_phys(0x12, 0x42);
    EXPECT_EQ(lduw_phys(0x10), 0xBEEFu);
    EXPECT_EQ(ldub_phys(0x12), 0x42u);
}

// Log of handler calls in order, shared by the handlers below; a test clears it before the access
// it checks.
std::vector<std::string> accesses;

// Logs the call as device name, width and offset in the page, such as "dev r2@4094". The opaque
// pointer has to be a C string, so sets registered with a null one must not be accessed.
uint32_t mmio_read(void *opaque, uint64_t addr, int width)
{
    accesses.push_back(std::string(static_cast<const char *>(opaque)) + " r" +
                       std::to_string(width) + "@" + std::to_string(addr & 0xFFF));
    return 0x04030201u;
}
uint32_t readb(void *o, uint64_t a) { return mmio_read(o, a, 1) & 0xFF; }
uint32_t readw(void *o, uint64_t a) { return mmio_read(o, a, 2) & 0xFFFF; }
uint32_t readl(void *o, uint64_t a) { return mmio_read(o, a, 4); }
// The value is multiplied by zero, so the logged width is 10 whatever was written. Writes log 10,
// 20 and 40 to stand apart from reads, which log 1, 2 and 4.
void writeb(void *o, uint64_t a, uint32_t v) { mmio_read(o, a, 10 + int(v & 0xFF) * 0); }
void writew(void *o, uint64_t a, uint32_t) { mmio_read(o, a, 20); }
void writel(void *o, uint64_t a, uint32_t) { mmio_read(o, a, 40); }
// The order has to be byte, word, long, since mmio_access picks the slot from the width.
CPUReadMemoryFunc *reads[3] = {readb, readw, readl};
CPUWriteMemoryFunc *writes[3] = {writeb, writew, writel};

// What a bus master may use: whole ranges of mapped RAM, none of it MMIO.
TEST_F(GuestRam, BusMasterRangesMustBeRam)
{
    int io = cpu_register_io_memory(0, reads, writes, const_cast<char *>("dev"));
    cpu_register_physical_memory(0x100000u, 0x1000, uint32_t(io));
    // Unlike phys_ram_span, a range may cross chunks and may be empty. The range at 0xFFFF0 starts
    // in RAM but its last 16 bytes reach the region at 0x100000.
    const struct {
        uint64_t addr, len;
        bool ram;
    } cases[] = {
        {0x1000, 0x1000, true},
        {(32u << 20) - 8, 16, true},  // across the two chunks
        {ram_size - 16, 16, true},
        {ram_size - 16, 17, false},
        {ram_size, 0, true},
        {0xFFFFFFF0u, 0x20, false},
        {0x0FFFF0, 0x20, false},  // into the MMIO region
        {0x100800, 1, false},
        {0x101000, 0x10, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(guest_ram_holds(c.addr, c.len), c.ram) << std::hex << c.addr << "+" << c.len;
    // With the second chunk unmapped, the range that passed above fails on its last eight bytes.
    table[1] = nullptr;
    EXPECT_FALSE(guest_ram_holds((32u << 20) - 8, 16)) << "an unmapped chunk";
    unregister_iomem(0x100000u);
}

TEST_F(GuestRam, MmioAccessesSplitByAlignment)
{
    int io = cpu_register_io_memory(0, reads, writes, const_cast<char *>("dev"));
    ASSERT_GT(io, 0);
    cpu_register_physical_memory(0xF0000000u, 0x1000, uint32_t(io));
    // Starting at offset 1, a byte access brings the address to 2, a word brings it to 4, and one
    // byte is left. At 0xFFE the page ends after two bytes, and the other two find neither a
    // region nor RAM, so no handler is called.
    struct {
        uint64_t addr;
        int len;
        std::vector<std::string> expect;
    } cases[] = {
        {0xF0000000u, 4, {"dev r4@0"}},
        {0xF0000002u, 4, {"dev r2@2", "dev r2@4"}},
        {0xF0000001u, 4, {"dev r1@1", "dev r2@2", "dev r1@4"}},
        {0xF0000FFEu, 4, {"dev r2@4094"}},  // the rest lies past the region
    };
    for (auto &c : cases) {
        accesses.clear();
        uint8_t buffer[8];
        cpu_physical_memory_rw(c.addr, buffer, c.len, 0);
        EXPECT_EQ(accesses, c.expect) << std::hex << c.addr;
    }
    EXPECT_EQ(iomem_index(0xF0000FFFu), io >> 4);
    // Cut to 32 bits this address would be 0xF0000000, inside the region; the 4 GB test stops it
    // from matching.
    EXPECT_EQ(iomem_index(0x1F0000000ull), 0);
    // Registering at the same start replaces the region.
    cpu_register_physical_memory(0xF0000000u, 0x10, uint32_t(io));
    // The region now ends at 0xF0000010, so this address is the first one outside it.
    EXPECT_EQ(iomem_index(0xF0000010u), 0);
    // An address inside the region, not its start, is enough to remove it.
    EXPECT_EQ(unregister_iomem(0xF0000004u), 0);
    EXPECT_EQ(iomem_index(0xF0000004u), 0);
    // Removing a region leaves its handler set registered.
    EXPECT_EQ(cpu_get_io_memory_read(io)[2], readl);
}

TEST(MmioTable, HandlerSetsAreNumberedBySixteen)
{
    // The counter is shared by the whole process, so the second handle is compared with the first
    // rather than with a fixed number.
    int first = cpu_register_io_memory(0, reads, writes, nullptr);
    int second = cpu_register_io_memory(-1, reads, writes, nullptr);
    EXPECT_EQ(first % 16, 0);
    EXPECT_EQ(second, first + 16);
    EXPECT_EQ(cpu_register_io_memory(7, reads, writes, nullptr), 7 * 16);
    // Index 256 is one past the last of the 256 sets.
    EXPECT_EQ(cpu_register_io_memory(256, reads, writes, nullptr), -1);
    // The statement runs in a child process, so using up the sets there leaves this process's
    // counter alone. Exit code 3 shows that the loop ended on -1.
    EXPECT_EXIT(
        {
            while (cpu_register_io_memory(0, reads, writes, nullptr) != -1) {
            }
            exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(MmioTable, ThirtyThirdRegionEndsTheProcess)
{
    // Forty distinct starts exceed the 32 entries, so registration exits before the loop ends.
    // exit(-1) reaches the parent as status 255.
    EXPECT_EXIT(
        {
            for (uint32_t i = 0; i < 40; ++i)
                cpu_register_physical_memory(0xE0000000u + i * 0x1000, 0x1000, 16);
        },
        ::testing::ExitedWithCode(255), "too many mmio regions");
}

// Regions the guest moves give their entry back, however often they move.
TEST(MmioTable, MovedRegionsGiveBackTheirEntries)
{
    // A hundred moves would overflow 32 entries if the old ones stayed. The first unregister finds
    // nothing at this address and does no harm.
    uint32_t at = 0xE0000000u;
    for (uint32_t i = 1; i <= 100; ++i) {
        unregister_iomem(at);
        at = 0xE0000000u + i * 0x10000;
        cpu_register_physical_memory(at, 0x1000, 16);
    }
    // The handle 16 shifted right by four gives index 1.
    EXPECT_EQ(iomem_index(at), 1);
    EXPECT_EQ(iomem_index(at - 0x10000), 0);
    unregister_iomem(at);
    EXPECT_EQ(iomem_index(at), 0);
}

// The result mixes the port's low byte with the opaque pointer, so a read shows which registration
// answered. With a null opaque it is just the port's low byte.
uint32_t byte_port(void *opaque, uint32_t port)
{
    return (port & 0xFF) + uintptr_t(opaque);
}

std::vector<std::pair<uint32_t, uint32_t>> written;
void record_write(void *, uint32_t port, uint32_t value)
{
    written.push_back({port, value});
}

TEST(Ports, DefaultsAndCombinedByteAccesses)
{
    EXPECT_EQ(cpu_inb(nullptr, 0x3F0), 0xFF);
    EXPECT_EQ(cpu_inw(nullptr, 0x3F0), 0xFFFF);
    EXPECT_EQ(uint32_t(cpu_inl(nullptr, 0x3F0)), 0xFFFFFFFFu);
    // Only the address of this variable matters: it serves as the opaque pointer that tells owners
    // apart.
    static char owner;
    ASSERT_EQ(register_ioport_read(0x300, 2, 1, byte_port, &owner), 0);
    uint32_t base = uint32_t(uintptr_t(&owner));
    // A word read on byte ports is put together from two reads, with the lower port giving the low
    // byte.
    EXPECT_EQ(uint32_t(cpu_inw(nullptr, 0x300)),
              ((base + 0x00) & 0xFF) | (((base + 0x01) & 0xFF) << 8));
    ASSERT_EQ(register_ioport_write(0x310, 2, 1, record_write, &owner), 0);
    written.clear();
    cpu_outw(nullptr, 0x310, 0xA1B2);
    // The word 0xA1B2 is split the same way: B2 goes to port 0x310 and A1 to 0x311.
    EXPECT_EQ(written, (std::vector<std::pair<uint32_t, uint32_t>>{{0x310, 0xB2}, {0x311, 0xA1}}));
    EXPECT_EQ(do_inp(nullptr, 0x3F0, 4), 0xFFFFFFFFu);

    isa_unassign_ioport(0x300, 2);
    EXPECT_EQ(cpu_inb(nullptr, 0x300), 0xFF);
    static char other;  // the released ports may be claimed again
    EXPECT_EQ(register_ioport_read(0x300, 1, 1, byte_port, &other), 0);
}

// What a registration wrote to the log stream.
std::string logged_by(void (*registration)())
{
    // The global stream is swapped for a temporary file during the call and then put back. The
    // parameter is a plain function pointer, so the lambdas passed in cannot capture; they reach
    // only statics.
    FILE *saved = logfile;
    logfile = tmpfile();
    registration();
    rewind(logfile);
    char text[512] = {};
    size_t n = fread(text, 1, sizeof text - 1, logfile);
    fclose(logfile);
    logfile = saved;
    return std::string(text, n);
}

// Overlapping registrations: the first owner keeps its ports, the later one
// takes only the free ones and says so; a claim gives back only its own.
TEST(Ports, AnotherDevicesPortsStayItsOwn)
{
    static char a, b, bar;
    ASSERT_EQ(register_ioport_read(0x320, 2, 1, byte_port, &a), 0);
    ASSERT_EQ(register_ioport_read(0x330, 1, 1, byte_port, nullptr), 0);  // no owner's opaque
    // The request covers 0x31E to 0x321. The first two ports are free and go to b, while 0x320 and
    // 0x321 stay with a.
    EXPECT_EQ(logged_by([] { register_ioport_read(0x31E, 4, 1, byte_port, &b); }),
              "ioport: ports 0x320-0x321 belong to another device, not taken\n");
    EXPECT_EQ(uint32_t(cpu_inb(nullptr, 0x320)), (0x20 + uint32_t(uintptr_t(&a))) & 0xFF);
    EXPECT_EQ(uint32_t(cpu_inb(nullptr, 0x31F)), (0x1F + uint32_t(uintptr_t(&b))) & 0xFF);

    EXPECT_EQ(logged_by([] {
                  // The registration passes a null opaque, yet the checks below expect its ports
                  // to belong to the claim opened for bar.
                  ioport_claim_begin(&bar);
                  register_ioport_read(0x32E, 4, 1, byte_port, nullptr);
                  ioport_claim_end();
              }),
              "ioport: ports 0x330-0x330 belong to another device, not taken\n");
    // Port 0x330 falls in this range and is not bar's. The two ports of the next check are bar's
    // own, which count as free for bar.
    EXPECT_FALSE(ioport_range_free(0x32E, 4, &bar));
    EXPECT_TRUE(ioport_range_free(0x32E, 2, &bar));
    // The range again includes 0x330, which must survive because the claim never got it.
    isa_unassign_ioport_claim(0x32E, 4, &bar);
    EXPECT_EQ(cpu_inb(nullptr, 0x330), 0x30);  // the first owner's, still there
    EXPECT_EQ(cpu_inb(nullptr, 0x32E), 0xFF);  // the claim's, given back
    EXPECT_TRUE(ioport_range_free(0x32E, 2, nullptr));
    // Covers 0x31E to 0x33D, which takes in the ports this test registered, so later tests find
    // them free.
    isa_unassign_ioport(0x31E, 0x20);
}

TEST(Ports, MisuseStopsTheProcess)
{
    static char a;
    // Each misuse ends the process, so it runs in a child. The port appears in the message in
    // hexadecimal, as 80.
    EXPECT_DEATH(register_ioport_read(0x330, 3, 3, byte_port, &a),
                 "register_ioport_read: invalid size");
    EXPECT_EXIT(do_outp(nullptr, 0x80, 3, 0), ::testing::ExitedWithCode(255),
                "outp: bad size: 80 3");
    EXPECT_EXIT(do_inp(nullptr, 0x80, 8), ::testing::ExitedWithCode(255), "inp: bad size: 80 8");
}

}  // namespace

#include "dm/loader.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST_F(GuestRam, ImagesLoadIntoGuestMemoryUpToTheirEnd)
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char path[] = "/tmp/gorf-image-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // 5000 bytes is one page plus 904, and the first load goes to an odd address, so the copy has
    // to cope with partial pages.
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    EXPECT_EQ(get_image_size(path), 5000);

    FILE *f = fopen(path, "rb");
    // Asking for more than the file holds is not an error here; the result is the number of bytes
    // loaded.
    EXPECT_EQ(fread_targphys(0x10001, 8192, f), 5000);
    EXPECT_EQ(memcmp(chunk0.data() + 0x10001, bytes.data(), bytes.size()), 0);
    rewind(f);
    // This variant demands the full count: 5001 fails on a 5000-byte file, and 4999 succeeds.
    EXPECT_FALSE(fread_targphys_ok(0x20000, 5001, f));
    rewind(f);
    EXPECT_TRUE(fread_targphys_ok(0x20000, 4999, f));
    fclose(f);

    // The descriptor's offset still stands at the end from the write above; the stream had an
    // offset of its own.
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(read_targphys(fd, 0x30000, 8192), 5000);
    EXPECT_EQ(memcmp(chunk0.data() + 0x30000, bytes.data(), bytes.size()), 0);
    std::vector<uint8_t> host(5000);
    EXPECT_EQ(load_image(path, host.data()), 5000);
    EXPECT_EQ(host, bytes);
    close(fd);
    unlink(path);
    EXPECT_EQ(get_image_size(path), -1);
}

}  // namespace

namespace {

TEST(CpuRecord, LogMasksResetLineAndA20)
{
    // Names combine by OR, as in 0x30 for two of them. One unknown name makes the whole mask 0,
    // even beside a valid one.
    struct {
        const char *text;
        int mask;
    } cases[] = {{"in_asm", 0x2}, {"int,exec", 0x30}, {"cpu,pcall", 0x140},
                 {"all", 0x17F}, {"int,bogus", 0}, {"", 0}};
    for (auto &c : cases)
        EXPECT_EQ(cpu_str_to_log_mask(c.text), c.mask) << c.text;

    CPUX86State env = {};
    env.a20_mask = 0xFFFFFFFFu;
    cpu_x86_set_a20(&env, 0);
    // Closing A20 clears bit 20 and leaves the other address bits set.
    EXPECT_EQ(env.a20_mask, 0xFFEFFFFFu);
    cpu_x86_set_a20(&env, 1);
    EXPECT_EQ(env.a20_mask, 0xFFFFFFFFu);

    // The S3 path's reset leaves the processor alone (any other restarts
    // the guest from its firmware: tests/gorf_dm_test.cpp).
    FILE *saved = logfile;
    logfile = tmpfile();
    // Raised only around the call, since it is a global that later resets would see too.
    s3_shutdown_flag = 1;
    cpu_reset(&env);
    s3_shutdown_flag = 0;
    rewind(logfile);
    char line[128] = {};
    // A null result means the log stayed empty.
    EXPECT_EQ(fgets(line, sizeof line, logfile), nullptr);
    fclose(logfile);
    logfile = saved;
}

}  // namespace
