// The plain state of a drive object: hints, removable media, the encryption
// key, the snapshot entry points and the monitor's listings of drives.
#include "dm/block/block.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// Keeps per-drive settings in BlockDriverState and hands to the drive's driver what depends on the
// format or device. A null drv means that no medium is present. Where a driver lacks a callback,
// tray and media state fall back on the drive's own fields, while snapshot and ioctl calls return
// -BDRV_ENOTSUP. bdrv_eject sets media_changed and bdrv_media_changed reports and clears it. The
// listings walk the bdrv_first list, and the functions at the end format sizes, snapshot lines and
// paths without touching a drive.
void bdrv_set_geometry_hint(BlockDriverState *bs, int cyls, int heads, int secs)
{
    bs->cyls = cyls;
    bs->heads = heads;
    bs->secs = secs;
}

void bdrv_get_geometry_hint(BlockDriverState *bs, int *pcyls, int *pheads, int *psecs)
{
    *pcyls = bs->cyls;
    *pheads = bs->heads;
    *psecs = bs->secs;
}

// removable is worked out anew on each call, but read_only is only ever set: changing a CD-ROM to
// another type leaves it read-only.
void bdrv_set_type_hint(BlockDriverState *bs, int type)
{
    bs->type = type;
    bs->removable = (type == BDRV_TYPE_CDROM || type == BDRV_TYPE_FLOPPY);
    // A CD-ROM's medium is never written: its images open read-only.
    if (type == BDRV_TYPE_CDROM)
        bs->read_only = 1;
}

int bdrv_get_type_hint(BlockDriverState *bs) { return bs->type; }
void bdrv_set_translation_hint(BlockDriverState *bs, int translation) { bs->translation = translation; }
int bdrv_get_translation_hint(BlockDriverState *bs) { return bs->translation; }
int bdrv_is_removable(BlockDriverState *bs) { return bs->removable; }
int bdrv_is_read_only(BlockDriverState *bs) { return bs->read_only; }
int bdrv_is_locked(BlockDriverState *bs) { return bs->locked; }
int bdrv_is_sg(BlockDriverState *bs) { return bs->sg; }
void bdrv_set_read_only(BlockDriverState *bs) { bs->read_only = 1; }

// A drive has one callback, so a second call replaces the first. A null one turns the notice in
// bdrv_eject off; opaque is handed back to the callback as given.
void bdrv_set_change_cb(BlockDriverState *bs, void (*change_cb)(void *opaque), void *opaque)
{
    bs->change_cb = change_cb;
    bs->change_opaque = opaque;
}

// Copies at most 512 bytes and fills the rest with zeros, so 100 bytes of data are followed by 412
// zeros. A negative size counts as 0, and the boot sector is enabled even then.
void bdrv_set_boot_sector(BlockDriverState *bs, const uint8_t *data, int size)
{
    bs->boot_sector_enabled = 1;
    if (size > 512)
        size = 512;
    if (size < 0)
        size = 0;
    memcpy(bs->boot_sector_data, data, size);
    memset(bs->boot_sector_data + size, 0, 512 - size);
}

void bdrv_get_format(BlockDriverState *bs, char *buf, int buf_size)
{
    pstrcpy(buf, buf_size, bs->drv ? bs->drv->format_name : "");
}

// Gives the name only while the backing image is open as backing_hd; bdrv_info instead prints
// backing_file whenever it is not empty.
void bdrv_get_backing_filename(BlockDriverState *bs, char *filename, int filename_size)
{
    pstrcpy(filename, filename_size, bs->backing_hd ? bs->backing_file : "");
}

// A driver with its own callback has the last word, and tray_open is then ignored. Otherwise a
// medium counts as inserted when there is a driver and the tray is closed.
int bdrv_is_inserted(BlockDriverState *bs)
{
    if (bs->drv && bs->drv->bdrv_is_inserted)
        return bs->drv->bdrv_is_inserted(bs);
    return bs->drv != nullptr && !bs->tray_open;
}

int bdrv_media_changed(BlockDriverState *bs)
{
    int ret = -BDRV_ENOTSUP;
    if (bs->drv && bs->drv->bdrv_media_changed)
        ret = bs->drv->bdrv_media_changed(bs);
    if (ret == -BDRV_ENOTSUP)
        ret = bs->media_changed;
    // Cleared even when the driver gave the answer, so that a change noted here is not reported by
    // a later call.
    bs->media_changed = 0;
    return ret;
}

// An image file is the disc in the drive's tray: the guest's eject opens the
// tray and its load closes it again with the same disc, which only the
// monitor takes out or changes.
void bdrv_eject(BlockDriverState *bs, int eject_flag)
{
    int ret = -BDRV_ENOTSUP;
    if (bs->drv && bs->drv->bdrv_eject)
        ret = bs->drv->bdrv_eject(bs, eject_flag);
    // Any other result from the driver, an error included, means that it dealt with the request,
    // and the tray state here stays as it was. The flags are compared as they are, so eject_flag
    // should be 0 or 1 like tray_open.
    if (ret != -BDRV_ENOTSUP || bs->tray_open == eject_flag)
        return;
    bs->tray_open = eject_flag;
    bs->media_changed = 1;
    // Called last, so the callback already sees the new tray state and media_changed.
    if (bs->change_cb)
        bs->change_cb(bs->change_opaque);
}

// The flag is recorded whether or not the driver has a callback for it, so bdrv_is_locked answers
// for both kinds.
void bdrv_set_locked(BlockDriverState *bs, int locked)
{
    bs->locked = locked;
    if (bs->drv && bs->drv->bdrv_set_locked)
        bs->drv->bdrv_set_locked(bs, locked);
}

// A drive without a driver also gives -BDRV_ENOTSUP here, not the -BDRV_ENOMEDIUM of the snapshot
// calls.
int bdrv_ioctl(BlockDriverState *bs, unsigned long req, void *buf)
{
    if (!bs->drv || !bs->drv->bdrv_ioctl)
        return -BDRV_ENOTSUP;
    return bs->drv->bdrv_ioctl(bs, req, buf);
}

int bdrv_is_encrypted(BlockDriverState *bs)
{
    if (bs->backing_hd && bs->backing_hd->encrypted)
        return 1;
    return bs->encrypted;
}

// The same key goes to an encrypted backing image first, and a failure there ends the call before
// this image's driver sees the key. If only the backing image is encrypted, its success is enough.
// With neither encrypted the result is -1, so callers should ask bdrv_is_encrypted first.
int bdrv_set_key(BlockDriverState *bs, const char *key)
{
    if (bs->backing_hd && bs->backing_hd->encrypted) {
        int ret = bdrv_set_key(bs->backing_hd, key);
        if (ret < 0)
            return ret;
        if (!bs->encrypted)
            return 0;
    }
    if (!bs->encrypted || !bs->drv || !bs->drv->bdrv_set_key)
        return -1;
    return bs->drv->bdrv_set_key(bs, key);
}

// Like the other snapshot calls, tells an empty drive (-BDRV_ENOMEDIUM) from a format without
// snapshots (-BDRV_ENOTSUP), and otherwise returns the driver's own result.
int bdrv_snapshot_create(BlockDriverState *bs, GORFSnapshotInfo *sn_info)
{
    if (!bs->drv)
        return -BDRV_ENOMEDIUM;
    if (!bs->drv->bdrv_snapshot_create)
        return -BDRV_ENOTSUP;
    return bs->drv->bdrv_snapshot_create(bs, sn_info);
}

int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id)
{
    if (!bs->drv)
        return -BDRV_ENOMEDIUM;
    if (!bs->drv->bdrv_snapshot_goto)
        return -BDRV_ENOTSUP;
    return bs->drv->bdrv_snapshot_goto(bs, snapshot_id);
}

int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id)
{
    if (!bs->drv)
        return -BDRV_ENOMEDIUM;
    if (!bs->drv->bdrv_snapshot_delete)
        return -BDRV_ENOTSUP;
    return bs->drv->bdrv_snapshot_delete(bs, snapshot_id);
}

int bdrv_snapshot_list(BlockDriverState *bs, GORFSnapshotInfo **psn_info)
{
    if (!bs->drv)
        return -BDRV_ENOMEDIUM;
    if (!bs->drv->bdrv_snapshot_list)
        return -BDRV_ENOTSUP;
    return bs->drv->bdrv_snapshot_list(bs, psn_info);
}

int bdrv_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    if (!bs->drv)
        return -BDRV_ENOMEDIUM;
    if (!bs->drv->bdrv_get_info)
        return -BDRV_ENOTSUP;
    // Fields that the driver does not fill in read as zero. The early returns above leave bdi
    // untouched.
    memset(bdi, 0, sizeof(*bdi));
    return bs->drv->bdrv_get_info(bs, bdi);
}

void bdrv_info(void)
{
    // Indexed by bs->type, so the order must match the BDRV_TYPE values. A new type needs a name
    // here and a wider range test below; a type outside the range prints nothing after "type=".
    static const char *const type_names[] = {"hd", "cdrom", "floppy"};
    for (BlockDriverState *bs = bdrv_first; bs; bs = bs->next) {
        term_printf("%s:", bs->device_name);
        term_printf(" type=");
        if (bs->type >= 0 && bs->type <= 2)
            term_printf("%s", type_names[bs->type]);
        term_printf(" removable=%d", bs->removable);
        if (bs->removable)
            term_printf(" locked=%d", bs->locked);
        if (bs->drv) {
            term_printf(" file=");
            term_print_filename(bs->filename);
            if (bs->backing_file[0]) {
                term_printf(" backing_file=");
                term_print_filename(bs->backing_file);
            }
            term_printf(" ro=%d", bs->read_only);
            term_printf(" drv=%s", bs->drv->format_name);
            if (bs->encrypted)
                term_printf(" encrypted");
        } else {
            term_printf(" [not inserted]");
        }
        term_printf("\n");
    }
}

void bdrv_info_stats(void)
{
    for (BlockDriverState *bs = bdrv_first; bs; bs = bs->next)
        term_printf("%s: rd_bytes=%" PRIu64 " wr_bytes=%" PRIu64 " rd_operations=%" PRIu64
                    " wr_operations=%" PRIu64 "\n",
                    bs->device_name, bs->rd_bytes, bs->wr_bytes, bs->rd_ops, bs->wr_ops);
}

// Sizes up to 999 are printed as they are. Larger ones get one decimal below 10 units and a
// rounded whole number from there on: 1536 gives "1.5K" and 20480 gives "20K". Returns buf, so the
// call can stand as a printf argument.
char *get_human_readable_size(char *buf, int buf_size, int64_t size)
{
    static const char suffixes[] = "KMGT";
    if (size <= 999) {
        snprintf(buf, buf_size, "%" PRId64, size);
        return buf;
    }
    int64_t base = 1024;
    for (int i = 0;; i++) {
        if (size < 10 * base) {
            snprintf(buf, buf_size, "%0.1f%c", (double)size / base, suffixes[i]);
            break;
        }
        // The next unit takes over at 1000, not 1024, which keeps numbers short: 1024000 becomes
        // "1.0M". T is the last suffix, so i == 3 ends the loop whatever the size and keeps the
        // index inside suffixes.
        if (size < 1000 * base || i == 3) {
            snprintf(buf, buf_size, "%" PRId64 "%c", (size + (base >> 1)) / base, suffixes[i]);
            break;
        }
        base *= 1024;
    }
    return buf;
}

// A null sn gives the heading line, in the same column widths as the snapshot lines.
char *bdrv_snapshot_dump(char *buf, int buf_size, GORFSnapshotInfo *sn)
{
    if (!sn) {
        snprintf(buf, buf_size, "%-10s%-20s%7s%20s%15s", "ID", "TAG", "VM SIZE", "DATE",
                 "VM CLOCK");
        return buf;
    }
    char date_buf[128] = "";
    char clock_buf[128];
    char size_buf[128];
    time_t ti = sn->date_sec;
    struct tm tm;
    // A date that the host cannot convert (a damaged image) shows as empty.
    if (localtime_r(&ti, &tm))
        strftime(date_buf, sizeof(date_buf), "%Y-%m-%d %H:%M:%S", &tm);
    // Hours are not folded into days: 3723004000000 ns gives 3723 seconds and prints as
    // 01:02:03.004, while 100 hours print as 100:00:00.
    uint64_t secs = sn->vm_clock_nsec / 1000000000;
    snprintf(clock_buf, sizeof(clock_buf), "%02d:%02d:%02d.%03d", (int)(secs / 3600),
             (int)((secs / 60) % 60), (int)(secs % 60),
             (int)((sn->vm_clock_nsec / 1000000) % 1000));
    snprintf(buf, buf_size, "%-10s%-20s%7s%20s%15s", sn->id_str, sn->name,
             get_human_readable_size(size_buf, sizeof(size_buf), sn->vm_state_size), date_buf,
             clock_buf);
    return buf;
}

// A separator counts at the start or right after the first colon, so "c:\x" and "proto:/x" are
// absolute and "proto:x" is not.
int path_is_absolute(const char *path)
{
    if (*path == '/' || *path == '\\')
        return 1;
    const char *p = strchr(path, ':');
    p = p ? p + 1 : path;
    return *p == '/' || *p == '\\';
}

// Resolves filename against the directory of base_path: "/images/a.img" with "b.img" gives
// "/images/b.img". An absolute filename is copied alone. Results too long for dest are cut, and
// dest must not overlap base_path, as the prefix is copied with memcpy.
void path_combine(char *dest, int dest_size, const char *base_path, const char *filename)
{
    if (dest_size <= 0)
        return;
    if (path_is_absolute(filename)) {
        pstrcpy(dest, dest_size, filename);
        return;
    }
    const char *p = strchr(base_path, ':');
    p = p ? p + 1 : base_path;
    const char *p1 = strrchr(base_path, '/');
    const char *p2 = strrchr(base_path, '\\');
    // Both separators count, and the later one ends the directory part.
    if (!p1 || (p2 && p2 > p1))
        p1 = p2;
    p1 = p1 ? p1 + 1 : base_path;
    // A prefix up to the colon is kept even without a separator after it: "c:a.img" with "b.img"
    // gives "c:b.img".
    if (p1 < p)
        p1 = p;
    int len = (int)(p1 - base_path);
    if (len > dest_size - 1)
        len = dest_size - 1;
    memcpy(dest, base_path, len);
    dest[len] = 0;
    pstrcat(dest, dest_size, filename);
}
