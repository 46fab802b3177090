// Drive objects: the driver registry, opening and closing (with the temporary
// copy-on-write overlay and backing images), the synchronous sector and byte
// interfaces with their range checks and statistics, and commit.
#include "dm/block/block.h"
#include "dm/block/foreign_formats.h"
#include "dm/block/qcow.h"
#include "dm/block/qcow2.h"
#include "dm/block/vvfat.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Keeps a list of drivers and a list of named drives, and passes each drive's calls to the driver
// that bdrv_open2 chose for it. Drivers have to be registered before drives are opened; a drive
// then goes through bdrv_new, an open, its transfers, and bdrv_close or bdrv_delete. Sector calls
// check the medium and the range before the driver is asked, and byte calls on a driver without
// byte operations are rebuilt from sector calls. Images nest: a drive may own a backing drive,
// which is opened, flushed and deleted through these same functions.
BlockDriverState *bdrv_first;
// Head of the driver list, linked through next. Lookups stop at the first match, so of two drivers
// with one name the one nearer the head is used.
BlockDriver *first_drv;

// Drivers that this layer names without depending on their modules.
static int invalid_protocol_open(BlockDriverState *, const char *, int)
{
    return -BDRV_ENOENT;
}

// Not registered, so no lookup by format name finds it; find_protocol answers it for an unknown
// prefix, and the open then fails with -BDRV_ENOENT.
static BlockDriver bdrv_invalid_protocol = {
    .format_name = "invalid_protocol",
    .bdrv_open = invalid_protocol_open,
};

// Has to run before images are opened by format or protocol name: the lookups see registered
// drivers only, and temporary overlays look up "qcow2" by name.
void bdrv_init(void)
{
    bdrv_register(&bdrv_raw);
    bdrv_register(&bdrv_host_device);
    bdrv_register(&bdrv_qcow);
    bdrv_register(&bdrv_vmdk);
    bdrv_register(&bdrv_cloop);
    bdrv_register(&bdrv_dmg);
    bdrv_register(&bdrv_bochs);
    bdrv_register(&bdrv_vpc);
    bdrv_register(&bdrv_vvfat);
    bdrv_register(&bdrv_qcow2);
    bdrv_register(&bdrv_parallels);
}

// mkstemp replaces the six X characters and creates the file, so the name stays reserved after the
// descriptor is closed. The caller owns that empty file and must remove it if it does not use it.
void get_tmp_filename(char *filename, int size)
{
    const char *dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the file would land in the root directory.
    if (!dir || !dir[0])
        dir = "/tmp";
    snprintf(filename, size, "%s/grfXXXXXX", dir);
    int fd = mkstemp(filename);
    if (fd < 0) {
        // An empty name is the only sign of failure the caller gets.
        filename[0] = 0;
        return;
    }
    close(fd);
}

BlockDriver *bdrv_find_format(const char *format_name)
{
    for (BlockDriver *drv = first_drv; drv; drv = drv->next)
        if (!strcmp(drv->format_name, format_name))
            return drv;
    return nullptr;
}

void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque)
{
    for (BlockDriver *drv = first_drv; drv; drv = drv->next)
        it(opaque, drv->format_name);
}

// The zeroed object has no driver, which is the closed state that bdrv_close and the transfer
// functions test for. A drive with an empty name, as used for backing images and image files,
// stays off the list and is reachable only through the returned pointer. Answers null when memory
// runs out.
BlockDriverState *bdrv_new(const char *device_name)
{
    auto *bs = static_cast<BlockDriverState *>(calloc(1, sizeof(BlockDriverState)));
    if (!bs)
        return nullptr;
    pstrcpy(bs->device_name, sizeof(bs->device_name), device_name);
    if (device_name[0]) {
        // Walks the links themselves, so an empty list needs no special case. Appending keeps
        // bdrv_iterate in order of creation.
        BlockDriverState **pbs = &bdrv_first;
        while (*pbs)
            pbs = &(*pbs)->next;
        *pbs = bs;
    }
    return bs;
}

void bdrv_delete(BlockDriverState *bs)
{
    // An unnamed drive is not on the list and the walk simply ends. Unlinking comes before
    // closing, so a change callback run by bdrv_close no longer finds the drive by name.
    for (BlockDriverState **pbs = &bdrv_first; *pbs; pbs = &(*pbs)->next) {
        if (*pbs == bs) {
            *pbs = bs->next;
            break;
        }
    }
    bdrv_close(bs);
    free(bs);
}

BlockDriverState *bdrv_find(const char *name)
{
    for (BlockDriverState *bs = bdrv_first; bs; bs = bs->next)
        if (!strcmp(bs->device_name, name))
            return bs;
    return nullptr;
}

void bdrv_iterate(void (*it)(void *opaque, const char *name), void *opaque)
{
    for (BlockDriverState *bs = bdrv_first; bs; bs = bs->next)
        it(opaque, bs->device_name);
}

const char *bdrv_get_device_name(BlockDriverState *bs)
{
    return bs->device_name;
}

// The driver for an image file named by its protocol prefix.
static BlockDriver *find_protocol(const char *filename)
{
    const char *p = filename;
    // A single letter before the colon is a drive letter and not a protocol, so "C:\disk.img" is a
    // raw file; or-ing 0x20 folds upper case to lower. The other two prefixes are Windows device
    // names.
    if ((((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':') ||
        !strncmp(p, "\\\\.\\", 4) || !strncmp(p, "//./", 4))
        return &bdrv_raw;
    const char *colon = strchr(p, ':');
    if (!colon)
        return &bdrv_raw;
    char protocol[128];
    // For "fat:dir" the length is 3 and the protocol "fat". A longer prefix is cut to 127
    // characters to leave room for the terminator.
    int len = (int)(colon - p);
    if (len > 127)
        len = 127;
    memcpy(protocol, p, len);
    protocol[len] = 0;
    for (BlockDriver *drv = first_drv; drv; drv = drv->next)
        if (drv->protocol_name && !strcmp(drv->protocol_name, protocol))
            return drv;
    return &bdrv_invalid_protocol;
}

// The driver of a protocol other than the raw file's that the name begins
// with ("fat:" names the virtual FAT disk); null for any other name.
static BlockDriver *named_protocol(const char *filename)
{
    BlockDriver *drv = find_protocol(filename);
    // An unknown prefix is treated like no prefix here, so bdrv_open2 goes on to probe the file.
    return drv == &bdrv_raw || drv == &bdrv_invalid_protocol ? nullptr : drv;
}

// Makes the qcow2 overlay over the named image (in the format found for it)
// and answers its name in tmp_filename; 0 or a negative value.
static int make_temp_overlay(const char *filename, char *tmp_filename, int size)
{
    BlockDriverState *base = bdrv_new("");
    if (!base)
        return -BDRV_ENOMEM;
    base->read_only = 1;  // only its size is wanted
    if (bdrv_open2(base, filename, 0, nullptr) < 0) {
        bdrv_delete(base);
        return -1;
    }
    // A negative error code stays negative after the shift, and the check of total_size below
    // catches it.
    int64_t total_size = bdrv_getlength(base) >> 9;
    bdrv_delete(base);

    BlockDriver *qcow2 = bdrv_find_format("qcow2");
    if (!qcow2 || total_size < 0)
        return -1;
    get_tmp_filename(tmp_filename, size);
    if (!tmp_filename[0])
        return -1;
    // The overlay lies in the temporary directory, so a relative name stored in it would be looked
    // for there. A name that realpath cannot resolve, such as one with a protocol prefix, is
    // stored as given.
    char backing_filename[PATH_MAX];
    if (!realpath(filename, backing_filename))
        pstrcpy(backing_filename, sizeof(backing_filename), filename);
    if (bdrv_create(qcow2, tmp_filename, total_size, backing_filename, 0) < 0) {
        // get_tmp_filename has already created the file, so it must go even if the driver wrote
        // nothing.
        unlink(tmp_filename);
        return -1;
    }
    return 0;
}

// Settles the file and the driver first, then allocates the driver's state, opens the image, takes
// its size and finally opens the backing image. The drive must be closed beforehand, since drv and
// opaque are overwritten here. Answers 0 or a negative value; once the driver is chosen, each
// failure leaves the drive without one.
int bdrv_open2(BlockDriverState *bs, const char *filename, int flags, BlockDriver *drv)
{
    char tmp_filename[PATH_MAX];

    bs->is_temporary = 0;
    bs->encrypted = 0;
    bs->format_probed = 0;
    bs->tray_open = 0;  // a disc put in closes the tray

    if (flags & BDRV_OPEN_EXTENDABLE) {
        // When no driver is named, the raw driver's flags decide. An extendable drive has no upper
        // limit in bad_byte_range.
        BlockDriver *named = drv ? drv : &bdrv_raw;
        if (!(named->bdrv_flags & BDRV_FLAG_EXTENDABLE))
            return -BDRV_ENOSYS;
        bs->extendable = 1;
    }

    if (flags & BDRV_OPEN_TEMP_OVERLAY) {
        int ret = make_temp_overlay(filename, tmp_filename, sizeof(tmp_filename));
        if (ret < 0)
            return ret;
        // From here on the overlay is the image being opened; the caller's file is reached only as
        // its backing file.
        filename = tmp_filename;
        // Makes bdrv_close delete the overlay and lets the backing image below open in its own
        // format.
        bs->is_temporary = 1;
        drv = bdrv_find_format("qcow2");
    }

    pstrcpy(bs->filename, sizeof(bs->filename), filename);

    if (flags & BDRV_OPEN_PLAIN_FILE) {
        // An image file is never probed: the prefix alone picks the driver, and a driver passed by
        // the caller is overridden.
        drv = find_protocol(filename);
    } else if (!drv && !(drv = named_protocol(filename))) {
        drv = bdrv_probe_format(filename);
        // Marks raw as the outcome of probing, in contrast to raw asked for by the caller.
        bs->format_probed = drv == &bdrv_raw;
    }

    bs->drv = drv;
    bs->opaque = nullptr;
    if (drv->instance_size > 0) {
        bs->opaque = calloc(1, drv->instance_size);
        if (!bs->opaque) {
            bs->drv = nullptr;
            return -1;
        }
    }
    // Cleared before the driver's open, which may set it; that value stands if the driver has no
    // bdrv_getlength.
    bs->total_sectors = 0;

    int open_flags;
    // Image files take the caller's flags less the two dealt with here. Any other drive takes only
    // the uncached flag from the caller, and its write access follows from read_only.
    if (flags & BDRV_OPEN_PLAIN_FILE)
        open_flags = flags & ~(BDRV_OPEN_PLAIN_FILE | BDRV_OPEN_TEMP_OVERLAY);
    else
        open_flags = (flags & BDRV_OPEN_UNCACHED) | (bs->read_only ? 0 : BDRV_OPEN_READ_WRITE);
    int ret = drv->bdrv_open(bs, filename, open_flags);
    // An image that may not be written is tried again for reading, and the drive turns read-only
    // so that bdrv_write refuses. An image file gets no second try here; its error goes back to
    // whoever opened it.
    if (ret == -BDRV_EACCES && !(flags & BDRV_OPEN_PLAIN_FILE)) {
        ret = drv->bdrv_open(bs, filename, 0);
        bs->read_only = 1;
    }
    if (ret < 0) {
        // The driver's close is not called after a failed open, so a driver must itself release
        // whatever it took before failing.
        free(bs->opaque);
        bs->opaque = nullptr;
        bs->drv = nullptr;
        // An overlay that could not be opened is of no use to anyone.
        if (bs->is_temporary) {
            unlink(filename);
            bs->is_temporary = 0;
        }
        return ret;
    }
    if (drv->bdrv_getlength)
        bs->total_sectors = bdrv_getlength(bs) >> 9;

    // bdrv_close clears this name, so one found here was set while opening this image.
    if (bs->backing_file[0]) {
        bs->backing_hd = bdrv_new("");
        if (!bs->backing_hd) {
            // The driver is open by now, so undoing takes a full close, which also removes a
            // temporary overlay.
            bdrv_close(bs);
            return -BDRV_ENOMEM;
        }
        char backing_filename[PATH_MAX];
        path_combine(backing_filename, MAX_PATH, filename, bs->backing_file);
        // The temporary overlay's backing file is the drive's own image, in
        // the format found for it; a backing file that an image names is
        // read raw.
        BlockDriver *backing_drv = bs->is_temporary ? nullptr : &bdrv_raw;
        // With a null driver the recursion probes the image, which may bring in a backing image of
        // its own.
        int ret = bdrv_open2(bs->backing_hd, backing_filename, 0, backing_drv);
        if (ret == -BDRV_EBUSY) {
            // Another run writes it (or its own overlay over it): it is read
            // only, and a commit into it refused.
            bs->backing_hd->read_only = 1;
            ret = bdrv_open2(bs->backing_hd, backing_filename, 0, backing_drv);
        }
        if (ret < 0) {
            bdrv_close(bs);
            return -BDRV_ENOMEM;
        }
    }

    // Comes last, so that the callback meets a drive that is ready for use.
    bs->media_changed = 1;
    if (bs->change_cb)
        bs->change_cb(bs->change_opaque);
    return 0;
}

int bdrv_open(BlockDriverState *bs, const char *filename, int flags)
{
    return bdrv_open2(bs, filename, flags, nullptr);
}

// Stores the new drive in *pbs only on success, and the caller must then delete it with
// bdrv_delete. On failure *pbs is left alone.
int bdrv_file_open(BlockDriverState **pbs, const char *filename, int flags)
{
    BlockDriverState *bs = bdrv_new("");
    if (!bs)
        return -BDRV_ENOMEM;
    int ret = bdrv_open2(bs, filename, flags | BDRV_OPEN_PLAIN_FILE, nullptr);
    if (ret < 0) {
        bdrv_delete(bs);
        return ret;
    }
    *pbs = bs;
    return 0;
}

void bdrv_close(BlockDriverState *bs)
{
    // Closing a closed drive does nothing, so bdrv_delete can call this for a drive that was never
    // opened or failed to open.
    if (!bs->drv)
        return;
    if (bs->backing_hd) {
        bdrv_delete(bs->backing_hd);
        bs->backing_hd = nullptr;
    }
    // What the guest wrote reaches the host before the image goes away.
    if (!bs->read_only && bs->drv->bdrv_flush)
        (void)bs->drv->bdrv_flush(bs);
    // The driver's state in opaque is freed only after its close, which still needs it.
    bs->drv->bdrv_close(bs);
    free(bs->opaque);
    if (bs->is_temporary)
        unlink(bs->filename);
    bs->opaque = nullptr;
    bs->drv = nullptr;
    bs->total_sectors = 0;
    // A name left here would make bdrv_open2 give the next image a backing file it does not have.
    bs->backing_file[0] = 0;
    bs->media_changed = 1;
    if (bs->change_cb)
        bs->change_cb(bs->change_opaque);
}

// Works on a file name and needs no drive object.
int bdrv_create(BlockDriver *drv, const char *filename, int64_t size_in_sectors,
                const char *backing_file, int flags)
{
    if (!drv->bdrv_create)
        return -BDRV_ENOTSUP;
    return drv->bdrv_create(filename, size_in_sectors, backing_file, flags);
}

// A request of count bytes from offset that lies outside the medium. Negative
// offsets are refused even on extendable image files: no format computes one
// on purpose, and a damaged image must not reach before the file.
static bool bad_byte_range(BlockDriverState *bs, int64_t offset, int64_t count)
{
    if (offset < 0 || count < 0)
        return true;
    // Writing past the end is how an extendable file grows, so its current size sets no limit.
    if (bs->extendable)
        return false;
    int64_t size = bs->total_sectors * 512;
    // Subtracting avoids an overflow in offset + count, and the first test keeps the difference
    // from going negative. With 16 sectors (8192 bytes) and a count of 1024, offset 7168 is the
    // last one accepted.
    return count > size || offset > size - count;
}

static bool bad_sector_range(BlockDriverState *bs, int64_t sector_num, int nb_sectors)
{
    // Tested before the multiplication by 512, which could otherwise overflow. A negative sector
    // count is left to bad_byte_range.
    if (sector_num > INT64_MAX / 512 || sector_num < 0)
        return true;
    return bad_byte_range(bs, sector_num * 512, (int64_t)nb_sectors * 512);
}

bool bdrv_bad_request(BlockDriverState *bs, int64_t sector_num, int nb_sectors)
{
    return bad_sector_range(bs, sector_num, nb_sectors);
}

int bdrv_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    if (bad_sector_range(bs, sector_num, nb_sectors))
        return -BDRV_ERANGE;
    // Sector 0 comes from memory while a boot sector is set, and the driver supplies the rest:
    // reading 4 sectors from 0 copies one and asks the driver for 3 from sector 1.
    if (sector_num == 0 && bs->boot_sector_enabled && nb_sectors > 0) {
        memcpy(buf, bs->boot_sector_data, 512);
        sector_num++;
        nb_sectors--;
        buf += 512;
        if (nb_sectors == 0)
            return 0;
    }
    if (!drv->bdrv_pread)
        return drv->bdrv_read(bs, sector_num, buf, nb_sectors);
    int len = nb_sectors * 512;
    int ret = drv->bdrv_pread(bs, sector_num * 512, buf, len);
    if (ret < 0)
        return ret;
    // A sector read is all or nothing, so a short count from the driver is an error and is not
    // added to the statistics.
    if (ret != len)
        return -BDRV_EINVAL;
    bs->rd_bytes += (unsigned)len;
    bs->rd_ops++;
    return 0;
}

int bdrv_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    // Comes before the range check, so a read-only drive answers -BDRV_EACCES for a bad range too.
    if (bs->read_only || bdrv_write_changes_format(bs, sector_num, buf, nb_sectors))
        return -BDRV_EACCES;
    if (bad_sector_range(bs, sector_num, nb_sectors))
        return -BDRV_ERANGE;
    // Keeps the boot sector in memory equal to what is written, so later reads return the new
    // data. Unlike in bdrv_read, sector 0 still goes on to the driver.
    if (sector_num == 0 && bs->boot_sector_enabled && nb_sectors > 0)
        memcpy(bs->boot_sector_data, buf, 512);
    if (!drv->bdrv_pwrite)
        return drv->bdrv_write(bs, sector_num, buf, nb_sectors);
    int len = nb_sectors * 512;
    int ret = drv->bdrv_pwrite(bs, sector_num * 512, buf, len);
    if (ret < 0)
        return ret;
    if (ret != len)
        return -BDRV_EIO;
    bs->wr_bytes += (unsigned)len;
    bs->wr_ops++;
    return 0;
}

// Byte access over the sector interface: whole sectors straight through, the
// partial head and tail through one sector of scratch space (read, and for
// writing patched and written back).
static int rw_by_sectors(BlockDriverState *bs, int64_t offset, uint8_t *buf, int count1,
                         bool is_write)
{
    uint8_t tmp[512];
    int count = count1;
    int64_t sector_num = offset >> 9;
    // Captures by reference, so each call works at the current sector_num and buf, which the code
    // below must advance first. Writing reads the sector beforehand to keep the bytes outside the
    // range.
    auto partial = [&](int start, int len) {
        if (bdrv_read(bs, sector_num, tmp, 1) < 0)
            return false;
        if (!is_write) {
            memcpy(buf, tmp + start, len);
            return true;
        }
        memcpy(tmp + start, buf, len);
        return bdrv_write(bs, sector_num, tmp, 1) >= 0;
    };
    // Offset 1000 with count 1200 starts 488 bytes into sector 1: the head is 24 bytes, sectors 2
    // and 3 go straight through, and the tail is 152 bytes of sector 4.
    int head = (int)(offset & 511);
    if (head) {
        // A request that ends inside its first sector is finished here: offset 10 with count 20
        // takes 20 bytes and leaves nothing for the later steps.
        int len = 512 - head < count ? 512 - head : count;
        if (!partial(head, len))
            return -BDRV_EIO;
        count -= len;
        sector_num++;
        buf += len;
    }
    int nb_sectors = count >> 9;
    if (nb_sectors > 0) {
        // Goes through the public sector calls, so their medium, range and read-only checks apply
        // to each piece. When a piece fails, the pieces written before it stay written.
        int ret = is_write ? bdrv_write(bs, sector_num, buf, nb_sectors)
                           : bdrv_read(bs, sector_num, buf, nb_sectors);
        if (ret < 0)
            return -BDRV_EIO;
        sector_num += nb_sectors;
        buf += nb_sectors << 9;
        count -= nb_sectors << 9;
    }
    if (count > 0 && !partial(0, count))
        return -BDRV_EIO;
    // count has been used up on the way, so the original count is returned.
    return count1;
}

int bdrv_pread(BlockDriverState *bs, int64_t offset, void *buf1, int count1)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    // No upper range check is needed on this path, as bdrv_read makes it for each piece; such an
    // error therefore arrives as -BDRV_EIO and not -BDRV_ERANGE.
    if (!drv->bdrv_pread) {
        if (count1 == 0)
            return 0;
        if (offset < 0 || count1 < 0)
            return -BDRV_EIO;
        return rw_by_sectors(bs, offset, static_cast<uint8_t *>(buf1), count1, false);
    }
    if (bad_byte_range(bs, offset, count1))
        return -BDRV_ERANGE;
    return drv->bdrv_pread(bs, offset, static_cast<uint8_t *>(buf1), count1);
}

int bdrv_pwrite(BlockDriverState *bs, int64_t offset, const void *buf1, int count1)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    if (!drv->bdrv_pwrite) {
        if (count1 == 0)
            return 0;
        if (offset < 0 || count1 < 0)
            return -BDRV_EIO;
        // The helper takes one pointer type for both directions; when writing it only reads from
        // the buffer, so dropping const does no harm.
        return rw_by_sectors(bs, offset, static_cast<uint8_t *>(const_cast<void *>(buf1)), count1,
                             true);
    }
    if (bad_byte_range(bs, offset, count1))
        return -BDRV_ERANGE;
    return drv->bdrv_pwrite(bs, offset, static_cast<const uint8_t *>(buf1), count1);
}

int bdrv_truncate(BlockDriverState *bs, int64_t offset)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    if (!drv->bdrv_truncate)
        return -BDRV_ENOTSUP;
    return drv->bdrv_truncate(bs, offset);
}

// Answers bytes, or a negative value when there is no medium. Callers that want sectors shift the
// result by 9, which drops a partial last sector.
int64_t bdrv_getlength(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    if (!drv->bdrv_getlength)
        return bs->total_sectors * 512;
    return drv->bdrv_getlength(bs);
}

// Has no way to report an error, so a drive without a medium shows as 0 sectors.
void bdrv_get_geometry(BlockDriverState *bs, uint64_t *nb_sectors_ptr)
{
    int64_t length = bdrv_getlength(bs);
    *nb_sectors_ptr = length < 0 ? 0 : (uint64_t)(length >> 9);
}

// Flushes the drive's own image and then its chain of backing images, stopping at the first error.
// A drive without a medium has nothing to flush and counts as success.
int bdrv_flush(BlockDriverState *bs)
{
    if (!bs->drv)
        return 0;
    if (bs->drv->bdrv_flush) {
        int ret = bs->drv->bdrv_flush(bs);
        if (ret != 0)
            return ret;
    }
    if (bs->backing_hd)
        return bdrv_flush(bs->backing_hd);
    return 0;
}

int bdrv_write_compressed(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                          int nb_sectors)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    // There is no fallback to an ordinary write; the caller has to deal with a driver that cannot
    // compress.
    if (!drv->bdrv_write_compressed)
        return -BDRV_ENOTSUP;
    if (bad_sector_range(bs, sector_num, nb_sectors))
        return -BDRV_ERANGE;
    return drv->bdrv_write_compressed(bs, sector_num, buf, nb_sectors);
}

// Copies each sector allocated in the drive's own image into the backing image, then empties the
// former if the driver can. An error part way leaves the backing image partly updated, but the
// drive's image still holds all its data.
int bdrv_commit(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv)
        return -BDRV_ENOMEDIUM;
    if (bs->read_only)
        return -BDRV_EACCES;
    if (!bs->backing_hd)
        return -BDRV_ENOTSUP;
    if (!drv->bdrv_is_allocated)
        return -BDRV_EIO;

    int64_t total_sectors = bdrv_getlength(bs) >> 9;
    uint8_t sector[512];
    for (int64_t i = 0; i < total_sectors;) {
        int64_t left = total_sectors - i;
        int n;
        // Asks about at most 65536 sectors at a time, as the driver takes an int while the drive
        // may be larger. n receives the length of the run that shares the answer, allocated or
        // not.
        if (drv->bdrv_is_allocated(bs, i, left < 65536 ? (int)left : 65536, &n)) {
            for (int j = 0; j < n; j++) {
                if (bdrv_read(bs, i, sector, 1) != 0)
                    return -BDRV_EIO;
                if (bdrv_write(bs->backing_hd, i, sector, 1) != 0)
                    return -BDRV_EIO;
                // The outer loop has no step of its own, so i must advance here for each sector
                // copied.
                i++;
            }
        } else {
            // A driver answering an empty run would stall the copy.
            i += n > 0 ? n : 1;
        }
    }
    // Only reached when every allocated sector has been copied; emptying any earlier could lose
    // data.
    if (drv->bdrv_make_empty)
        return drv->bdrv_make_empty(bs);
    return 0;
}
