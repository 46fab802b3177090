// Raw host files and host block devices: positioned synchronous I/O, and
// asynchronous requests performed by worker threads that signal a host event
// the main loop waits on.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dm/block/aio.h"
#include "dm/block/host_io_pool.h"

enum { RAW_TYPE_FILE = 0, RAW_TYPE_CDROM = 1, RAW_TYPE_DISK = 2 };

struct BDRVRawState {
    int hfile;
    int type;
};

// The raw requests started and not yet completed, for the synchronous wait
// and for the close of their drive.
static RawAIOCB *pending_first;

static void pending_add(RawAIOCB *acb)
{
    acb->pending_prev = nullptr;
    acb->pending_next = pending_first;
    if (pending_first)
        pending_first->pending_prev = acb;
    pending_first = acb;
}

static void pending_remove(RawAIOCB *acb)
{
    if (acb->pending_prev)
        acb->pending_prev->pending_next = acb->pending_next;
    else
        pending_first = acb->pending_next;
    if (acb->pending_next)
        acb->pending_next->pending_prev = acb->pending_prev;
    acb->pending_prev = acb->pending_next = nullptr;
}

// Two writers of one image would each keep their own idea of its tables and
// of which sectors are free, and destroy each other's data: a writer holds
// the whole file under an open-file lock for as long as it is open (it goes
// with the descriptor's close). Readers take no lock, so that shared
// read-only images stay shared. A character device (/dev/null, /dev/zero)
// keeps no data, and a lock on it would be every process's: it takes none.
static bool lock_for_writing(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode))
        return true;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    // A file system without locks still serves its files.
    return errno != EAGAIN && errno != EACCES;
}

static int open_host(BlockDriverState *bs, const char *filename, int flags, int type,
                     bool may_create)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    int open_flags = O_CLOEXEC;
    open_flags |= (flags & BDRV_OPEN_ACCESS_MASK) == BDRV_OPEN_READ_WRITE ? O_RDWR : O_RDONLY;
    if (may_create && (flags & BDRV_OPEN_CREATE))
        open_flags |= O_CREAT | O_TRUNC;
    // Write-through; unbuffered I/O is not asked of the host, since guest
    // buffers carry no alignment and some file systems refuse it.
    if (flags & BDRV_OPEN_UNCACHED)
        open_flags |= O_DSYNC;
    s->type = type;
    s->hfile = open(filename, open_flags, 0644);
    if (s->hfile < 0)
        return (errno == EACCES || errno == EROFS || errno == EPERM) ? -BDRV_EACCES : -1;
    if ((open_flags & O_RDWR) && !lock_for_writing(s->hfile)) {
        close(s->hfile);
        s->hfile = -1;
        return -BDRV_EBUSY;
    }
    return 0;
}

static int raw_open(BlockDriverState *bs, const char *filename, int flags)
{
    // "file:" names a plain file by protocol.
    if (!strncmp(filename, "file:", 5))
        filename += 5;
    return open_host(bs, filename, flags, RAW_TYPE_FILE, true);
}

static int hdev_open(BlockDriverState *bs, const char *filename, int flags)
{
    char path[1024];
    int type = RAW_TYPE_FILE;
    if (!strncmp(filename, "/dev/cdrom", 10)) {
        static const char *const cdroms[] = {"/dev/cdrom", "/dev/sr0", "/dev/sr1"};
        path[0] = 0;
        for (const char *name : cdroms) {
            struct stat st;
            if (stat(name, &st) == 0 && S_ISBLK(st.st_mode)) {
                pstrcpy(path, sizeof(path), name);
                break;
            }
        }
        if (!path[0])
            return -BDRV_ENOENT;
        type = RAW_TYPE_CDROM;
    } else {
        pstrcpy(path, sizeof(path), filename);
        struct stat st;
        if (stat(path, &st) == 0 && S_ISBLK(st.st_mode))
            type = !strncmp(path, "/dev/sr", 7) ? RAW_TYPE_CDROM : RAW_TYPE_DISK;
    }
    return open_host(bs, path, flags, type, false);
}

static void raw_aio_cb(void *opaque);

// Ends a started request at once: its transfer is taken back or waited for.
static void raw_aio_stop(RawAIOCB *acb)
{
    if (acb->done_at_once) {
        gorf_bh_cancel(acb->bh);
        acb->done_at_once = 0;
    } else {
        gorf_del_wait_object(acb->hEvent, raw_aio_cb, acb);
        host_io_cancel(acb);
        ResetEvent(acb->hEvent);
    }
    pending_remove(acb);
}

static void raw_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    // Requests still outstanding fail before the descriptor goes: no transfer
    // may reach a descriptor that a later open takes again.
    for (;;) {
        RawAIOCB *acb = pending_first;
        while (acb && acb->common.bs != bs)
            acb = acb->pending_next;
        if (!acb)
            break;
        raw_aio_stop(acb);
        acb->common.cb(acb->common.opaque, -BDRV_EIO);
        gorf_aio_release(acb);
    }
    if (s->hfile >= 0)
        close(s->hfile);
    s->hfile = -1;
}

static int raw_pread(BlockDriverState *bs, int64_t offset, uint8_t *buf, int count)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    int ret = host_io_transfer(s->hfile, 0, offset, buf, count);
    return ret < 0 ? -BDRV_EIO : ret;
}

static int raw_pwrite(BlockDriverState *bs, int64_t offset, const uint8_t *buf, int count)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    int ret = host_io_transfer(s->hfile, 1, offset, const_cast<uint8_t *>(buf), count);
    return ret < 0 ? -BDRV_EIO : ret;
}

static void raw_aio_cb(void *opaque)
{
    auto *acb = static_cast<RawAIOCB *>(opaque);
    int status = acb->result == acb->count ? 0 : -BDRV_EIO;
    pending_remove(acb);
    acb->state = HOST_IO_IDLE;
    acb->common.cb(acb->common.opaque, status);
    gorf_del_wait_object(acb->hEvent, raw_aio_cb, acb);
    gorf_aio_release(acb);
}

// A request that the host completed at submission ends in a bottom half, so
// its completion too runs from the event loop, never inside the submitting
// call.
static void raw_aio_bh_cb(void *opaque)
{
    auto *acb = static_cast<RawAIOCB *>(opaque);
    acb->done_at_once = 0;
    pending_remove(acb);
    acb->common.cb(acb->common.opaque, 0);
    gorf_aio_release(acb);
}

static BlockDriverAIOCB *raw_aio_submit(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                        int nb_sectors, BlockDriverCompletionFunc *cb,
                                        void *opaque, int is_write)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    auto *acb = static_cast<RawAIOCB *>(gorf_aio_get(bs, cb, opaque));
    if (!acb)
        return nullptr;
    acb->fd = s->hfile;
    acb->is_write = is_write;
    acb->offset = sector_num * 512;
    acb->buf = buf;
    acb->count = nb_sectors * 512;
    acb->result = -1;

    if (!acb->bh)
        acb->bh = gorf_bh_new(raw_aio_bh_cb, acb);
    if (acb->bh && host_io_transfer_now(acb)) {
        acb->done_at_once = 1;
        pending_add(acb);
        gorf_bh_schedule(acb->bh);
        return &acb->common;
    }

    if (!acb->hEvent)
        acb->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A request whose event cannot be waited on would never complete.
    if (!acb->hEvent || gorf_add_wait_object(acb->hEvent, raw_aio_cb, acb) < 0) {
        gorf_aio_release(acb);
        return nullptr;
    }
    pending_add(acb);
    host_io_submit(acb);
    return &acb->common;
}

static BlockDriverAIOCB *raw_aio_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                      int nb_sectors, BlockDriverCompletionFunc *cb,
                                      void *opaque)
{
    return raw_aio_submit(bs, sector_num, buf, nb_sectors, cb, opaque, 0);
}

static BlockDriverAIOCB *raw_aio_write(BlockDriverState *bs, int64_t sector_num,
                                       const uint8_t *buf, int nb_sectors,
                                       BlockDriverCompletionFunc *cb, void *opaque)
{
    return raw_aio_submit(bs, sector_num, const_cast<uint8_t *>(buf), nb_sectors, cb, opaque,
                          1);
}

// Only the cancelled request ends; the others of the drive go on.
static void raw_aio_cancel(BlockDriverAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<RawAIOCB *>(blockacb);
    raw_aio_stop(acb);
    gorf_aio_release(acb);
}

void raw_aio_wait_any(void)
{
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    RawAIOCB *acbs[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    for (RawAIOCB *acb = pending_first; acb && n < MAXIMUM_WAIT_OBJECTS; acb = acb->pending_next) {
        if (acb->done_at_once)
            continue;  // ends in its bottom half
        events[n] = acb->hEvent;
        acbs[n++] = acb;
    }
    if (n == 0)
        return;
    DWORD first = WaitForMultipleObjectsEx(n, events, FALSE, INFINITE, FALSE);
    if (first >= n)
        return;
    for (DWORD i = first; i < n; i++) {
        if (i == first || WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) {
            ResetEvent(events[i]);
            raw_aio_cb(acbs[i]);
        }
    }
}

static int raw_flush(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    return fdatasync(s->hfile) < 0 ? -BDRV_EIO : 0;
}

static int raw_truncate(BlockDriverState *bs, int64_t offset)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    return ftruncate(s->hfile, offset) < 0 ? -BDRV_EIO : 0;
}

static int64_t raw_getlength(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVRawState *>(bs->opaque);
    struct stat st;
    if (fstat(s->hfile, &st) < 0)
        return -BDRV_EIO;
    if (S_ISBLK(st.st_mode)) {
        uint64_t size;
        if (ioctl(s->hfile, BLKGETSIZE64, &size) < 0)
            return -BDRV_EIO;
        return (int64_t)size;
    }
    if (s->type != RAW_TYPE_FILE || !S_ISREG(st.st_mode))
        return -BDRV_EIO;
    return st.st_size;
}

int gorf_ftruncate64(int fd, int64_t length)
{
    return ftruncate(fd, length) < 0 ? -1 : 0;
}

static int raw_create(const char *filename, int64_t total_size, const char *backing_file,
                      int flags)
{
    if (backing_file || flags)
        return -BDRV_ENOTSUP;
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -BDRV_EIO;
    int ret = gorf_ftruncate64(fd, total_size * 512);
    (void)ret;
    close(fd);
    return 0;
}

BlockDriver bdrv_raw = {
    .format_name = "raw",
    .instance_size = sizeof(BDRVRawState),
    .bdrv_open = raw_open,
    .bdrv_close = raw_close,
    .bdrv_create = raw_create,
    .bdrv_flush = raw_flush,
    .bdrv_aio_read = raw_aio_read,
    .bdrv_aio_write = raw_aio_write,
    .bdrv_aio_cancel = raw_aio_cancel,
    .aiocb_size = sizeof(RawAIOCB),
    .protocol_name = "file",
    .bdrv_pread = raw_pread,
    .bdrv_pwrite = raw_pwrite,
    .bdrv_truncate = raw_truncate,
    .bdrv_getlength = raw_getlength,
    .bdrv_flags = BDRV_FLAG_EXTENDABLE,
};

BlockDriver bdrv_host_device = {
    .format_name = "host_device",
    .instance_size = sizeof(BDRVRawState),
    .bdrv_open = hdev_open,
    .bdrv_close = raw_close,
    .bdrv_flush = raw_flush,
    .bdrv_aio_read = raw_aio_read,
    .bdrv_aio_write = raw_aio_write,
    .bdrv_aio_cancel = raw_aio_cancel,
    .aiocb_size = sizeof(RawAIOCB),
    .bdrv_pread = raw_pread,
    .bdrv_pwrite = raw_pwrite,
    .bdrv_getlength = raw_getlength,
};
