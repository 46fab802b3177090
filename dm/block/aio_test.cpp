// Asynchronous requests: raw host requests completing through the event
// loop, the emulation over synchronous drivers and the synchronous wait over
// asynchronous ones.
#include <string.h>

#include <algorithm>

#include "dm/block/aio.h"
#include "dm/block/test_files.h"
#include "dm/block/test_monitor.h"

namespace {

// Exercises asynchronous sector requests against three kinds of driver: the raw host file driver,
// a memory disk with only synchronous operations, and a pass-through driver with only asynchronous
// ones. Each asynchronous request carries a Completion as its opaque pointer; on_complete records
// the call there, and the tests turn main_loop_wait until the records show the expected calls.
// They then check results, call counts and state that outlives one drive, such as wait_objects and
// a driver's free list. Completions and buffers must stay alive until the callback has run, or the
// request has been cancelled or its drive closed.
struct Completion {
    int calls = 0;
    // Starts at 1, which is neither success (0) nor a negative error, so a callback that never ran
    // cannot pass for a result.
    int ret = 1;
    int order = -1;
};

int completion_order;

void on_complete(void *opaque, int ret)
{
    auto *c = static_cast<Completion *>(opaque);
    // Counted rather than flagged, so that a completion delivered twice shows as 2.
    c->calls++;
    c->ret = ret;
    c->order = completion_order++;
}

// Runs event-loop passes until every completion has been called once.
void run_until_done(std::initializer_list<Completion *> all)
{
    // The limit turns a lost completion into a test failure instead of an endless loop.
    for (int pass = 0; pass < 1000; pass++) {
        bool done = true;
        for (Completion *c : all)
            done &= c->calls > 0;
        if (done)
            return;
        main_loop_wait(1000);
    }
    // FAIL returns from this helper only; the calling test goes on, and its own checks of the
    // counts then fail as well.
    FAIL() << "requests did not complete";
}

// Records on the driver's free list; a list that loops counts past 1000.
int free_records(BlockDriver *drv)
{
    int n = 0;
    for (BlockDriverAIOCB *acb = drv->free_aiocb; acb && n <= 1000; acb = acb->next)
        n++;
    return n;
}

class AioTest : public BlockFileTest {};

TEST_F(AioTest, RawRequestsCompleteThroughTheEventLoop)
{
    // Four blocks of 64k make 512 sectors, so the read of sectors 0 to 127 and the write of
    // sectors 300 to 315 are both inside the image and do not overlap. Random contents make a
    // misplaced transfer visible.
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=64k count=4 && cp disk.img expect.img"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    std::vector<uint8_t> file = read_file("disk.img");

    std::vector<uint8_t> rbuf(128 * 512);
    std::vector<uint8_t> wbuf = pattern(16 * 512, 7);
    Completion r, w;
    ASSERT_NE(bdrv_aio_read(bs, 0, rbuf.data(), 128, on_complete, &r), nullptr);
    ASSERT_NE(bdrv_aio_write(bs, 300, wbuf.data(), 16, on_complete, &w), nullptr);
    EXPECT_EQ(r.calls + w.calls, 0);  // never inside the submitting call
    run_until_done({&r, &w});
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(r.calls + w.calls, 2);
    // A finished request must have given back its entry in the wait table.
    EXPECT_EQ(wait_objects.num, 0);
    EXPECT_EQ(memcmp(rbuf.data(), file.data(), rbuf.size()), 0);

    // A completed write is on the file when its completion runs.
    std::vector<uint8_t> now = read_file("disk.img");
    EXPECT_EQ(memcmp(&now[300 * 512], wbuf.data(), wbuf.size()), 0);
    EXPECT_EQ(bs->rd_bytes, 128u * 512);
    EXPECT_EQ(bs->wr_ops, 1u);
}

TEST_F(AioTest, RequestsThatCannotStartReturnNull)
{
    ASSERT_EQ(sh("truncate -s 4096 disk.img"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    uint8_t buf[4096];
    Completion c;
    // The 4096 bytes are sectors 0 to 7, so sector 8 is the first one past the end.
    EXPECT_EQ(bdrv_aio_read(bs, 8, buf, 1, on_complete, &c), nullptr);
    EXPECT_EQ(bdrv_aio_read(bs, -1, buf, 1, on_complete, &c), nullptr);
    // Set only after the range checks, so that the write to sector 0, which is in range, is
    // refused for being read-only and nothing else.
    bdrv_set_read_only(bs);
    EXPECT_EQ(bdrv_aio_write(bs, 0, buf, 1, on_complete, &c), nullptr);
    BlockDriverState *empty = bdrv_new("");
    drives_.push_back(empty);
    EXPECT_EQ(bdrv_aio_read(empty, 0, buf, 1, on_complete, &c), nullptr);
    EXPECT_EQ(bdrv_aio_flush(empty, on_complete, &c), nullptr);
    // Gives a completion queued by mistake the chance to run before the count is checked.
    main_loop_wait(0);
    EXPECT_EQ(c.calls, 0);
}

TEST_F(AioTest, HostFailuresReachTheCallback)
{
    ASSERT_EQ(sh("dd if=/dev/zero of=disk.img bs=512 count=8"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    // Cut after opening: the drive still counts 8 sectors, so the read of 4 passes the range
    // check, but the host can supply only 1024 of the 2048 bytes.
    ASSERT_EQ(sh("truncate -s 1024 disk.img"), 0);
    BlockDriverState *full = bdrv_new("");
    drives_.push_back(full);
    // Writes to /dev/full fail for lack of space. BDRV_OPEN_EXTENDABLE lifts the upper range
    // limit, so the request gets as far as the host.
    ASSERT_EQ(bdrv_open2(full, "/dev/full", BDRV_OPEN_EXTENDABLE, &bdrv_raw), 0);
    uint8_t buf[4096] = {};
    Completion short_read, failed_write;
    ASSERT_NE(bdrv_aio_read(bs, 0, buf, 4, on_complete, &short_read), nullptr);
    ASSERT_NE(bdrv_aio_write(full, 0, buf, 1, on_complete, &failed_write), nullptr);
    run_until_done({&short_read, &failed_write});
    EXPECT_EQ(short_read.ret, -BDRV_EIO);
    EXPECT_EQ(failed_write.ret, -BDRV_EIO);
}

// Reads from the page cache are moved at submission; write-through writes go
// to the host's workers. Either way a cancel drops only that request. (The
// cancelled transfer may still have happened: its data are not checked.)
TEST_F(AioTest, CancelDropsOnlyThatRequest)
{
    // 32 blocks of 64k make 4096 sectors: the first request covers 0 to 2047, the second 2048 to
    // 4095.
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=64k count=32"), 0);
    for (int write : {0, 1}) {
        BlockDriverState *bs = open_drive("disk.img", write ? BDRV_OPEN_UNCACHED : 0);
        std::vector<uint8_t> a = pattern(1 << 20, 1), b = pattern(1 << 20, 2);
        Completion ca, cb;
        BlockDriverAIOCB *acb = write ? bdrv_aio_write(bs, 0, a.data(), 2048, on_complete, &ca)
                                      : bdrv_aio_read(bs, 0, a.data(), 2048, on_complete, &ca);
        ASSERT_NE(acb, nullptr);
        ASSERT_NE(write ? bdrv_aio_write(bs, 2048, b.data(), 2048, on_complete, &cb)
                        : bdrv_aio_read(bs, 2048, b.data(), 2048, on_complete, &cb),
                  nullptr);
        bdrv_aio_cancel(acb);
        run_until_done({&cb});
        // The surviving request may finish first, so a few more passes give the cancelled one time
        // to complete wrongly.
        for (int i = 0; i < 5; i++)
            main_loop_wait(10);
        EXPECT_EQ(ca.calls, 0) << write;
        EXPECT_EQ(cb.ret, 0) << write;
        EXPECT_EQ(wait_objects.num, 0);
        std::vector<uint8_t> file = read_file("disk.img");
        // Serves both rounds: after the read, b must hold the second half of the file; after the
        // write, the second half of the file must hold b.
        EXPECT_TRUE(std::equal(b.begin(), b.end(), file.begin() + (1 << 20))) << write;
        bdrv_close(bs);
    }
}

TEST_F(AioTest, ClosingADriveEndsItsRequests)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=64k count=16"), 0);
    BlockDriverState *bs = open_drive("disk.img", BDRV_OPEN_UNCACHED);
    std::vector<uint8_t> a(1 << 20), b(512);
    Completion ca, cb;
    ASSERT_NE(bdrv_aio_write(bs, 0, a.data(), 2048, on_complete, &ca), nullptr);
    ASSERT_NE(bdrv_aio_read(bs, 0, b.data(), 1, on_complete, &cb), nullptr);
    bdrv_close(bs);
    // No loop pass has run since the requests were submitted, so these completions were delivered
    // by bdrv_close itself, with an error.
    EXPECT_EQ(ca.calls, 1);
    EXPECT_EQ(ca.ret, -BDRV_EIO);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.ret, -BDRV_EIO);
    EXPECT_EQ(wait_objects.num, 0);
    // A late event for a request that was already ended must not call back a second time.
    main_loop_wait(10);
    EXPECT_EQ(ca.calls + cb.calls, 2);
}

TEST_F(AioTest, RecordsAreReused)
{
    ASSERT_EQ(sh("truncate -s 1M disk.img"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    // The free list belongs to the driver and not to the drive, so earlier tests in the same
    // process may have left records on it.
    int before = free_records(&bdrv_raw);
    uint8_t buf[3][512];
    // 334 rounds of three reads; the last one covers sectors 999 to 1001, well inside the 2048
    // sectors of the image.
    for (int i = 0; i < 1000; i += 3) {
        Completion c[3];
        for (int k = 0; k < 3; k++)
            ASSERT_NE(bdrv_aio_read(bs, i + k, buf[k], 1, on_complete, &c[k]), nullptr);
        run_until_done({&c[0], &c[1], &c[2]});
    }
    // No more than three requests are outstanding at once, so the list ends with three records, or
    // with as many as it had if that was more.
    EXPECT_EQ(free_records(&bdrv_raw), before > 3 ? before : 3);
}

// A flush of a raw drive is emulated; its record must never serve a raw
// request afterwards, nor a raw record a flush: each completes through its
// own bottom half, and closing any drive of the driver finds its requests.
TEST_F(AioTest, FlushRecordsAndRawRecordsStayApart)
{
    ASSERT_EQ(sh("truncate -s 64k a.img && truncate -s 64k b.img"), 0);
    BlockDriverState *a = open_drive("a.img");
    BlockDriverState *b = open_drive("b.img");
    uint8_t buf[2][512];
    // Flush and read alternate, so a record just freed by one kind is at hand when the other kind
    // asks for one.
    for (int round = 0; round < 3; round++) {
        Completion flushed, read;
        ASSERT_NE(bdrv_aio_flush(a, on_complete, &flushed), nullptr);
        run_until_done({&flushed});
        ASSERT_NE(bdrv_aio_read(a, round, buf[0], 1, on_complete, &read), nullptr);
        run_until_done({&read});
        EXPECT_EQ(flushed.calls + read.calls, 2) << round;
    }
    Completion outstanding, other;
    ASSERT_NE(bdrv_aio_read(a, 1, buf[0], 1, on_complete, &outstanding), nullptr);
    ASSERT_NE(bdrv_aio_read(a, 2, buf[1], 1, on_complete, &other), nullptr);
    bdrv_close(b);  // a close of another drive of the driver ends
    bdrv_close(a);
    EXPECT_EQ(outstanding.calls, 1);
    EXPECT_EQ(outstanding.ret, -BDRV_EIO);
    EXPECT_EQ(other.calls, 1);
    for (int i = 0; i < 3; i++)
        main_loop_wait(0);
    EXPECT_EQ(outstanding.calls + other.calls, 2);
    // Every record is on the free list once: no list that loops.
    EXPECT_LE(free_records(&bdrv_raw), 3);
}

// Write-through writes wait for the host, each on its own wait object.
TEST_F(AioTest, WaitTableFullRefusesTheRequest)
{
    ASSERT_EQ(sh("truncate -s 1M disk.img"), 0);
    BlockDriverState *bs = open_drive("disk.img", BDRV_OPEN_UNCACHED);
    std::vector<uint8_t> buf(70 * 512);
    std::vector<Completion> c(70);
    int started = 0;
    for (int i = 0; i < 70; i++)
        if (bdrv_aio_write(bs, i, &buf[i * 512], 1, on_complete, &c[i]))
            started++;
    // The loop above runs no event-loop pass, so no entry is freed while submitting: 64 writes
    // fill the table and the last 6 return null.
    EXPECT_EQ(started, 64);
    // Waits on the table and not through run_until_done, because the refused requests never get a
    // call.
    for (int pass = 0; pass < 1000 && wait_objects.num > 0; pass++)
        main_loop_wait(1000);
    int calls = 0;
    for (const Completion &x : c)
        calls += x.calls;
    EXPECT_EQ(calls, 64);
}

// A driver with only synchronous sector operations over a memory disk.
uint8_t memdisk[16 * 512];

// Sets the size directly; without a bdrv_getlength operation, bdrv_open2 keeps what is stored
// here.
int mem_open(BlockDriverState *bs, const char *, int)
{
    bs->total_sectors = 16;
    return 0;
}
// Does no range check of its own: it relies on the block layer refusing sectors beyond the 16 that
// mem_open reports.
int mem_read(BlockDriverState *, int64_t sector, uint8_t *buf, int n)
{
    memcpy(buf, memdisk + sector * 512, n * 512);
    return 0;
}
int mem_write(BlockDriverState *, int64_t sector, const uint8_t *buf, int n)
{
    memcpy(memdisk + sector * 512, buf, n * 512);
    return 0;
}
// The disk is static, so there is nothing to release, but bdrv_close calls this operation without
// testing for null.
void mem_close(BlockDriverState *) {}

// Has no asynchronous and no byte operations, so registration must supply the former and
// bdrv_pread and bdrv_pwrite must go through sectors. Registration writes into the structure, so
// it cannot be const.
BlockDriver bdrv_memdisk = {
    .format_name = "memdisk",
    .bdrv_open = mem_open,
    .bdrv_read = mem_read,
    .bdrv_write = mem_write,
    .bdrv_close = mem_close,
};

TEST_F(AioTest, EmulatedRequestsCompleteAtTheEndOfThePass)
{
    bdrv_register(&bdrv_memdisk);
    // Registration sets the record size to that of the emulation's record, since emulated requests
    // are the only ones this driver hands out.
    EXPECT_EQ(bdrv_memdisk.aiocb_size, (int)sizeof(BlockDriverAIOCBSync));
    // Byte i holds i modulo 256, so byte 1019 is 251 and byte 1030 is 6; the last checks rely on
    // this.
    for (int i = 0; i < (int)sizeof(memdisk); i++)
        memdisk[i] = (uint8_t)i;
    BlockDriverState *bs = bdrv_new("");
    drives_.push_back(bs);
    ASSERT_EQ(bdrv_open2(bs, "mem", 0, &bdrv_memdisk), 0);

    uint8_t buf[512];
    Completion read, cancelled;
    ASSERT_NE(bdrv_aio_read(bs, 2, buf, 1, on_complete, &read), nullptr);
    EXPECT_EQ(memcmp(buf, memdisk + 1024, 512), 0);  // transferred at once
    EXPECT_EQ(read.calls, 0);

    uint8_t wbuf[512];
    memset(wbuf, 0xAB, sizeof(wbuf));
    BlockDriverAIOCB *acb = bdrv_aio_write(bs, 3, wbuf, 1, on_complete, &cancelled);
    ASSERT_NE(acb, nullptr);
    bdrv_aio_cancel(acb);
    EXPECT_EQ(memdisk[3 * 512], 0xAB);  // the transfer had already happened

    Completion flushed;
    ASSERT_NE(bdrv_aio_flush(bs, on_complete, &flushed), nullptr);
    // A single pass must deliver both the read and the flush, and nothing for the cancelled write.
    main_loop_wait(0);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(read.ret, 0);
    EXPECT_EQ(flushed.ret, 0);
    EXPECT_EQ(cancelled.calls, 0);

    // Byte access without byte operations goes through whole sectors.
    uint8_t bytes[10];
    // Bytes 510 to 519 straddle a sector boundary: 2 come from sector 0 and 8 from sector 1.
    EXPECT_EQ(bdrv_pread(bs, 510, bytes, 10), 10);
    EXPECT_EQ(memcmp(bytes, memdisk + 510, 10), 0);
    memset(bytes, 0x5A, sizeof(bytes));
    // Bytes 1020 to 1029 are the last 4 of sector 1 and the first 6 of sector 2. Their neighbours
    // 1019 and 1030 must survive the patching of the two sectors.
    EXPECT_EQ(bdrv_pwrite(bs, 1020, bytes, 10), 10);
    EXPECT_EQ(memdisk[1019], (uint8_t)1019);
    EXPECT_EQ(memdisk[1020], 0x5A);
    EXPECT_EQ(memdisk[1029], 0x5A);
    EXPECT_EQ(memdisk[1030], (uint8_t)1030);
}

// A driver with only asynchronous operations that passes every request to
// its image file, as the growing formats do.
struct PassState {
    // Owned by this state: opened in pass_open and deleted in pass_close.
    BlockDriverState *hd;
};
// bdrv_open2 has already allocated the zeroed PassState. If the file cannot be opened nothing is
// left to undo, as bdrv_open2 frees the state and does not call pass_close. The size is copied
// because this driver has no bdrv_getlength.
int pass_open(BlockDriverState *bs, const char *filename, int flags)
{
    auto *s = static_cast<PassState *>(bs->opaque);
    int ret = bdrv_file_open(&s->hd, filename, flags);
    if (ret == 0)
        bs->total_sectors = s->hd->total_sectors;
    return ret;
}
// Deletes only the image file's drive; bdrv_close frees the PassState afterwards.
void pass_close(BlockDriverState *bs)
{
    bdrv_delete(static_cast<PassState *>(bs->opaque)->hd);
}
// The record returned is the one made for the image file's drive, and the caller's callback is
// passed down unchanged, so this driver keeps no record of its own.
BlockDriverAIOCB *pass_aio_read(BlockDriverState *bs, int64_t sector, uint8_t *buf, int n,
                                BlockDriverCompletionFunc *cb, void *opaque)
{
    return bdrv_aio_read(static_cast<PassState *>(bs->opaque)->hd, sector, buf, n, cb, opaque);
}
BlockDriverAIOCB *pass_aio_write(BlockDriverState *bs, int64_t sector, const uint8_t *buf, int n,
                                 BlockDriverCompletionFunc *cb, void *opaque)
{
    return bdrv_aio_write(static_cast<PassState *>(bs->opaque)->hd, sector, buf, n, cb, opaque);
}
void pass_aio_cancel(BlockDriverAIOCB *acb)
{
    bdrv_aio_cancel(acb);
}

BlockDriver bdrv_pass = {
    .format_name = "pass",
    .instance_size = sizeof(PassState),
    .bdrv_open = pass_open,
    .bdrv_close = pass_close,
    .bdrv_aio_read = pass_aio_read,
    .bdrv_aio_write = pass_aio_write,
    .bdrv_aio_cancel = pass_aio_cancel,
    .aiocb_size = sizeof(BlockDriverAIOCB),
};

TEST_F(AioTest, SynchronousCallsWaitForHostRequests)
{
    bdrv_register(&bdrv_pass);
    // The driver leaves bdrv_read empty, so a value here was filled in by registration.
    EXPECT_NE(bdrv_pass.bdrv_read, nullptr);
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=512 count=32"), 0);
    BlockDriverState *bs = bdrv_new("");
    drives_.push_back(bs);
    ASSERT_EQ(bdrv_open2(bs, path("disk.img").c_str(), 0, &bdrv_pass), 0);
    std::vector<uint8_t> data = pattern(4 * 512, 3);
    // Returns only once the host request has completed, which is why the read that follows may
    // expect the new data.
    ASSERT_EQ(bdrv_write(bs, 10, data.data(), 4), 0);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(bdrv_read(bs, 10, back.data(), 4), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(wait_objects.num, 0);
    // The image has 32 sectors, so bdrv_read refuses sector 40 before the driver is asked.
    EXPECT_EQ(bdrv_read(bs, 40, back.data(), 1), -BDRV_ERANGE);
}

}  // namespace
