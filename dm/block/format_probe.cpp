// The format of an image opened without one: each driver scores the image's
// first bytes. An image found raw that way stays raw: a guest may not write
// a first sector that another format would claim, or the next open would
// read the guest's bytes as the host's image tables (and its backing file
// name as a host file to open).
#include <string.h>

#include "dm/block/block.h"

// The best score of the registered formats other than raw for the bytes;
// the driver, or raw when none claims them.
static BlockDriver *best_format(const uint8_t *buf, int len, const char *filename)
{
    BlockDriver *best = &bdrv_raw;
    int best_score = 0;
    for (BlockDriver *drv = first_drv; drv; drv = drv->next) {
        if (!drv->bdrv_probe)
            continue;
        int score = drv->bdrv_probe(buf, len, filename);
        if (score > best_score) {
            best_score = score;
            best = drv;
        }
    }
    return best;
}

BlockDriver *bdrv_probe_format(const char *filename)
{
    BlockDriverState *file;
    // Extendable: a small image's last bytes lie past its whole sectors.
    if (bdrv_file_open(&file, filename, BDRV_OPEN_EXTENDABLE) < 0)
        return &bdrv_raw;  // its open says why
    uint8_t buf[2048];
    int64_t length = bdrv_getlength(file);
    int len = length < (int64_t)sizeof(buf) ? (int)length : (int)sizeof(buf);
    if (len > 0 && bdrv_pread(file, 0, buf, len) != len)
        len = 0;
    bdrv_delete(file);
    return len > 0 ? best_format(buf, len, filename) : &bdrv_raw;
}

bool bdrv_write_changes_format(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                               int nb_sectors)
{
    return bs->format_probed && sector_num == 0 && nb_sectors > 0 &&
           best_format(buf, 512, bs->filename) != &bdrv_raw;
}
