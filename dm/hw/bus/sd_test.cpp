// The SD card in SD mode: sizes and registers, identification, block reads
// and writes within the card, write protection, erase and the card lock.
#include "dm/hw/bus/sd_fixture.h"

#include "dm/block/block.h"
#include "dm/hw/bus/bus_fixture.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t MB = 1 << 20;
constexpr uint32_t ADDRESS_ERROR = 0x40000000, WP_VIOLATION = 0x04000000,
                   ILLEGAL = 0x00400000, LOCKED = 0x02000000, LOCK_FAILED = 0x01000000,
                   ERASE_SKIP = 0x00008000, ERASE_SEQ = 0x10000000, BLOCK_LEN = 0x20000000;

// The state number sits in bits 9 to 12, the CURRENT_STATE mask 0x1E00.
int state_of(uint32_t status)
{
    return (status >> 9) & 0xF;
}

// The checksum covers the command byte, which is 0x40 plus the command number, and the four
// argument bytes. CMD8 with argument 0x1AA is therefore 48 00 00 01 AA.
TEST(SDCrc7, KnownCommandFrames)
{
    const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0};
    const uint8_t cmd8[5] = {0x48, 0, 0, 0x01, 0xAA};
    EXPECT_EQ(sd_crc7(cmd0, 5), 0x4A);
    EXPECT_EQ(sd_crc7(cmd8, 5), 0x43);
}

TEST_F(SDTest, CardSizeFollowsTheImageUpToOneGigabyte)
{
    struct row {
        uint64_t image;
        uint32_t size;
        int groups;
    };
    // An image of up to 1 GB gives a card one byte larger than itself, and a larger image is cut
    // to 1 GB. Groups are 2 MB each plus one: 16 MB gives 8 + 1 = 9, and 1 GB gives 512 + 1 = 513.
    for (row r : {row{16 * MB, 16 * MB + 1, 9}, row{2048ull * MB, 1024 * MB, 513},
                  row{1024ull * MB, 1024 * MB + 1, 513}}) {
        sd = sd_init(image(r.image), 0);
        EXPECT_EQ(sd->size, r.size) << r.image;
        EXPECT_EQ(sd->wpgrps_size, r.groups) << r.image;
        // The 12-bit size field is spread over three bytes: two bits in byte 6, eight in byte 7
        // and two in byte 8. It counts units of 256 KB less one, so 16 MB gives 63 and 1 GB gives
        // 4095.
        uint32_t c = (sd->csd[6] & 3u) << 10 | uint32_t(sd->csd[7]) << 2 | sd->csd[8] >> 6;
        EXPECT_EQ(c, ((r.size >> 18) - 1) & 0xFFF) << r.image;
        // The last byte of each register holds the checksum of the first 15 bytes, shifted left by
        // one, with the low bit set.
        EXPECT_EQ(sd->cid[15], (sd_crc7(sd->cid, 15) << 1) | 1);
        EXPECT_EQ(sd->csd[15], (sd_crc7(sd->csd, 15) << 1) | 1);
    }
}

TEST_F(SDTest, IdentificationGivesRegistersAndAddresses)
{
    sd = sd_init(image(16 * MB), 0);
    EXPECT_TRUE(command(0, 0).empty());
    EXPECT_EQ(r1(8, 0x1AA), 0x1AAu);
    EXPECT_EQ(sd->vhs, 0x1AAu);
    EXPECT_TRUE(command(8, 0x3AA).empty()) << "two voltage bits: no answer";
    EXPECT_EQ(sd->vhs, 0u);
    EXPECT_EQ(state_of(r1(55, 0)), sd_idle_state);
    // The top bit reports that power-up is finished, which is why the card is then in the ready
    // state.
    EXPECT_EQ(r1(41, 0x00FF8000), 0x80FFFF80u);
    EXPECT_EQ(sd->state, sd_ready_state);
    std::vector<uint8_t> cid = command(2, 0);
    ASSERT_EQ(cid.size(), 16u);
    EXPECT_EQ(std::string(cid.begin() + 3, cid.begin() + 8), "GORF!");
    // Each CMD3 publishes a new address, here 0x4567 and then twice that, 0x8ACE. Only the latest
    // one selects the card, so CMD9 with the first gets no answer.
    EXPECT_EQ(r1(3, 0) >> 16, 0x4567u);
    EXPECT_EQ(r1(3, 0) >> 16, 0x8ACEu);
    EXPECT_TRUE(command(9, 0x4567u << 16).empty()) << "another card's address";
    EXPECT_EQ(command(9, 0x8ACEu << 16), std::vector<uint8_t>(sd->csd, sd->csd + 16));
    EXPECT_EQ(state_of(r1(7, 0x8ACEu << 16)), sd_standby_state) << "the state before";
    EXPECT_EQ(sd->state, sd_transfer_state);
}

TEST_F(SDTest, CommandsOutOfTurnAreIllegal)
{
    sd = sd_init(image(16 * MB), 0);
    struct row {
        int cmd;
        const char *message;
    };
    // The card has just been created and is still idle, so the first three commands come too
    // early, while the others are unknown to it. Both kinds leave the response empty and set the
    // illegal bit.
    for (row r : {row{2, "SD: CMD2 in a wrong state\n"}, row{17, "SD: CMD17 in a wrong state\n"},
                  row{4, "SD: CMD4 in a wrong state\n"}, row{5, "SD: Unknown CMD5\n"},
                  row{58, "SD: Unknown CMD58\n"}, row{70, "SD: Unknown CMD70\n"}}) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(command(r.cmd, 0).empty()) << r.cmd;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        EXPECT_NE(sd->card_status & ILLEGAL, 0u) << r.cmd;
    }
    EXPECT_EQ(r1(55, 0) & ILLEGAL, 0u) << "the next command clears it";
}

TEST_F(SDTest, BlockReadsAndWritesReachTheImage)
{
    sd = sd_init(image(16 * MB), 0);
    to_transfer();
    // Address 1024 is the start of the third sector, well inside the 64 KB that carry the pattern.
    r1(17, 1024);
    std::vector<uint8_t> expected;
    for (uint64_t i = 1024; i < 1536; i++)
        expected.push_back(pattern(i));
    EXPECT_EQ(read_data(512), expected);
    EXPECT_EQ(sd->state, sd_transfer_state);

    // A short block across a sector boundary, written then read back.
    r1(16, 100);
    // The block covers bytes 470 to 569, so 42 bytes end the first sector and 58 begin the second.
    // This takes both rounds of the write loop.
    r1(24, 470);
    std::vector<uint8_t> block(100);
    for (int i = 0; i < 100; i++)
        block[i] = uint8_t(0xA0 ^ i);
    write_data(block);
    EXPECT_EQ(sd->state, sd_transfer_state);
    EXPECT_EQ(file_bytes(470, 100), block);
    // The bytes just before and after the block must keep the pattern, which shows that the
    // partial sectors were merged with their old contents.
    EXPECT_EQ(file_bytes(469, 1)[0], pattern(469));
    EXPECT_EQ(file_bytes(570, 1)[0], pattern(570));
    r1(17, 470);
    EXPECT_EQ(read_data(100), block);
}

TEST_F(SDTest, MultipleBlocksStopAtTheEndOfTheCard)
{
    sd = sd_init(image(16 * MB), 0);
    to_transfer();
    // The last two whole blocks; the card is 16 MB + 1 byte.
    r1(18, 16 * MB - 1024);
    read_data(1024);
    // The second block ends at 16 MB. A third would end at 16 MB + 512, past the single extra byte
    // of the card, so the error is raised before anyone asks for it.
    EXPECT_NE(sd->card_status & ADDRESS_ERROR, 0u);
    EXPECT_EQ(read_data(4), std::vector<uint8_t>(4, 0)) << "nothing past the card";
    EXPECT_NE(r1(12, 0) & ADDRESS_ERROR, 0u);
    EXPECT_EQ(r1(13, uint32_t(rca) << 16) & ADDRESS_ERROR, 0u) << "cleared once reported";

    r1(25, 16 * MB - 512);
    write_data(std::vector<uint8_t>(512, 0x5C));
    EXPECT_EQ(file_bytes(16 * MB - 512, 512), std::vector<uint8_t>(512, 0x5C));
    EXPECT_NE(sd->card_status & ADDRESS_ERROR, 0u);
    // The last block was stored, but with no room for a next one the card does not return to
    // receiving.
    EXPECT_EQ(sd->state, sd_programming_state);
}

TEST_F(SDTest, AddressesBeyondTheCardTouchNothing)
{
    // A 2 GB image makes a 1 GB card: its second gigabyte is not the card's.
    sd = sd_init(image(2048ull * MB), 0);
    to_transfer();
    struct row {
        int cmd;
        uint32_t arg;
        int reads = 512;
    };
    // The rows start at the end of the card, straddle it, or lie near 4 GB. In 32 bits 0xFFFFFFF0
    // + 512 would wrap to 0x1F0 and look valid, which the 64-bit sums prevent.
    for (row r : {row{17, 1024 * MB}, row{17, 1024 * MB - 256}, row{18, 0xFFFFFFF0u},
                  row{24, 1024 * MB}, row{25, 0x80000000u}, row{24, 0xFFFFFE00u},
                  row{30, 0xFFFFFFFFu, 4}}) {
        testing::internal::CaptureStderr();
        EXPECT_NE(r1(r.cmd, r.arg) & ADDRESS_ERROR, 0u) << r.cmd << " " << r.arg;
        // The response has already cleared the address error, so data still moves in this phase.
        // The block functions must refuse it themselves: reads give zeros and writes are dropped.
        if (sd->state == sd_receivingdata_state)
            write_data(std::vector<uint8_t>(512, 0xEE));
        else
            EXPECT_EQ(read_data(size_t(r.reads)), std::vector<uint8_t>(size_t(r.reads), 0)) << r.cmd;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing reached the drive";
        // CMD18 and CMD25 do not return to the transfer state by themselves, and the next row
        // needs it.
        sd->state = sd_transfer_state;
    }
    EXPECT_EQ(file_bytes(1024 * MB, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(file_bytes(0x80000000u - 512, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(SDTest, WriteProtectGroupsAndErase)
{
    sd = sd_init(image(16 * MB), 0);
    to_transfer();
    // Any address inside a group selects the whole group; 2 MB + 5 lies in group 1.
    r1(28, 2 * MB + 5);
    r1(30, 0);
    // Groups are reported one bit each from the group of the address, lowest bit first, so group 1
    // shows as 0x02 in the first byte.
    EXPECT_EQ(read_data(4), (std::vector<uint8_t>{0x02, 0, 0, 0}));
    r1(30, 14 * MB);
    EXPECT_EQ(read_data(4), (std::vector<uint8_t>{0, 0, 0, 0})) << "groups past the card";

    // The card has 16 MB + 1 bytes, so this is the first address outside it.
    uint32_t status = r1(28, 16 * MB + 1);
    EXPECT_NE(status & ADDRESS_ERROR, 0u);
    EXPECT_EQ(state_of(status), sd_transfer_state) << "other bits kept";

    EXPECT_NE(r1(24, 2 * MB) & WP_VIOLATION, 0u);
    write_data(std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(file_bytes(2 * MB, 4), std::vector<uint8_t>(4, 0)) << "the protected block stays";
    EXPECT_EQ(sd->state, sd_transfer_state);
    // The response to CMD24 reported the violation and cleared it; the write attempt raised it
    // again for CMD13 to find.
    EXPECT_NE(r1(13, uint32_t(rca) << 16) & WP_VIOLATION, 0u) << "the refused block";
    // A multiple-block write stops at the first protected block.
    EXPECT_EQ(r1(25, 2 * MB - 512) & WP_VIOLATION, 0u);
    // Bytes sent after the stop arrive in the programming state, and each one prints an error. The
    // capture keeps these 512 messages out of the test output.
    testing::internal::CaptureStderr();
    write_data(std::vector<uint8_t>(1024, 0xEE));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_bytes(2 * MB - 512, 4), std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(file_bytes(2 * MB, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(sd->state, sd_programming_state);
    // The stopped write left the card in programming. The state is put back by hand, and CMD13
    // then clears the violation bit.
    sd->state = sd_transfer_state;
    r1(13, uint32_t(rca) << 16);

    EXPECT_NE(r1(38, 0) & ERASE_SEQ, 0u) << "no range given";
    r1(32, 1 * MB);
    r1(33, 0xFFFFFFFFu);  // the end of the range lies far past the card
    EXPECT_NE(r1(38, 0) & ERASE_SKIP, 0u) << "group 1 is protected";
    EXPECT_EQ(r1(13, uint32_t(rca) << 16) & ERASE_SKIP, 0u) << "cleared once reported";
    EXPECT_EQ(sd->csd[14] & 0x40, 0x40);

    r1(29, 2 * MB);
    r1(30, 0);
    EXPECT_EQ(read_data(4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(SDTest, BlockLengthAbove512IsRefused)
{
    sd = sd_init(image(16 * MB), 0);
    to_transfer();
    EXPECT_NE(r1(16, 513) & BLOCK_LEN, 0u);
    EXPECT_EQ(r1(13, uint32_t(rca) << 16) & BLOCK_LEN, 0u) << "cleared once reported";
    EXPECT_EQ(sd->blk_len, 512);
}

TEST_F(SDTest, SwitchFunctionAndStatusRegisters)
{
    sd = sd_init(image(16 * MB), 0);
    to_transfer();
    // Each four-bit digit of the argument, from the lowest, picks the function of one group: 1 for
    // the first, 2 for the second, and F to leave a group alone.
    r1(6, 0x80FFFF21);
    std::vector<uint8_t> data = read_data(64);
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(data[13], 0x03);
    EXPECT_EQ(data[14], 0x21);
    EXPECT_EQ(data[15], 0xFF);
    EXPECT_EQ(data[16], 0xFF);
    EXPECT_EQ(data[17], 0x00);
    EXPECT_EQ(sd->function_group[0], 1);
    EXPECT_EQ(sd->function_group[1], 2);
    EXPECT_EQ(sd->function_group[2], 0) << "0xF keeps the group";
    EXPECT_EQ(sd->state, sd_transfer_state);

    // CMD55 makes the next command an application command, and only the next one, so it is
    // repeated before each. The CMD6 below it is thus a different command from the one above.
    r1(55, uint32_t(rca) << 16);
    r1(51, 0);
    EXPECT_EQ(read_data(8), (std::vector<uint8_t>{0x00, 0x2F, 0, 0, 0, 0, 0, 0}));
    r1(55, uint32_t(rca) << 16);
    r1(6, 2);
    EXPECT_EQ(sd->sd_status[0], 0x80);
    r1(55, uint32_t(rca) << 16);
    r1(13, 0);
    EXPECT_EQ(read_data(64)[0], 0x80);

    r1(24, 0);
    write_data(std::vector<uint8_t>(512, 1));
    r1(55, uint32_t(rca) << 16);
    r1(22, 0);
    // The count of written blocks comes back lowest byte first.
    EXPECT_EQ(read_data(4), (std::vector<uint8_t>{1, 0, 0, 0}));
}

class SDLock : public SDTest {
protected:
    void SetUp() override
    {
        SDTest::SetUp();
        sd = sd_init(image(16 * MB), 0);
        to_transfer();
    }
    // One lock command block of the current block length.
    uint32_t lock(uint8_t flags, std::vector<uint8_t> passwords)
    {
        // The two extra bytes are the flags and the password length. CMD42 takes its block size
        // from CMD16, so the length must be set before it.
        r1(16, uint32_t(passwords.size() + 2));
        r1(42, 0);
        std::vector<uint8_t> block = {flags, uint8_t(passwords.size())};
        for (uint8_t b : passwords)
            block.push_back(b);
        write_data(block);
        // CMD42 answers before its data arrives, so the outcome of the lock command shows only in
        // a later status.
        return r1(13, uint32_t(rca) << 16);
    }
};

TEST_F(SDLock, PasswordLocksAndTheSamePasswordUnlocks)
{
    const std::vector<uint8_t> pw = {'a', 'b', 'c', 'd'};
    EXPECT_NE(lock(0x05, pw) & LOCKED, 0u) << "set and lock at once";
    EXPECT_EQ(sd->pwd_len, 4);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(command(17, 0).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SD: Card is locked\n");
    // Six bytes are the two header bytes plus the four-byte password, and without CMD16 a locked
    // card could not be sent a block of that size.
    EXPECT_EQ(r1(16, 6) & ILLEGAL, 0u) << "block length is allowed while locked";

    uint32_t status = lock(0x00, {'a', 'b', 'c', 'x'});
    EXPECT_NE(status & LOCK_FAILED, 0u);
    EXPECT_NE(status & LOCKED, 0u);
    EXPECT_NE(lock(0x00, {'a', 'b', 'c'}) & LOCK_FAILED, 0u) << "shorter than the stored one";
    status = lock(0x00, pw);
    EXPECT_EQ(status & (LOCK_FAILED | LOCKED), 0u);
    EXPECT_EQ(r1(17, 0) & ILLEGAL, 0u);
    // Drains the six-byte block so that the card is back in the transfer state for the next lock
    // command.
    read_data(6);

    // Replacing the password: old then new; clearing with the stored one.
    EXPECT_EQ(lock(0x01, {'a', 'b', 'c', 'd', 'x', 'y'}) & LOCK_FAILED, 0u);
    EXPECT_EQ(sd->pwd_len, 2);
    EXPECT_NE(lock(0x02, {'x', 'y', 'z'}) & LOCK_FAILED, 0u) << "clear with extra bytes";
    EXPECT_EQ(lock(0x02, {'x', 'y'}) & LOCK_FAILED, 0u);
    EXPECT_EQ(sd->pwd_len, 0);
    EXPECT_NE(lock(0x04, {}) & LOCK_FAILED, 0u) << "lock without any password";
}

TEST_F(SDLock, ForcedEraseOnlyForALockedCard)
{
    // Protects group 0 first, so that the check at the end shows the forced erase lifting it.
    r1(28, 0);
    r1(16, 1);
    r1(42, 0);
    write_data({0x08});
    EXPECT_NE(r1(13, uint32_t(rca) << 16) & LOCK_FAILED, 0u) << "not locked";
    lock(0x05, {'p', 'w'});
    // The lock helper left the block length at 4, and a forced erase is accepted only as a
    // one-byte block.
    r1(16, 1);
    r1(42, 0);
    testing::internal::CaptureStderr();
    write_data({0x08});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SD: Card force-erased by CMD42\n");
    EXPECT_EQ(r1(13, uint32_t(rca) << 16) & (LOCKED | LOCK_FAILED), 0u);
    EXPECT_EQ(sd->pwd_len, 0);
    EXPECT_EQ(sd->wp_groups[0], 0);
}

TEST_F(SDTest, NoMediumOrDisabledCardAnswersNothing)
{
    sd = sd_init(nullptr, 0);
    EXPECT_TRUE(command(0, 0).empty());
    EXPECT_TRUE(command(55, 0).empty());
    EXPECT_EQ(sd_read_data(sd), 0);
    sd = sd_init(image(16 * MB), 0);
    sd_enable(sd, 0);
    EXPECT_TRUE(command(55, 0).empty());
    sd_enable(sd, 1);
    EXPECT_EQ(r1(55, 0) & 0x20, 0x20u);
}

TEST_F(SDTest, CardLinesFollowTheDrive)
{
    BlockDriverState *bs = image(16 * MB, true);
    sd = sd_init(bs, 0);
    bus_test::lines l(2);
    sd_set_cb(sd, l[0], l[1]);
    EXPECT_EQ(l.level(0), 1) << "read-only";
    EXPECT_EQ(l.level(1), 1) << "inserted";
    to_transfer();
    // The name is kept so that the same image can be opened again after the close.
    std::string name = bs->filename;
    bdrv_close(bs);
    EXPECT_EQ(l.level(1), 0);
    EXPECT_TRUE(command(13, uint32_t(rca) << 16).empty());
    ASSERT_EQ(bdrv_open2(bs, name.c_str(), 0, nullptr), 0);
    EXPECT_EQ(l.level(1), 1);
    EXPECT_EQ(l.level(0), 1);
    EXPECT_EQ(sd->state, sd_idle_state) << "a new medium resets the card";
}

}  // namespace
