// Drive objects and the block-driver interface: every disk, CD-ROM, floppy
// and image file of the device model is a BlockDriverState, and every image
// format or protocol is one BlockDriver table of operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dm/block/runtime_services.h"
#include "dm/cutils.h"

// Declares the contract between the device model and its image formats. A caller makes a
// BlockDriverState, opens it with a driver that is named or probed, and from then on its requests
// reach the operations table in drv, which keeps its private state behind opaque. Drives can be
// stacked: backing_hd leads from an overlay to the image under it. Closing clears drv but keeps
// the object, so the same drive can be opened again. Failures come back as negative numbers.
enum {
    // Whole-drive opens do not need this bit: bdrv_open and bdrv_open2 with flags 0 give a
    // writable raw drive, unless read_only was set first or the host refuses write access.
    BDRV_OPEN_READ_WRITE = 0x02,  // low two bits: the access mode; 0 is read-only
    // Separates the mode from the option bits: 0x82 & 0x03 is 0x02, read-write, with
    // BDRV_OPEN_EXTENDABLE dropped.
    BDRV_OPEN_ACCESS_MASK = 0x03,
    BDRV_OPEN_CREATE = 0x04,
    // The opened drive is then a qcow2 overlay, and the named image sits under it as backing_hd
    // with its own driver.
    BDRV_OPEN_TEMP_OVERLAY = 0x08,
    BDRV_OPEN_PLAIN_FILE = 0x10,
    BDRV_OPEN_UNCACHED = 0x20,
    // Lifts the end-of-medium check so that writes can grow the image; a driver that cannot grow
    // makes the open fail with -BDRV_ENOSYS.
    BDRV_OPEN_EXTENDABLE = 0x80,
};

enum { BLOCK_FLAG_ENCRYPT = 1 };  // create flags
enum { BDRV_FLAG_EXTENDABLE = 1 };  // BlockDriver::bdrv_flags

enum { BDRV_TYPE_HD = 0, BDRV_TYPE_CDROM = 1, BDRV_TYPE_FLOPPY = 2 };

// Results are 0 or a count, or one of these negated host error numbers.
enum {
    BDRV_ENOENT = 2,
    BDRV_EIO = 5,
    BDRV_ENOMEM = 12,
    BDRV_EACCES = 13,
    BDRV_EBUSY = 16,  // the image has another writer
    BDRV_ENOMEDIUM = 19,  // ENODEV
    BDRV_EINVAL = 22,
    BDRV_ERANGE = 33,  // EDOM: outside the medium
    BDRV_ENOSYS = 40,
    BDRV_ENOTSUP = 4096,
};

struct BlockDriverState;
struct BlockDriverAIOCB;

typedef void BlockDriverCompletionFunc(void *opaque, int ret);

struct BlockDriverInfo {
    int cluster_size;
    int64_t vm_state_offset;
};

struct GORFSnapshotInfo {
    char id_str[128];
    char name[256];
    // In bytes; 32 bits hold sizes below 4 GiB only.
    uint32_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    // Guest clock: 3723004000000 is 3723.004 seconds, which the listing shows as 01:02:03.004.
    uint64_t vm_clock_nsec;
};

// A driver fills in the operations it has and leaves the others null, so a pointer must be tested
// before it is called. Tables are registered by address and linked through next, which means they
// must outlive the registry.
struct BlockDriver {
    const char *format_name;
    // Bytes of private state behind BlockDriverState::opaque. The open operation casts opaque to
    // its own struct without allocating it, so the block must exist by then. It must also start
    // zeroed, since a failed open may free pointers that were not yet set.
    int instance_size;
    // Returns a score, 0 meaning no claim. The buffer can be shorter than the format's header,
    // even empty, so buf_size has to be checked before a field is read.
    int (*bdrv_probe)(const uint8_t *buf, int buf_size, const char *filename);
    int (*bdrv_open)(BlockDriverState *bs, const char *filename, int flags);
    // Works in whole 512-byte sectors.
    int (*bdrv_read)(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
    int (*bdrv_write)(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                      int nb_sectors);
    void (*bdrv_close)(BlockDriverState *bs);
    int (*bdrv_create)(const char *filename, int64_t total_sectors, const char *backing_file,
                       int flags);
    int (*bdrv_flush)(BlockDriverState *bs);
    int (*bdrv_is_allocated)(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                             int *pnum);
    int (*bdrv_set_key)(BlockDriverState *bs, const char *key);
    int (*bdrv_make_empty)(BlockDriverState *bs);
    BlockDriverAIOCB *(*bdrv_aio_read)(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                       int nb_sectors, BlockDriverCompletionFunc *cb,
                                       void *opaque);
    BlockDriverAIOCB *(*bdrv_aio_write)(BlockDriverState *bs, int64_t sector_num,
                                        const uint8_t *buf, int nb_sectors,
                                        BlockDriverCompletionFunc *cb, void *opaque);
    void (*bdrv_aio_cancel)(BlockDriverAIOCB *acb);
    BlockDriverAIOCB *(*bdrv_aio_flush)(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                        void *opaque);
    // Size of the driver's whole request record: the BlockDriverAIOCB head plus whatever the
    // driver keeps after it.
    int aiocb_size;
    // Matched against the text before the colon in bdrv_file_open: "file:/x" reaches the raw
    // driver.
    const char *protocol_name;
    // Byte-granular; success is the byte count, unlike the 0 of the sector operations.
    int (*bdrv_pread)(BlockDriverState *bs, int64_t offset, uint8_t *buf, int count);
    int (*bdrv_pwrite)(BlockDriverState *bs, int64_t offset, const uint8_t *buf, int count);
    int (*bdrv_truncate)(BlockDriverState *bs, int64_t offset);
    int64_t (*bdrv_getlength)(BlockDriverState *bs);
    int (*bdrv_write_compressed)(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors);
    int (*bdrv_snapshot_create)(BlockDriverState *bs, GORFSnapshotInfo *sn_info);
    int (*bdrv_snapshot_goto)(BlockDriverState *bs, const char *snapshot_id);
    int (*bdrv_snapshot_delete)(BlockDriverState *bs, const char *snapshot_id);
    int (*bdrv_snapshot_list)(BlockDriverState *bs, GORFSnapshotInfo **psn_info);
    int (*bdrv_get_info)(BlockDriverState *bs, BlockDriverInfo *bdi);
    int (*bdrv_is_inserted)(BlockDriverState *bs);
    int (*bdrv_media_changed)(BlockDriverState *bs);
    int (*bdrv_eject)(BlockDriverState *bs, int eject_flag);
    void (*bdrv_set_locked)(BlockDriverState *bs, int locked);
    int (*bdrv_ioctl)(BlockDriverState *bs, unsigned long req, void *buf);
    int bdrv_flags;
    BlockDriverAIOCB *free_aiocb;
    // Registration adds at the front of the list, so the latest driver is met first.
    BlockDriver *next;
};

struct BlockDriverState {
    // Counts whole sectors only: a file of 1000 bytes gives 1, and its last 488 bytes cannot be
    // reached.
    int64_t total_sectors;
    // Works both ways: set before an open it asks for read-only access, and after the open it
    // tells whether writes are refused. Formats that cannot write set it themselves.
    int read_only;
    int removable;
    int locked;
    int encrypted;
    int sg;
    int extendable;
    // Runs when a medium is opened and again when it is ejected, with change_opaque as its
    // argument.
    void (*change_cb)(void *opaque);
    void *change_opaque;
    // Null while nothing is open; reads then fail with -BDRV_ENOMEDIUM.
    BlockDriver *drv;
    void *opaque;
    int boot_sector_enabled;
    uint8_t boot_sector_data[512];
    char filename[1024];
    char backing_file[1024];
    int is_temporary;
    int media_changed;
    // Null without a backing file. Two overlays may share one base: the second gets it read-only,
    // so bdrv_commit on that overlay fails.
    BlockDriverState *backing_hd;
    void *sync_aiocb;
    // A write of two sectors adds 1024 to wr_bytes but 1 to wr_ops.
    uint64_t rd_bytes, wr_bytes, rd_ops, wr_ops;
    int cyls, heads, secs;
    int translation;
    int type;
    // Holds 31 characters and the terminator; longer names are cut. A drive with an empty name is
    // neither listed nor found.
    char device_name[32];
    BlockDriverState *next;
    int format_probed;  // opened raw because no format claimed the image
    int tray_open;  // a removable drive's tray, open with its medium in it
};

// The head of every request record. A record knows how it is cancelled:
// a driver's own requests and the emulated ones of the same drive (a flush
// over a driver without one) come from different pools.
struct BlockDriverAIOCB {
    BlockDriverState *bs;
    BlockDriverCompletionFunc *cb;
    void *opaque;
    BlockDriverAIOCB *next;
    void (*cancel)(BlockDriverAIOCB *acb);
};

extern BlockDriverState *bdrv_first;
extern BlockDriver *first_drv;

extern BlockDriver bdrv_raw;
extern BlockDriver bdrv_host_device;

// Registry.
void bdrv_init(void);
void bdrv_register(BlockDriver *bdrv);
// Needs the whole name: "ra" does not find "raw" but gives null.
BlockDriver *bdrv_find_format(const char *format_name);
void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque);

// Drive objects.
BlockDriverState *bdrv_new(const char *device_name);
void bdrv_delete(BlockDriverState *bs);
BlockDriverState *bdrv_find(const char *name);
void bdrv_iterate(void (*it)(void *opaque, const char *name), void *opaque);
const char *bdrv_get_device_name(BlockDriverState *bs);
// A null drv asks for probing, which also turns on the refusal of writes that would change the
// format. The result is -BDRV_EBUSY when the image already has a writer and write access is
// wanted.
int bdrv_open2(BlockDriverState *bs, const char *filename, int flags, BlockDriver *drv);
int bdrv_open(BlockDriverState *bs, const char *filename, int flags);
// Makes the drive itself and stores it in *pbs; the caller then has to delete it.
int bdrv_file_open(BlockDriverState **pbs, const char *filename, int flags);
void bdrv_close(BlockDriverState *bs);
int bdrv_create(BlockDriver *drv, const char *filename, int64_t size_in_sectors,
                const char *backing_file, int flags);

// Synchronous transfer.
int bdrv_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
int bdrv_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
// Returns count1 on success. A range that runs past the end is refused whole with -BDRV_ERANGE,
// not shortened.
int bdrv_pread(BlockDriverState *bs, int64_t offset, void *buf1, int count1);
int bdrv_pwrite(BlockDriverState *bs, int64_t offset, const void *buf1, int count1);
int bdrv_truncate(BlockDriverState *bs, int64_t offset);
// In bytes, or a negative error, so the sign must be tested before the value is used as a size.
int64_t bdrv_getlength(BlockDriverState *bs);
void bdrv_get_geometry(BlockDriverState *bs, uint64_t *nb_sectors_ptr);
int bdrv_flush(BlockDriverState *bs);
int bdrv_write_compressed(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                          int nb_sectors);
int bdrv_commit(BlockDriverState *bs);

// Hints and state.
void bdrv_set_geometry_hint(BlockDriverState *bs, int cyls, int heads, int secs);
void bdrv_get_geometry_hint(BlockDriverState *bs, int *pcyls, int *pheads, int *psecs);
void bdrv_set_type_hint(BlockDriverState *bs, int type);
int bdrv_get_type_hint(BlockDriverState *bs);
void bdrv_set_translation_hint(BlockDriverState *bs, int translation);
int bdrv_get_translation_hint(BlockDriverState *bs);
int bdrv_is_removable(BlockDriverState *bs);
int bdrv_is_read_only(BlockDriverState *bs);
int bdrv_is_locked(BlockDriverState *bs);
int bdrv_is_sg(BlockDriverState *bs);
void bdrv_set_read_only(BlockDriverState *bs);
void bdrv_set_change_cb(BlockDriverState *bs, void (*change_cb)(void *opaque), void *opaque);
void bdrv_set_boot_sector(BlockDriverState *bs, const uint8_t *data, int size);
void bdrv_get_format(BlockDriverState *bs, char *buf, int buf_size);
void bdrv_get_backing_filename(BlockDriverState *bs, char *filename, int filename_size);

// Removable media.
int bdrv_is_inserted(BlockDriverState *bs);
// Reading the flag clears it: after an open the first call gives 1 and the next gives 0.
int bdrv_media_changed(BlockDriverState *bs);
// A nonzero flag takes the medium out; 0 leaves an inserted medium in place.
void bdrv_eject(BlockDriverState *bs, int eject_flag);
void bdrv_set_locked(BlockDriverState *bs, int locked);
int bdrv_ioctl(BlockDriverState *bs, unsigned long req, void *buf);

// Encryption.
int bdrv_is_encrypted(BlockDriverState *bs);
int bdrv_set_key(BlockDriverState *bs, const char *key);

// Snapshots.
int bdrv_snapshot_create(BlockDriverState *bs, GORFSnapshotInfo *sn_info);
int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id);
int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id);
int bdrv_snapshot_list(BlockDriverState *bs, GORFSnapshotInfo **psn_info);
int bdrv_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);

// Monitor listings.
void bdrv_info(void);
void bdrv_info_stats(void);
char *bdrv_snapshot_dump(char *buf, int buf_size, GORFSnapshotInfo *sn);
char *get_human_readable_size(char *buf, int buf_size, int64_t size);

// Helpers for the formats.
int path_is_absolute(const char *path);
void path_combine(char *dest, int dest_size, const char *base_path, const char *filename);
void get_tmp_filename(char *filename, int size);

// The format of an image by its first bytes (raw when no format claims
// them), for opens that name none.
BlockDriver *bdrv_probe_format(const char *filename);
// A write that would make a probed raw image look like another format; such
// writes are refused.
bool bdrv_write_changes_format(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                               int nb_sectors);

// A sector request that lies outside the medium (the range check).
bool bdrv_bad_request(BlockDriverState *bs, int64_t sector_num, int nb_sectors);

// Asynchronous requests.
BlockDriverAIOCB *bdrv_aio_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque);
// Returns null when the request is refused at once, as for a write that would change a probed raw
// image's format.
BlockDriverAIOCB *bdrv_aio_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque);
void bdrv_aio_cancel(BlockDriverAIOCB *acb);
BlockDriverAIOCB *bdrv_aio_flush(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                 void *opaque);
void *gorf_aio_get(BlockDriverState *bs, BlockDriverCompletionFunc *cb, void *opaque);
void gorf_aio_release(void *p);

// Hooks of the main loop.
void gorf_aio_init(void);
void gorf_aio_poll(void);
void gorf_aio_flush(void);
void gorf_aio_wait_start(void);
void gorf_aio_wait(void);
void gorf_aio_wait_end(void);

int gorf_ftruncate64(int fd, int64_t length);
