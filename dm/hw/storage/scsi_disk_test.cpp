// The SCSI disk and CD-ROM targets driven as an initiator drives them:
// commands, data chunks copied through the target's buffer, completions,
// sense data; disk images of random bytes and an ISO made by genisoimage.
#include "dm/hw/storage/scsi_disk.h"

#include "dm/block/aio.h"
#include "dm/event_loop.h"
#include "dm/hw/storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// 4096 sectors of 512 bytes make a 2 MiB disk whose last block is 4095, or 0x0FFF, the number READ
// CAPACITY is expected to give.
constexpr int DISK_SECTORS = 4096;

struct Event {
    int reason;
    uint32_t tag;
    uint32_t arg;
};

// An initiator: records every callback and moves the data of one command.
struct Initiator {
    SCSIDevice *dev = nullptr;
    std::vector<Event> events;
    bool data_ready = false;
    bool done = false;
    // Starts as a value that is neither GOOD nor CHECK CONDITION. run does not reset it, so after
    // a command that never finished it still holds the previous status, and only the check of done
    // tells.
    uint32_t status = 0xFF;
    // Only records and never calls back into the target, because it may be running inside
    // send_command, read_data or write_data; run moves the data afterwards. Any reason other than
    // DATA counts as the completion.
    static void callback(void *opaque, int reason, uint32_t tag, uint32_t arg)
    {
        Initiator *i = static_cast<Initiator *>(opaque);
        i->events.push_back({reason, tag, arg});
        if (reason == SCSI_REASON_DATA) {
            i->data_ready = true;
        } else {
            i->done = true;
            i->status = arg;
        }
    }
    // Runs one command to its end: the data read, or `out` written.
    std::vector<uint8_t> run(std::vector<uint8_t> cdb, uint32_t tag = 1,
                             const std::vector<uint8_t> &out = {})
    {
        // Pads the command with zeros, so tests may list just the leading bytes, as in {0x25}, and
        // the target can still read a command block of up to 16 bytes.
        cdb.resize(16);
        events.clear();
        // Must be cleared before send_command, since a completion from inside that call would
        // otherwise be wiped out and the loop below would wait for it in vain.
        done = data_ready = false;
        std::vector<uint8_t> in;
        size_t sent = 0;
        int32_t n = dev->send_command(dev, tag, cdb.data(), 0);
        // Opens the data phase. For a write the buffer holds nothing yet: this first write_data
        // makes the target ask for a chunk through a DATA callback, and the loop fills it then.
        // With n equal to 0 the command completes without either call.
        if (n > 0)
            dev->read_data(dev, tag);
        else if (n < 0)
            dev->write_data(dev, tag);
        // The bound turns a target that never completes into a failed check instead of an endless
        // loop.
        for (int i = 0; i < 100000 && !done; i++) {
            if (!data_ready) {
                raw_aio_wait_any();
                gorf_bh_poll();
                continue;
            }
            // Cleared before the next read_data or write_data, which may deliver the following
            // chunk from inside the call; clearing it later would lose that chunk.
            data_ready = false;
            uint8_t *buf = dev->get_buf(dev, tag);
            uint32_t len = events.back().arg;
            if (n > 0) {
                // The chunk is copied out before read_data, because the target is then free to
                // refill the same buffer.
                in.insert(in.end(), buf, buf + len);
                dev->read_data(dev, tag);
            } else {
                // Fills the whole length the target asked for; once `out` is used up the rest is
                // zeros.
                for (uint32_t k = 0; k < len; k++)
                    buf[k] = sent < out.size() ? out[sent++] : 0;
                dev->write_data(dev, tag);
            }
        }
        EXPECT_TRUE(done);
        return in;
    }
    // Sense key and additional sense code of the last command.
    std::pair<int, int> sense()
    {
        // Goes through run under its own tag, so it replaces events and status: check those of the
        // command under test first. A reply shorter than 13 bytes has no additional code and gives
        // (-1, -1), which matches no expected pair.
        std::vector<uint8_t> r = run({0x03, 0, 0, 0, 18}, 99);
        return r.size() >= 13 ? std::pair<int, int>(r[2], r[12]) : std::pair<int, int>(-1, -1);
    }
    std::vector<uint32_t> data_lengths() const
    {
        std::vector<uint32_t> v;
        for (const Event &e : events)
            if (e.reason == SCSI_REASON_DATA)
                v.push_back(e.arg);
        return v;
    }
};

// Numbers go in big-endian. Block 100 with count 300 puts 100 in byte 5, 1 in byte 7 and 44 in
// byte 8. The tenth byte is left to the zero padding in run, so a caller that bypasses run must
// resize the result itself.
std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t count)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(count >> 8), uint8_t(count)};
}

// Opens one disk with tcq 1 and one CD-ROM with tcq 0. The initiators are members because the
// targets hold their addresses as the callback argument until they are destroyed.
class ScsiDisk : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        make_image("disk.img", DISK_SECTORS);
        disk.dev = scsi_disk_init(open_drive("disk.img"), 1, Initiator::callback, &disk);
        // The random megabyte gives the ISO a known minimum size, which the capacity test relies
        // on.
        ASSERT_EQ(sh("mkdir tree && head -c 1000000 /dev/urandom > tree/data.bin && "
                     "genisoimage -quiet -o cd.iso tree"),
                  0);
        cd.dev = scsi_disk_init(open_drive("cd.iso", BDRV_TYPE_CDROM), 0, Initiator::callback, &cd);
    }
    void TearDown() override
    {
        // Targets go before the base class closes the drives beneath them. dev is null when SetUp
        // stopped early or when a test has already destroyed the target.
        for (Initiator *t : {&disk, &cd})
            if (t->dev)
                t->dev->destroy(t->dev);
        StorageTest::TearDown();
    }
    Initiator disk, cd;
};

TEST_F(ScsiDisk, InquiryDescribesDiskAndCdrom)
{
    struct Case {
        Initiator *target;
        int alloc;
        // The reply is the smaller of the allocation length and the 36 bytes available: the CD-ROM
        // is asked for 96 and returns 36, the disk is asked for 10 and returns 10.
        size_t reply;
        uint8_t type, removable, flags;
        const char *product;
    } cases[] = {
        {&disk, 36, 36, 0, 0x00, 0x12, "GORF HARDDISK  "},
        {&cd, 96, 36, 5, 0x80, 0x10, "GORF CD-ROM    "},
        {&disk, 10, 10, 0, 0x00, 0x12, nullptr},  // the allocation length holds
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = c.target->run({0x12, 0, 0, 0, uint8_t(c.alloc), 0});
        ASSERT_EQ(r.size(), c.reply);
        EXPECT_EQ(c.target->status, SCSI_STATUS_GOOD);
        EXPECT_EQ(r[0], c.type);
        EXPECT_EQ(r[1], c.removable);
        EXPECT_EQ(r[2], 3);
        EXPECT_EQ(r[7], c.flags);
        // The 10-byte reply ends before the strings, so reading them would run past the vector.
        if (!c.product)
            continue;
        // The length is passed explicitly because the eighth byte is a NUL, at which a plain
        // string constructor would stop.
        EXPECT_EQ(std::string(r.begin() + 8, r.begin() + 16), std::string("GORF   \0", 8));
        EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 31), c.product);
        EXPECT_EQ(r[31], 0);
        EXPECT_EQ(std::string(r.begin() + 32, r.begin() + 36), "0.9.");
    }
    // Vital product data: the page list and the device identification.
    std::vector<uint8_t> pages = disk.run({0x12, 1, 0x00, 0, 255, 0});
    EXPECT_EQ(pages, (std::vector<uint8_t>{0, 0, 0, 3, 0x00, 0x80, 0x83}));
    EXPECT_EQ(disk.run({0x12, 1, 0x80, 0, 255, 0}), (std::vector<uint8_t>{0, 0x80, 0, 1, '0'}));
    // Page 0xB0 is not in the list returned above, so asking for it has to fail.
    disk.run({0x12, 1, 0xB0, 0, 255, 0});
    EXPECT_EQ(disk.status, SCSI_STATUS_CHECK_CONDITION);
}

TEST_F(ScsiDisk, CapacityModePagesAndToc)
{
    std::vector<uint8_t> dcap = disk.run({0x25});
    // The last block 0x0FFF, not the count 4096, followed by the block size 0x200.
    EXPECT_EQ(dcap, (std::vector<uint8_t>{0, 0, 0x0F, 0xFF, 0, 0, 0x02, 0}));
    std::vector<uint8_t> ccap = cd.run({0x25});
    ASSERT_EQ(ccap.size(), 8u);
    // The reply names the last block, so one is added to get the count that the lead-out address
    // is compared with below.
    uint32_t cd_blocks = (ccap[0] << 24 | ccap[1] << 16 | ccap[2] << 8 | ccap[3]) + 1;
    EXPECT_EQ(ccap[6], 0x08);  // 2048-byte blocks
    EXPECT_GT(cd_blocks, 1000000u / 2048);

    // MODE SENSE (6): 4-byte header, caching page with write cache enabled.
    std::vector<uint8_t> m6 = disk.run({0x1A, 0, 0x08, 0, 255, 0});
    ASSERT_EQ(m6.size(), 24u);
    // The length byte does not count itself: 4 header bytes and a 20-byte page make 24, less 1.
    EXPECT_EQ(m6[0], 23);
    EXPECT_EQ(m6[2], 0);
    EXPECT_EQ(m6[4], 0x08);
    EXPECT_EQ(m6[5], 0x12);
    EXPECT_EQ(m6[6], 0x04);
    // MODE SENSE (10) on the CD-ROM: 8-byte header, write protected, both pages.
    std::vector<uint8_t> m10 = cd.run({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0});
    ASSERT_EQ(m10.size(), 8u + 20 + 22);
    // Here the length field is two bytes wide and excludes both: 8 + 20 + 22 is 50, less 2. The
    // second page therefore starts at 8 + 20 = 28.
    EXPECT_EQ(m10[0] << 8 | m10[1], 48);
    EXPECT_EQ(m10[3], 0x80);
    EXPECT_EQ(m10[8], 0x08);
    EXPECT_EQ(m10[28], 0x2A);
    EXPECT_EQ(m10[34], 0x2D);
    // Other pages: the header alone.
    EXPECT_EQ(disk.run({0x1A, 0, 0x01, 0, 255, 0}).size(), 4u);

    // READ TOC format 0: one data track and the lead-out at the capacity.
    std::vector<uint8_t> toc = cd.run({0x43, 0, 0, 0, 0, 0, 0, 0, 255, 0});
    // A 4-byte header and two 8-byte descriptors. The second descriptor starts at 12, which puts
    // its track number at 14 and its address at 16.
    ASSERT_EQ(toc.size(), 20u);
    EXPECT_EQ(toc[2], 1);
    EXPECT_EQ(toc[14], 0xAA);
    EXPECT_EQ(uint32_t(toc[16] << 24 | toc[17] << 16 | toc[18] << 8 | toc[19]), cd_blocks);
    std::vector<uint8_t> luns = disk.run({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16});
    // A list length of 8, then a single 8-byte entry for LUN 0.
    EXPECT_EQ(luns, (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ScsiDisk, ReadsComeInChunksOfTheImage)
{
    std::vector<uint8_t> image = read_file("disk.img", 0, DISK_SECTORS * 512);
    std::vector<uint8_t> r = disk.run(cdb10(0x28, 100, 300));
    // 300 blocks are 153600 bytes: a full buffer of 131072, then the remaining 22528.
    EXPECT_EQ(disk.data_lengths(), (std::vector<uint32_t>{256 * 512, 44 * 512}));
    EXPECT_EQ(disk.status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(r == std::vector<uint8_t>(image.begin() + 100 * 512, image.begin() + 400 * 512));
    // READ (6) with length 0 moves 256 blocks.
    r = disk.run({0x08, 0, 0, 7, 0, 0});
    EXPECT_TRUE(r == std::vector<uint8_t>(image.begin() + 7 * 512, image.begin() + 263 * 512));
    // One CD-ROM block is four sectors at lba × 4.
    std::vector<uint8_t> iso = read_file("cd.iso", 16 * 2048, 2048);
    r = cd.run(cdb10(0x28, 16, 1));
    EXPECT_EQ(cd.data_lengths(), std::vector<uint32_t>{2048});
    EXPECT_TRUE(r == iso);
}

TEST_F(ScsiDisk, WritesReachTheImage)
{
    // The sector number is added because i * 7 alone repeats every 256 bytes; all sectors would
    // then be equal and a write landing one sector off would go unnoticed.
    std::vector<uint8_t> pattern(300 * 512);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = uint8_t(i * 7 + (i >> 9));
    disk.run(cdb10(0x2A, 1000, 300), 5, pattern);
    EXPECT_EQ(disk.status, SCSI_STATUS_GOOD);
    EXPECT_EQ(disk.data_lengths(), (std::vector<uint32_t>{256 * 512, 44 * 512}));
    disk.run({0x35});  // SYNCHRONIZE CACHE completes with the flush
    EXPECT_EQ(disk.status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(read_file("disk.img", 1000 * 512, pattern.size()) == pattern);
}

TEST_F(ScsiDisk, RefusedCommandsLeaveSense)
{
    // The limits by number: two blocks from 4095 would end at 4097, past 4096. On the CD-ROM
    // 0x7FFFFFFF × 4 is 0x1FFFFFFFC, which no longer fits 32 bits, so a truncated product could
    // slip past a range check.
    struct Case {
        Initiator *target;
        std::vector<uint8_t> cdb;
        int key, asc;
    } cases[] = {
        {&disk, {0xC0}, 5, 0x20},                               // unknown group
        {&disk, {0x9E, 0x10}, 5, 0x20},                         // unknown command
        {&disk, cdb10(0x28, DISK_SECTORS - 1, 2), 5, 0x21},     // past the end
        {&disk, cdb10(0x28, 0xFFFFFFFF, 1), 5, 0x21},           // lba × 1 would wrap
        {&cd, cdb10(0x28, 0x7FFFFFFF, 1), 5, 0x21},             // lba × 4 would wrap
        {&disk, {0x12, 0x20, 0, 0, 36}, 5, 0x25},               // LUN bits in byte 1
        {&disk, {0x16, 1}, 5, 0x24},                            // third-party RESERVE
        {&disk, {0x43, 0, 3, 0, 0, 0, 0, 0, 255}, 5, 0x24},     // TOC format 3
        {&disk, {0x03, 0, 0, 0, 3}, 5, 0x24},                   // sense buffer below 4
    };
    for (const Case &c : cases) {
        c.target->run(c.cdb);
        EXPECT_EQ(c.target->status, SCSI_STATUS_CHECK_CONDITION) << int(c.cdb[0]);
        // Has to precede sense(), whose own data chunk would replace the recorded events.
        EXPECT_TRUE(c.target->data_lengths().empty());
        EXPECT_EQ(c.target->sense(), std::make_pair(c.key, c.asc)) << int(c.cdb[0]);
        EXPECT_EQ(c.target->sense(), std::make_pair(0, 0));  // the good sense command cleared it
    }
}

TEST_F(ScsiDisk, TagReuseAndDestroyCancelWithoutCompletions)
{
    std::vector<uint8_t> read = cdb10(0x28, 0, 8);
    // send_command is called directly here, without the padding that run does.
    read.resize(16);
    EXPECT_EQ(disk.dev->send_command(disk.dev, 7, read.data(), 0), 8 * 512);
    disk.dev->read_data(disk.dev, 7);  // a block request in flight
    std::vector<uint8_t> r = disk.run(cdb10(0x28, 8, 1), 7);  // same tag: the first goes
    EXPECT_EQ(r.size(), 512u);
    for (const Event &e : disk.events)
        EXPECT_EQ(e.tag, 7u);
    // Had the first read survived the reuse of its tag, a chunk of 4096 bytes would show up here
    // too.
    EXPECT_EQ(disk.data_lengths(), std::vector<uint32_t>{512});

    // Unknown tags touch nothing.
    EXPECT_EQ(disk.dev->write_data(disk.dev, 1234), 1);
    EXPECT_EQ(disk.dev->get_buf(disk.dev, 1234), nullptr);

    // A target destroyed with a read in flight hears nothing more of it.
    EXPECT_EQ(disk.dev->send_command(disk.dev, 8, read.data(), 0), 8 * 512);
    disk.dev->read_data(disk.dev, 8);
    // Emptied before destroy, so a callback made from inside destroy would be caught as well.
    disk.events.clear();
    disk.dev->destroy(disk.dev);
    for (int i = 0; i < 10; i++) {
        raw_aio_wait_any();
        gorf_bh_poll();
    }
    EXPECT_TRUE(disk.events.empty());
    // Keeps TearDown from destroying the target a second time.
    disk.dev = nullptr;
}

// A drive whose requests complete inside the call that starts them, and
// whose writes fail.
struct InlineAIOCB {
    BlockDriverAIOCB common;
};
// Nothing to cancel: a request has already finished when its starter gets the control block.
void inline_cancel(BlockDriverAIOCB *) {}
// One block serves all requests, since callback and argument are passed straight through and
// nothing about a request is kept in it.
InlineAIOCB inline_acb;
int inline_open(BlockDriverState *bs, const char *, int)
{
    // The name is ignored, so the test can open "x" without such a file existing.
    bs->total_sectors = 64;
    return 0;
}
BlockDriverAIOCB *inline_complete(BlockDriverAIOCB *acb, BlockDriverCompletionFunc *cb,
                                  void *opaque, int ret)
{
    acb->cancel = inline_cancel;
    // The callback runs before the return, so the target sees the request complete before it has
    // the pointer to it.
    cb(opaque, ret);
    return acb;
}
BlockDriverAIOCB *inline_read(BlockDriverState *, int64_t, uint8_t *buf, int n,
                              BlockDriverCompletionFunc *cb, void *opaque)
{
    memset(buf, 0x5A, size_t(n) * 512);
    return inline_complete(&inline_acb.common, cb, opaque, 0);
}
BlockDriverAIOCB *inline_write(BlockDriverState *, int64_t, const uint8_t *, int,
                               BlockDriverCompletionFunc *cb, void *opaque)
{
    return inline_complete(&inline_acb.common, cb, opaque, -BDRV_EIO);
}
void inline_close(BlockDriverState *) {}
BlockDriver bdrv_inline = {
    .format_name = "inline-disk",
    .bdrv_open = inline_open,
    .bdrv_close = inline_close,
    .bdrv_aio_read = inline_read,
    .bdrv_aio_write = inline_write,
    .bdrv_aio_cancel = inline_cancel,
    .aiocb_size = sizeof(InlineAIOCB),
};

TEST_F(ScsiDisk, InlineCompletionsAndAFailedWrite)
{
    // The driver is a single static object, so it is registered once per process even if the test
    // is repeated.
    static bool registered;
    if (!registered)
        bdrv_register(&bdrv_inline);
    registered = true;
    // Not opened through open_drive, so the fixture does not know this drive and the test deletes
    // it itself, after the target that uses it.
    BlockDriverState *bs = bdrv_new("inline");
    ASSERT_EQ(bdrv_open2(bs, "x", BDRV_OPEN_READ_WRITE, &bdrv_inline), 0);
    Initiator t;
    t.dev = scsi_disk_init(bs, 0, Initiator::callback, &t);
    std::vector<uint8_t> r = t.run(cdb10(0x28, 0, 4));
    EXPECT_EQ(r, std::vector<uint8_t>(4 * 512, 0x5A));
    EXPECT_EQ(t.status, SCSI_STATUS_GOOD);
    // The failed host write is the guest's CHECK CONDITION, medium error.
    t.run(cdb10(0x2A, 0, 4), 2, std::vector<uint8_t>(4 * 512, 1));
    EXPECT_EQ(t.status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(t.sense(), std::make_pair(3, 0x0C));
    t.dev->destroy(t.dev);
    bdrv_delete(bs);
}

}  // namespace
