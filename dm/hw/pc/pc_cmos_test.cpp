// The board's CMOS bytes, read back by the guest through ports 0x70/0x71.
#include "dm/hw/pc/i8259.h"
#include "dm/hw/pc/pc_cmos.h"
#include "dm/hw/testing/device_harness.h"

#include <string>
#include <vector>

namespace {

class Cmos : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        s = rtc_init(0x70, i8259_init(nullptr)[8]);
        rtc_state = s;
    }
    void TearDown() override
    {
        // Cleared so that nothing reaches this test's RTC through the global afterwards.
        rtc_state = nullptr;
        harness::device_test::TearDown();
    }
    pc_cmos_config config(uint64_t ram = 128u << 20)
    {
        pc_cmos_config c = {};
        c.ram_size = ram;
        c.boot_device = "cad";
        c.smp_cpus = 1;
        c.fd_bootchk = 1;
        // A zeroed config would mean two 1.44 MB drives, since type 0 is a real one.
        c.fd_drive_type[0] = c.fd_drive_type[1] = 3;
        return c;
    }
    // The guest's view of consecutive CMOS bytes.
    std::vector<uint32_t> bytes(int first, int count)
    {
        std::vector<uint32_t> v;
        for (int i = first; i < first + count; ++i) {
            // The index is written anew before each data read, as port 0x71 returns the byte last
            // selected through 0x70.
            harness::out(0x70, uint32_t(i));
            v.push_back(harness::in(0x71));
        }
        return v;
    }
    RTCState *s = nullptr;
};

using bytes_t = std::vector<uint32_t>;

TEST_F(Cmos, MemorySizes)
{
    struct {
        uint64_t ram;
        bytes_t extended, blocks, high;
    } cases[] = {
        {128u << 20, {0xFF, 0xFF}, {0x00, 0x07}, {0, 0, 0}},
        {32u << 20, {0x00, 0x7C}, {0x00, 0x01}, {0, 0, 0}},
        {16u << 20, {0x00, 0x3C}, {0x00, 0x00}, {0, 0, 0}},
        {0xF0000000ull, {0xFF, 0xFF}, {0x00, 0xDF}, {0x00, 0x10, 0x00}},
    };
    for (auto &c : cases) {
        // Bytes 0x5B to 0x5D are written only for memory above 4 GB, so without this an earlier
        // case's values could show through.
        for (int i = 0; i < 128; ++i)
            rtc_set_memory(s, i, 0);
        cmos_init(s, config(c.ram));
        EXPECT_EQ(bytes(0x15, 2), (bytes_t{0x80, 0x02})) << c.ram;
        EXPECT_EQ(bytes(0x17, 2), c.extended) << c.ram;
        EXPECT_EQ(bytes(0x30, 2), c.extended) << c.ram;
        EXPECT_EQ(bytes(0x34, 2), c.blocks) << c.ram;
        EXPECT_EQ(bytes(0x5B, 3), c.high) << c.ram;
    }
}

TEST_F(Cmos, BootOrderCpusAndFloppies)
{
    pc_cmos_config c = config();
    c.smp_cpus = 2;
    c.fd_drive_type[0] = 0;  // one 1.44 MB drive
    cmos_init(s, c);
    // The codes of "cad" are 2, 1 and 3: the first two share this byte and the third is the high
    // nibble of 0x38.
    EXPECT_EQ(bytes(0x3D, 1), (bytes_t{0x12}));
    EXPECT_EQ(bytes(0x38, 1), (bytes_t{0x30}));
    EXPECT_EQ(bytes(0x5F, 1), (bytes_t{0x01}));
    EXPECT_EQ(bytes(0x10, 1), (bytes_t{0x40}));
    EXPECT_EQ(bytes(0x14, 1), (bytes_t{0x07}));

    c.fd_bootchk = 0;
    c.fd_drive_type[1] = 2;  // and a 1.2 MB one
    cmos_init(s, c);
    // The third device's nibble is unchanged; turning the floppy check off sets bit 0.
    EXPECT_EQ(bytes(0x38, 1), (bytes_t{0x31}));
    EXPECT_EQ(bytes(0x10, 1), (bytes_t{0x42}));
    // Two drives turn the base 0x06 into 0x47.
    EXPECT_EQ(bytes(0x14, 1), (bytes_t{0x47}));
}

TEST_F(Cmos, HardDiskGeometryAndTranslation)
{
    // 16383 is 0x3FFF and over the 1024 limit, so this disk gets translation 1 without a hint.
    pc_disk_geometry big = {16383, 16, 63, 0};
    pc_disk_geometry small = {520, 8, 32, 0};
    pc_disk_geometry hinted = {100, 4, 17, 3};
    pc_cmos_config c = config();
    c.hd[0] = &big;
    c.hd[1] = &small;
    c.hd[3] = &hinted;
    cmos_init(s, c);
    EXPECT_EQ(bytes(0x12, 1), (bytes_t{0xFF}));
    EXPECT_EQ(bytes(0x19, 2), (bytes_t{47, 47}));
    EXPECT_EQ(bytes(0x1B, 9), (bytes_t{0xFF, 0x3F, 16, 0xFF, 0xFF, 0xC8, 0xFF, 0x3F, 63}));
    EXPECT_EQ(bytes(0x24, 9), (bytes_t{0x08, 0x02, 8, 0xFF, 0xFF, 0xC0, 0x08, 0x02, 32}));
    // Drive 0 gives 1, drive 1 gives 0, and hint 3 on drive 3 gives 2 in the top two bits, 0x81
    // together.
    EXPECT_EQ(bytes(0x39, 1), (bytes_t{0x01 | 0x00 << 2 | 0x02 << 6}));
}

TEST_F(Cmos, BadBootStringsEndTheStartUp)
{
    pc_cmos_config c = config();
    c.boot_device = "cadn";
    // The exit happens in a child process, so the test itself goes on to the second string.
    EXPECT_EXIT(cmos_init(s, c), ::testing::ExitedWithCode(1), "Too many boot devices for PC\n");
    c.boot_device = "cax";
    EXPECT_EXIT(cmos_init(s, c), ::testing::ExitedWithCode(1), "Invalid boot device for PC: 'x'\n");
}

TEST_F(Cmos, BootCodesForTheMonitorHook)
{
    int codes[3];
    char bad = 0;
    EXPECT_EQ(boot_device_codes("nd", codes, &bad), 0);
    EXPECT_EQ(codes[0], 4);
    EXPECT_EQ(codes[1], 3);
    EXPECT_EQ(codes[2], 0);
    // The valid "b" comes first, which shows that the reported character is the failing one and
    // not simply the first.
    EXPECT_EQ(boot_device_codes("b?", codes, &bad), 2);
    EXPECT_EQ(bad, '?');
}

TEST_F(Cmos, S3ResumeMark)
{
    cmos_set_s3_resume();
    EXPECT_EQ(bytes(0x0F, 1), (bytes_t{0xFE}));
}

}  // namespace
