// The floppy disk controller: register block at 0x3F1-0x3F5 and 0x3F7,
// command, result and data phases through the FIFO, sector transfers by
// ISA DMA or programmed I/O, and the geometry of each diskette chosen from
// the format table by the image size.
#include "dm/hw/storage/fdc.h"

#include "dm/block/block.h"
#include "dm/hw/pc/dma.h"
#include "dm/ioport.h"
#include "dm/osdep.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

// The ## before __VA_ARGS__ drops the preceding comma when a call passes no arguments. The macro
// only prints; the caller still has to end or refuse the command itself.
#define FLOPPY_ERROR(fmt, ...) printf("FLOPPY ERROR: %s: " fmt, __func__, ##__VA_ARGS__)

// Both the unit of disk access and the size of the FIFO buffer, so the modulo by this length keeps
// FIFO indexes in range.
constexpr int FD_SECTOR_LEN = 512;

// The order matters: the scan directions come last, so the transfer code recognises them with one
// test, direction >= FD_DIR_SCANE.
enum { FD_DIR_WRITE = 0, FD_DIR_READ = 1, FD_DIR_SCANE = 2, FD_DIR_SCANL = 3, FD_DIR_SCANH = 4 };
// Bits of data_state. They describe the command in progress, and fdctrl_reset clears them all.
enum { FD_STATE_MULTI = 0x01, FD_STATE_FORMAT = 0x02, FD_STATE_SEEK = 0x04 };
// Register bits grouped by register, so equal values in different groups are unrelated.
// FD_SR0_RDYCHG sets both top bits, the same as FD_SR0_ABNTERM and FD_SR0_INVCMD together.
enum {
    FD_DOR_SELMASK = 0x01, FD_DOR_nRESET = 0x04, FD_DOR_DMAEN = 0x08,
    FD_DOR_MOTEN0 = 0x10, FD_DOR_MOTEN1 = 0x20,
    FD_TDR_BOOTSEL = 0x04,
    FD_DSR_PWRDOWN = 0x40, FD_DSR_SWRESET = 0x80,
    FD_MSR_CMDBUSY = 0x10, FD_MSR_NONDMA = 0x20, FD_MSR_DIO = 0x40, FD_MSR_RQM = 0x80,
    FD_SRA_nDRV2 = 0x40, FD_SRA_INTPEND = 0x80,
    FD_SRB_MTR0 = 0x01, FD_SRB_MTR1 = 0x02, FD_SRB_DR0 = 0x20,
    FD_DIR_DSKCHG = 0x80,
    FD_SR0_SEEK = 0x20, FD_SR0_ABNTERM = 0x40, FD_SR0_INVCMD = 0x80, FD_SR0_RDYCHG = 0xC0,
    FD_SR1_EC = 0x80,
    FD_SR2_SNS = 0x04, FD_SR2_SEH = 0x08,
};

// One diskette layout. max_track is a count of tracks, while max_head is the highest head number,
// so the number of sides is max_head + 1.
struct fd_format_t {
    fdrive_type_t drive;
    fdisk_type_t disk;
    uint8_t last_sect;
    uint8_t max_track;
    uint8_t max_head;
};

// Each macro fills the first two fields of a row, drive type and disk type.
#define F144 FDRIVE_DRV_144, FDRIVE_DISK_144
#define F288 FDRIVE_DRV_288, FDRIVE_DISK_288
#define F720 FDRIVE_DRV_144, FDRIVE_DISK_720
#define F120 FDRIVE_DRV_120, FDRIVE_DISK_288
// Searched from the top by fd_revalidate, where the first fitting row wins, so row order decides
// between layouts of equal size. 80 tracks, 2 sides and 18 sectors give 2880 sectors in both an
// F144 and an F120 row; a drive with no type yet gets the F144 one. The FDRIVE_DRV_NONE row ends
// the search and must stay last.
static const fd_format_t fd_formats[] = {
    {F144, 18, 80, 1}, {F144, 20, 80, 1}, {F144, 21, 80, 1}, {F144, 21, 82, 1},
    {F144, 21, 83, 1}, {F144, 22, 80, 1}, {F144, 23, 80, 1}, {F144, 24, 80, 1},
    {F288, 36, 80, 1}, {F288, 39, 80, 1}, {F288, 40, 80, 1}, {F288, 44, 80, 1},
    {F288, 48, 80, 1},
    {F720, 9, 80, 1}, {F720, 10, 80, 1}, {F720, 10, 82, 1}, {F720, 10, 83, 1},
    {F720, 13, 80, 1}, {F720, 14, 80, 1},
    {F120, 15, 80, 1}, {F120, 18, 80, 1}, {F120, 18, 82, 1}, {F120, 18, 83, 1},
    {F120, 20, 80, 1}, {F120, 9, 80, 1}, {F120, 11, 80, 1}, {F120, 9, 40, 1},
    {F120, 9, 40, 0}, {F120, 10, 41, 1}, {F120, 10, 42, 1}, {F120, 8, 40, 1},
    {F120, 8, 40, 0},
    {F720, 9, 80, 0},
    {FDRIVE_DRV_NONE, FDRIVE_DISK_NONE, 255, 255, 0},
};

// ---- drives ----

static int fd_sector(fdrive_t *drv)
{
    // Sectors count from 1 on the diskette but from 0 in the image, hence the - 1. With 18 sectors
    // per track, track 1, head 0, sector 1 gives (1 * 2 + 0) * 18 + 1 - 1 = 36.
    return (drv->track * 2 + drv->head) * drv->last_sect + drv->sect - 1;
}

// Returns 0 when the track stays the same, 1 when it changes, 2 for a track or head the diskette
// lacks and 3 for a sector beyond the track's end. On 2 and 3 the drive's position is left as it
// was.
static int fd_seek(fdrive_t *drv, uint8_t head, uint8_t track, uint8_t sect)
{
    if (track > drv->max_track || (head != 0 && !(drv->flags & FDISK_DBL_SIDES)))
        return 2;
    if (sect > drv->last_sect)
        return 3;
    // Has to be worked out before the new track is stored. A change of head or sector alone
    // doesn't count as movement.
    int moved = drv->track != track;
    drv->head = head;
    drv->track = track;
    drv->sect = sect;
    return moved;
}

// Puts the position at the first sector; sectors start at 1, so sect must not be 0 here.
static void fd_recalibrate(fdrive_t *drv)
{
    drv->head = 0;
    drv->track = 0;
    drv->sect = 1;
}

// Refreshes write protection and geometry from the medium. It runs at creation and whenever
// fdctrl_media_changed sees a new diskette, and leaves head, track and sector alone.
static void fd_revalidate(fdrive_t *drv)
{
    // With no medium the limits become 0, so fd_seek refuses any track above 0 and any sector
    // above 0.
    if (!drv->bs || !bdrv_is_inserted(drv->bs)) {
        drv->flags &= ~FDISK_DBL_SIDES;
        drv->last_sect = 0;
        drv->max_track = 0;
        return;
    }
    drv->ro = uint8_t(bdrv_is_read_only(drv->bs));
    int heads, tracks, sectors;
    bdrv_get_geometry_hint(drv->bs, &tracks, &heads, &sectors);
    if (!(heads && tracks && sectors)) {
        // The hint slots hold cylinders, heads, sectors; taken as heads,
        // tracks, sectors below only when all are set.
        uint64_t n;
        // Without a complete hint the layout is found from the total sector count n alone.
        bdrv_get_geometry(drv->bs, &n);
        int first = -1, match = -1;
        int i = 0;
        for (; fd_formats[i].drive != FDRIVE_DRV_NONE; i++) {
            const fd_format_t &f = fd_formats[i];
            // A drive that already has a type is matched against rows of that type only; an
            // untyped drive may take any row.
            if (drv->drive != FDRIVE_DRV_NONE && drv->drive != f.drive)
                continue;
            if (first < 0)
                first = i;
            // An image of 1474560 bytes has 2880 sectors, which equals 80 * (1 + 1) * 18 and so
            // picks the first row for an untyped drive.
            if (uint64_t(f.max_track) * (f.max_head + 1) * f.last_sect == n) {
                match = i;
                break;
            }
        }
        // With no exact size, the first row for the drive's type is used. Row 1 is left for a type
        // that has no row at all.
        const fd_format_t &f = fd_formats[match >= 0 ? match : first >= 0 ? first : 1];
        heads = f.max_head + 1;
        tracks = f.max_track;
        sectors = f.last_sect;
        // The type sticks to the drive, so later diskettes in it are matched within this type.
        drv->drive = f.drive;
    } else {
        int h = tracks;  // cylinders slot: heads
        tracks = heads;  // heads slot: tracks
        heads = h;
    }
    if (heads == 1)
        drv->flags &= ~FDISK_DBL_SIDES;
    else
        drv->flags |= FDISK_DBL_SIDES;
    drv->max_track = uint8_t(tracks);
    drv->last_sect = uint8_t(sectors);
}

// ---- controller state ----

static fdrive_t *get_cur_drv(fdctrl_t *s)
{
    // FD_TDR_BOOTSEL swaps the two drives. cur_drv keeps the number the guest chose, and the swap
    // is applied at each lookup, so code should come through here instead of indexing drives with
    // cur_drv.
    int n = s->cur_drv;
    if (s->tdr & FD_TDR_BOOTSEL)
        n ^= 1;
    return &s->drives[n];
}

// FD_SRA_INTPEND mirrors the level of the interrupt line, so the line is driven only when it
// really changes.
static void fdctrl_reset_irq(fdctrl_t *s)
{
    if (!(s->sra & FD_SRA_INTPEND))
        return;
    gorf_set_irq(s->irq, 0);
    s->sra &= ~FD_SRA_INTPEND;
}

static void fdctrl_raise_irq(fdctrl_t *s, uint8_t status0)
{
    // With sun4m set, an interrupt asked for while a command is busy becomes a ready-to-read state
    // in msr instead: the line is not raised and status0 is not stored.
    if (s->sun4m && (s->msr & FD_MSR_CMDBUSY)) {
        s->msr &= ~FD_MSR_CMDBUSY;
        s->msr |= FD_MSR_RQM | FD_MSR_DIO;
        return;
    }
    if (!(s->sra & FD_SRA_INTPEND)) {
        gorf_set_irq(s->irq, 1);
        s->sra |= FD_SRA_INTPEND;
    }
    // Stored even if the interrupt was already pending, so the latest cause replaces the earlier
    // one.
    s->status0 = status0;
}

// Returns to the command phase. Only the position and flags change: the bytes in fifo survive, and
// handlers rely on that when they read parameters after this call. data_len may stay stale because
// the first byte of the next command sets it.
static void fdctrl_reset_fifo(fdctrl_t *s)
{
    s->data_dir = FD_DIR_WRITE;
    s->data_pos = 0;
    s->msr &= ~(FD_MSR_CMDBUSY | FD_MSR_DIO);
}

// Starts the result phase with len bytes the caller has already put in fifo. fdctrl_read_data
// hands them out and goes back to the command phase after the last one.
static void fdctrl_set_fifo(fdctrl_t *s, int len, bool irq)
{
    s->data_dir = FD_DIR_READ;
    s->data_len = uint32_t(len);
    s->data_pos = 0;
    s->msr |= FD_MSR_CMDBUSY | FD_MSR_RQM | FD_MSR_DIO;
    if (irq)
        fdctrl_raise_irq(s, 0x00);
}

// Shared by the power-on, system and guest-requested resets; irq tells whether the guest is to be
// interrupted afterwards. The diskette geometry is kept.
static void fdctrl_reset(fdctrl_t *s, bool irq)
{
    // Must come before sra is overwritten, because it looks at FD_SRA_INTPEND there to decide
    // whether the line needs lowering.
    fdctrl_reset_irq(s);
    s->srb = 0xC0;
    // FD_SRA_nDRV2 is active low: set means there is no second drive.
    s->sra = s->drives[1].bs ? 0 : FD_SRA_nDRV2;
    s->cur_drv = 0;
    s->msr = FD_MSR_RQM;
    s->data_pos = 0;
    s->data_len = 0;
    // 0x0C is FD_DOR_nRESET with FD_DOR_DMAEN; without a DMA channel only FD_DOR_nRESET is set, so
    // transfers go through programmed I/O.
    s->dor = s->dma_chann != -1 ? 0x0C : 0x04;
    s->data_state = 0;
    s->data_dir = FD_DIR_WRITE;
    for (fdrive_t &d : s->drives)
        fd_recalibrate(&d);
    fdctrl_reset_fifo(s);
    if (irq)
        fdctrl_raise_irq(s, FD_SR0_RDYCHG);
}

// Ends a command by overwriting the start of fifo with the seven result bytes and entering the
// result phase with an interrupt. A caller that wants other values in the result has to store them
// after this call.
static void fdctrl_stop_transfer(fdctrl_t *s, uint8_t status0, uint8_t status1, uint8_t status2)
{
    fdrive_t *cur = get_cur_drv(s);
    // Status, head in bit 2 and drive number in bit 0: FD_SR0_SEEK with head 1 on drive 0 gives
    // 0x20 | 0x04 = 0x24.
    s->fifo[0] = uint8_t(status0 | (cur->head << 2) | s->cur_drv);
    s->fifo[1] = status1;
    s->fifo[2] = status2;
    s->fifo[3] = cur->track;
    s->fifo[4] = cur->head;
    s->fifo[5] = cur->sect;
    // The sector size code, where 128 << 2 is 512 bytes.
    s->fifo[6] = 2;
    s->data_dir = FD_DIR_READ;
    // The request is dropped only for a DMA transfer, so this test has to precede the clearing of
    // FD_MSR_NONDMA. That bit must then go, since fdctrl_read_data would otherwise treat the
    // result bytes as sector data.
    if (!(s->msr & FD_MSR_NONDMA))
        DMA_release_DREQ(s->dma_chann);
    s->msr &= ~FD_MSR_NONDMA;
    s->msr |= FD_MSR_RQM | FD_MSR_DIO;
    fdctrl_set_fifo(s, 7, true);
}

// Moves to the next sector; 0 when the command has no more to move.
static int fdctrl_seek_to_next_sect(fdctrl_t *s, fdrive_t *cur)
{
    // The track ends at the diskette's last sector or at the command's eot, whichever is met
    // first.
    if (cur->sect < cur->last_sect && cur->sect != s->eot) {
        cur->sect++;
        return 1;
    }
    cur->sect = 1;
    // Without the multi-track bit the command stops at the end of one side, leaving the position
    // at sector 1 of the next track.
    if (!(s->data_state & FD_STATE_MULTI)) {
        cur->track++;
        return 0;
    }
    // With multi-track on a two-sided diskette, head 0 continues on head 1 and head 1 on head 0 of
    // the next track. This path keeps returning 1, so the command's length has to end the
    // transfer.
    if (cur->head == 0 && (cur->flags & FDISK_DBL_SIDES)) {
        cur->head = 1;
        return 1;
    }
    cur->head = 0;
    cur->track++;
    return (cur->flags & FDISK_DBL_SIDES) ? 1 : 0;
}

// Fills fifo with the sector at the drive's current position. A failed read yields zeros, so bytes
// of an earlier sector can't reach the guest.
static void fdctrl_read_sector(fdctrl_t *s, fdrive_t *cur)
{
    if (bdrv_read(cur->bs, fd_sector(cur), s->fifo, 1) < 0)
        memset(s->fifo, 0, FD_SECTOR_LEN);
}

// ---- transfers ----

static void fdctrl_start_transfer(fdctrl_t *s, int direction)
{
    // The drive must be selected before get_cur_drv is called. The parameters used from fifo are
    // drive in 1, track in 2, head in 3, sector in 4, size code in 5, last sector in 6 and byte
    // count in 8.
    s->cur_drv = s->fifo[1] & FD_DOR_SELMASK;
    fdrive_t *cur = get_cur_drv(s);
    uint8_t track = s->fifo[2], head = s->fifo[3], sect = s->fifo[4];
    switch (fd_seek(cur, head, track, sect)) {
    case 2:
        fdctrl_stop_transfer(s, FD_SR0_ABNTERM, 0x00, 0x00);
        // The result reports the address the command asked for. fdctrl_stop_transfer filled in the
        // drive's unchanged position, so these three stores must follow it.
        s->fifo[3] = track;
        s->fifo[4] = head;
        s->fifo[5] = sect;
        return;
    case 3:
        fdctrl_stop_transfer(s, FD_SR0_ABNTERM, FD_SR1_EC, 0x00);
        s->fifo[3] = track;
        s->fifo[4] = head;
        s->fifo[5] = sect;
        return;
    case 1:
        // Remembered so that a DMA transfer can report FD_SR0_SEEK when it completes.
        s->data_state |= FD_STATE_SEEK;
        break;
    default:
        s->data_state &= ~FD_STATE_SEEK;
    }
    s->data_dir = uint8_t(direction);
    s->data_pos = 0;
    s->msr |= FD_MSR_CMDBUSY;
    if (s->fifo[0] & 0x80)
        s->data_state |= FD_STATE_MULTI;
    else
        s->data_state &= ~FD_STATE_MULTI;
    // Size code 0 means the length is given directly in bytes by the last parameter.
    if (s->fifo[5] == 0) {
        s->data_len = s->fifo[8];
    } else {
        // Sectors 1 to 18 with size code 2 give 18 * 512 = 9216 bytes. The multi-track bit adds
        // another 18 sectors, 18432 bytes in all. A last sector far enough below the first would
        // make the count negative, so it is held at 0.
        uint32_t size = s->fifo[5] > 7 ? 16384 : 128u << s->fifo[5];
        int tmp = s->fifo[6] - sect + 1;
        if (s->fifo[0] & 0x80)
            tmp += s->fifo[6];
        s->data_len = uint32_t(tmp > 0 ? tmp : 0) * size;
    }
    s->eot = s->fifo[6];
    if (s->dor & FD_DOR_DMAEN) {
        // Bits 2 and 3 of the 8237 mode are the transfer type seen from memory: 1 writes memory
        // and so suits a disk read, 2 reads memory and suits a disk write, 0 is verify and is
        // accepted for scans.
        int dma_mode = (DMA_get_channel_mode(s->dma_chann) >> 2) & 3;
        bool fits = (direction >= FD_DIR_SCANE && dma_mode == 0) ||
                    (direction == FD_DIR_WRITE && dma_mode == 2) ||
                    (direction == FD_DIR_READ && dma_mode == 1);
        if (fits) {
            // RQM is cleared before the request is raised, because fdctrl_transfer_handler takes a
            // set RQM to mean that no transfer is running.
            s->msr &= ~FD_MSR_RQM;
            DMA_hold_DREQ(s->dma_chann);
            DMA_schedule(s->dma_chann);
            return;
        }
        FLOPPY_ERROR("dma_mode=%d direction=%d\n", dma_mode, direction);
    }
    // Reached with DMA off or with a channel mode that doesn't fit the direction. The guest now
    // moves each byte through the data register, and RQM is still set from the command phase.
    s->msr |= FD_MSR_NONDMA;
    if (direction != FD_DIR_WRITE)
        s->msr |= FD_MSR_DIO;
    fdctrl_raise_irq(s, 0x00);
}

// Called by the DMA code to move the data of the running command; returns the position reached.
// data_pos is the offset in guest memory as well as in the transfer. Once past the RQM test, each
// path ends the command through fdctrl_stop_transfer, which sets RQM again, so a further call
// returns 0.
static int fdctrl_transfer_handler(void *opaque, int nchan, int dma_pos, int dma_len)
{
    fdctrl_t *s = static_cast<fdctrl_t *>(opaque);
    if (s->msr & FD_MSR_RQM)
        return 0;
    fdrive_t *cur = get_cur_drv(s);
    // A scan starts out as not satisfied; a hit below replaces this.
    uint8_t status2 = s->data_dir >= FD_DIR_SCANE ? FD_SR2_SNS : 0;
    // The channel may be programmed for more than the command covers, so the smaller length
    // counts.
    if (uint32_t(dma_len) > s->data_len)
        dma_len = int(s->data_len);
    if (!cur->bs) {
        fdctrl_stop_transfer(s, s->data_dir == FD_DIR_WRITE ? FD_SR0_ABNTERM | FD_SR0_SEEK
                                                            : FD_SR0_ABNTERM, 0x00, 0x00);
        return 0;
    }
    int rel_pos = int(s->data_pos % FD_SECTOR_LEN);
    for (uint32_t start_pos = s->data_pos; s->data_pos < uint32_t(dma_len);) {
        // Each pass stays within one sector, as fifo holds just one. For 700 bytes from position 0
        // the passes are 512 and 188.
        int len = dma_len - int(s->data_pos);
        if (len + rel_pos > FD_SECTOR_LEN)
            len = FD_SECTOR_LEN - rel_pos;
        // Reads and scans need the sector's contents. A write needs them only if it covers part of
        // the sector: in the 188-byte pass the other 324 bytes must go back to the disk unchanged.
        // A whole-sector write skips the read.
        if (s->data_dir != FD_DIR_WRITE || len < FD_SECTOR_LEN || rel_pos != 0)
            fdctrl_read_sector(s, cur);
        bool stop = false;
        switch (s->data_dir) {
        case FD_DIR_READ:
            DMA_write_memory(nchan, s->fifo + rel_pos, int(s->data_pos), len);
            break;
        case FD_DIR_WRITE:
            DMA_read_memory(nchan, s->fifo + rel_pos, int(s->data_pos), len);
            if (bdrv_write(cur->bs, fd_sector(cur), s->fifo, 1) < 0) {
                FLOPPY_ERROR("writing sector %d\n", fd_sector(cur));
                fdctrl_stop_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
                return len;
            }
            break;
        default: {
            uint8_t tmpbuf[FD_SECTOR_LEN];
            DMA_read_memory(nchan, tmpbuf, int(s->data_pos), len);
            int ret = memcmp(tmpbuf, s->fifo + rel_pos, size_t(len));
            if (ret == 0 || (s->data_dir == FD_DIR_SCANL && ret < 0) ||
                (s->data_dir == FD_DIR_SCANH && ret > 0)) {
                // A hit leaves the loop before data_pos advances, so the returned count excludes
                // the matching piece.
                status2 = FD_SR2_SEH;
                stop = true;
            }
        }
        }
        if (stop)
            break;
        s->data_pos += uint32_t(len);
        rel_pos = int(s->data_pos % FD_SECTOR_LEN);
        // The disk position moves on only after a complete sector; after a partial one the drive
        // stays on that sector.
        if (rel_pos == 0 && !fdctrl_seek_to_next_sect(s, cur))
            break;
        (void)start_pos;
    }
    // Kept in a local because fdctrl_stop_transfer resets data_pos for the result bytes.
    uint32_t moved = s->data_pos;
    uint8_t status0 = (s->data_state & FD_STATE_SEEK) ? FD_SR0_SEEK : 0;
    s->data_len -= moved < s->data_len ? moved : s->data_len;
    fdctrl_stop_transfer(s, status0, 0x00, status2);
    return int(moved);
}

// ---- FIFO ----

static uint32_t fdctrl_read_data(fdctrl_t *s)
{
    if (!(s->msr & FD_MSR_RQM) || !(s->msr & FD_MSR_DIO)) {
        FLOPPY_ERROR("controller not ready for reading\n");
        return 0;
    }
    fdrive_t *cur = get_cur_drv(s);
    uint32_t pos = s->data_pos;
    if (s->msr & FD_MSR_NONDMA) {
        pos %= FD_SECTOR_LEN;
        // A sector is loaded when its first byte is asked for. At data_pos 0 that is the sector
        // the command named; at 512, 1024 and so on the position first moves to the next one.
        if (pos == 0) {
            if (s->data_pos != 0 && !fdctrl_seek_to_next_sect(s, cur))
                return 0;
            if (cur->bs)
                fdctrl_read_sector(s, cur);
            else
                memset(s->fifo, 0, FD_SECTOR_LEN);
        }
    }
    uint32_t retval = s->fifo[pos % FD_SECTOR_LEN];
    if (++s->data_pos == s->data_len) {
        s->data_pos = 0;
        // The end of sector data leads to the result phase. The end of the result bytes leads back
        // to the command phase and drops the interrupt.
        if (s->msr & FD_MSR_NONDMA) {
            fdctrl_stop_transfer(s, FD_SR0_SEEK, 0x00, 0x00);
        } else {
            fdctrl_reset_fifo(s);
            fdctrl_reset_irq(s);
        }
    }
    return retval;
}

// A command byte belongs to a row when (byte & mask) == value, so bits outside the mask are
// options. parameters leaves out the command byte itself, and direction is passed to the handler
// unchanged.
struct fd_command {
    uint8_t value;
    uint8_t mask;
    const char *name;
    int parameters;
    void (*handler)(fdctrl_t *s, int direction);
    int direction;
};

static void fdctrl_handle_transfer(fdctrl_t *s, int direction)
{
    fdctrl_start_transfer(s, direction);
}

// Takes all the parameters, then ends with an abnormal-termination result and moves no data.
static void fdctrl_handle_deleted(fdctrl_t *s, int)
{
    printf("FLOPPY ERROR: %s: fdctrl_start_transfer_del() unimplemented\n",
           "fdctrl_start_transfer_del");
    fdctrl_stop_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
}

// Answers with the single invalid-command status byte and raises no interrupt, so the guest finds
// it by polling msr.
static void fdctrl_unimplemented(fdctrl_t *s, int)
{
    FLOPPY_ERROR("unimplemented command 0x%02x\n", s->fifo[0]);
    s->fifo[0] = FD_SR0_INVCMD;
    fdctrl_set_fifo(s, 1, false);
}

static void fdctrl_select_drive(fdctrl_t *s)
{
    s->cur_drv = s->fifo[1] & FD_DOR_SELMASK;
}

static void fdctrl_handle_seek(fdctrl_t *s, int)
{
    fdctrl_select_drive(s);
    fdrive_t *cur = get_cur_drv(s);
    // Clears CMDBUSY first, so fdctrl_raise_irq raises the line even with sun4m set. The target
    // track in fifo[2] is still there afterwards.
    fdctrl_reset_fifo(s);
    if (s->fifo[2] > cur->max_track) {
        fdctrl_raise_irq(s, FD_SR0_ABNTERM | FD_SR0_SEEK);
        return;
    }
    cur->track = s->fifo[2];
    fdctrl_raise_irq(s, FD_SR0_SEEK);
}

static void fdctrl_handle_recalibrate(fdctrl_t *s, int)
{
    fdctrl_select_drive(s);
    fd_recalibrate(get_cur_drv(s));
    fdctrl_reset_fifo(s);
    fdctrl_raise_irq(s, FD_SR0_SEEK);
}

// A nonzero out adds to the track number and zero subtracts; both ends are clamped. With max_track
// 80, track 78 plus 5 stops at 79, and track 3 minus 5 stops at 0.
static void fdctrl_handle_relative_seek(fdctrl_t *s, int out)
{
    fdctrl_select_drive(s);
    fdrive_t *cur = get_cur_drv(s);
    if (out) {
        if (cur->track + s->fifo[2] < cur->max_track)
            cur->track = uint8_t(cur->track + s->fifo[2]);
        else
            cur->track = uint8_t(cur->max_track - 1);
    } else {
        cur->track = s->fifo[2] > cur->track ? 0 : uint8_t(cur->track - s->fifo[2]);
    }
    fdctrl_reset_fifo(s);
    fdctrl_raise_irq(s, FD_SR0_SEEK);
}

// Reports the drive's present head and track and acknowledges the interrupt. The result phase
// starts without raising one, and the pending one is then lowered.
static void fdctrl_handle_sense_interrupt_status(fdctrl_t *s, int)
{
    fdrive_t *cur = get_cur_drv(s);
    s->fifo[0] = uint8_t(FD_SR0_SEEK | (cur->head << 2) | s->cur_drv);
    s->fifo[1] = cur->track;
    fdctrl_set_fifo(s, 2, false);
    fdctrl_reset_irq(s);
    s->status0 = FD_SR0_RDYCHG;
}

static void fdctrl_handle_sense_drive_status(fdctrl_t *s, int)
{
    fdctrl_select_drive(s);
    fdrive_t *cur = get_cur_drv(s);
    cur->head = (s->fifo[1] >> 2) & 1;
    // A write-protected drive 0 at track 0, head 0 gives 0x40 | 0x28 | 0x10 = 0x78. The head named
    // in the command stays selected on the drive.
    s->fifo[0] = uint8_t((cur->ro << 6) | 0x28 | (cur->track == 0 ? 0x10 : 0) | (cur->head << 2) |
                         s->cur_drv);
    fdctrl_set_fifo(s, 1, false);
}

static void fdctrl_handle_specify(fdctrl_t *s, int)
{
    s->timer0 = uint8_t(s->fifo[1] >> 4);
    s->timer1 = uint8_t(s->fifo[2] >> 1);
    // This bit means no DMA, so it is the inverse of FD_DOR_DMAEN. Parameters 0xDF and 0x02 give
    // timer0 13, timer1 1 and DMA on.
    if (s->fifo[2] & 1)
        s->dor &= ~FD_DOR_DMAEN;
    else
        s->dor |= FD_DOR_DMAEN;
    fdctrl_reset_fifo(s);
}

static void fdctrl_handle_configure(fdctrl_t *s, int)
{
    s->config = s->fifo[2];
    s->precomp_trk = s->fifo[3];
    fdctrl_reset_fifo(s);
}

static void fdctrl_handle_perpendicular(fdctrl_t *s, int)
{
    // The low bits take effect only when bit 7 is set; otherwise the old setting stays.
    if (s->fifo[1] & 0x80)
        get_cur_drv(s)->perpendicular = s->fifo[1] & 7;
    fdctrl_reset_fifo(s);
}

static void fdctrl_handle_powerdown(fdctrl_t *s, int)
{
    s->pwrd = s->fifo[1];
    s->fifo[0] = s->fifo[1];
    fdctrl_set_fifo(s, 1, true);
}

static void fdctrl_handle_option(fdctrl_t *s, int)
{
    fdctrl_reset_fifo(s);
}

static void fdctrl_handle_lock(fdctrl_t *s, int)
{
    // Bit 7 of the command byte is the new lock value, and the table's 0x7F mask sends both 0x14
    // and 0x94 here. The reply is 0x00 or 0x10.
    s->lock = (s->fifo[0] & 0x80) ? 1 : 0;
    s->fifo[0] = uint8_t(s->lock << 4);
    fdctrl_set_fifo(s, 1, s->lock);
}

static void fdctrl_handle_version(fdctrl_t *s, int)
{
    s->fifo[0] = s->version;
    fdctrl_set_fifo(s, 1, true);
}

static void fdctrl_handle_partid(fdctrl_t *s, int)
{
    s->fifo[0] = 0x41;
    fdctrl_set_fifo(s, 1, false);
}

static uint8_t drive_track(fdctrl_t *s, int n)
{
    // Applies the same drive swap as get_cur_drv, so n is the number the guest uses.
    return s->drives[(s->tdr & FD_TDR_BOOTSEL) ? n ^ 1 : n].track;
}

static void fdctrl_handle_dumpreg(fdctrl_t *s, int)
{
    fdrive_t *cur = get_cur_drv(s);
    // Gathered in a local array before being copied over fifo, where the ten bytes replace the
    // command.
    uint8_t r[10] = {drive_track(s, 0), drive_track(s, 1), 0, 0, s->timer0,
                     uint8_t((s->timer1 << 1) | ((s->dor & FD_DOR_DMAEN) ? 1 : 0)),
                     cur->last_sect, uint8_t((s->lock << 7) | (cur->perpendicular << 2)),
                     s->config, s->precomp_trk};
    memcpy(s->fifo, r, sizeof r);
    fdctrl_set_fifo(s, 10, false);
}

// The layout is a contract with fdctrl_handle_restore, which receives these bytes one place later
// because its fifo[0] holds the command: r[2] here is fifo[3] there, and r[12] is fifo[13].
static void fdctrl_handle_save(fdctrl_t *s, int)
{
    fdrive_t *cur = get_cur_drv(s);
    uint8_t r[15] = {0, 0, drive_track(s, 0), drive_track(s, 1), 0, 0, s->timer0, s->timer1,
                     cur->last_sect, uint8_t((cur->perpendicular << 2) | (s->lock << 7)),
                     s->config, s->precomp_trk, s->pwrd, 0, 0};
    memcpy(s->fifo, r, sizeof r);
    fdctrl_set_fifo(s, 15, true);
}

static void fdctrl_handle_restore(fdctrl_t *s, int)
{
    fdrive_t *cur = get_cur_drv(s);
    // Undoes the swap made by drive_track, so each saved track returns to the drive it came from.
    s->drives[(s->tdr & FD_TDR_BOOTSEL) ? 1 : 0].track = s->fifo[3];
    s->drives[(s->tdr & FD_TDR_BOOTSEL) ? 0 : 1].track = s->fifo[4];
    s->timer0 = s->fifo[7];
    s->timer1 = s->fifo[8];
    cur->last_sect = s->fifo[9];
    s->lock = s->fifo[10] >> 7;
    cur->perpendicular = (s->fifo[10] >> 2) & 0x0F;
    s->config = s->fifo[11];
    s->precomp_trk = s->fifo[12];
    s->pwrd = s->fifo[13];
    fdctrl_reset_fifo(s);
}

// Finishes READ ID after its delay by stepping to the next sector, as though the diskette had
// turned, and reporting that position.
static void fdctrl_result_timer(void *opaque)
{
    fdctrl_t *s = static_cast<fdctrl_t *>(opaque);
    fdrive_t *cur = get_cur_drv(s);
    // Skips the modulo by zero when there is no diskette. With 18 sectors, sector 5 becomes 6 and
    // 18 wraps to 1.
    if (cur->last_sect != 0)
        cur->sect = uint8_t(cur->sect % cur->last_sect + 1);
    fdctrl_stop_transfer(s, 0x00, 0x00, 0x00);
}

static void fdctrl_handle_readid(fdctrl_t *s, int)
{
    get_cur_drv(s)->head = (s->fifo[1] >> 2) & 1;
    // One fiftieth of a second on the virtual clock, 20 ms. The result phase starts only when
    // fdctrl_result_timer fires.
    gorf_mod_timer(s->result_timer, gorf_get_clock(vm_clock) + ticks_per_sec / 50);
}

static void fdctrl_handle_format_track(fdctrl_t *s, int)
{
    fdctrl_select_drive(s);
    fdrive_t *cur = get_cur_drv(s);
    s->data_state |= FD_STATE_FORMAT;
    if (s->fifo[0] & 0x80)
        s->data_state |= FD_STATE_MULTI;
    else
        s->data_state &= ~FD_STATE_MULTI;
    s->data_state &= ~FD_STATE_SEEK;
    // The size code works as in fdctrl_start_transfer: 2 gives 512, and anything above 7 is held
    // at 16384.
    cur->bps = uint16_t(s->fifo[2] > 7 ? 16384 : 128 << s->fifo[2]);
    cur->last_sect = s->fifo[3];
    s->data_state &= ~FD_STATE_FORMAT;
    fdctrl_stop_transfer(s, 0x00, 0x00, 0x00);
}

// Runs again for each byte after the fifth parameter. While the latest byte has bit 7 clear,
// data_len grows by one, so the next byte completes the command once more and fdctrl_write_data
// calls back here.
static void fdctrl_handle_drive_specification_command(fdctrl_t *s, int)
{
    // data_pos has already moved past the byte just stored: on the first call it is 6 and the last
    // byte is fifo[5].
    uint8_t last = s->fifo[(s->data_pos - 1) % FD_SECTOR_LEN];
    if (last & 0x80) {
        // Bit 6 of the terminating byte asks for a four-byte result; without it the command ends
        // silently.
        if (last & 0x40) {
            s->fifo[0] = s->fifo[1];
            s->fifo[2] = 0;
            s->fifo[3] = 0;
            fdctrl_set_fifo(s, 4, true);
        } else {
            fdctrl_reset_fifo(s);
        }
    } else if (s->data_len < FD_SECTOR_LEN) {
        // Waits for one more byte; the FIFO bounds how many.
        s->data_len++;
    } else {
        fdctrl_reset_fifo(s);
    }
}

// Order matters because an earlier row wins. RESTORE (0x4C) and SAVE (0x2C) also match the looser
// READ DELETED DATA mask and so must precede it. The last row has mask 0 and catches each byte no
// other row claims.
static const fd_command handlers[] = {
    {0x06, 0x1F, "READ", 8, fdctrl_handle_transfer, FD_DIR_READ},
    {0x05, 0x3F, "WRITE", 8, fdctrl_handle_transfer, FD_DIR_WRITE},
    {0x0F, 0xFF, "SEEK", 2, fdctrl_handle_seek, 0},
    {0x08, 0xFF, "SENSE INTERRUPT STATUS", 0, fdctrl_handle_sense_interrupt_status, 0},
    {0x07, 0xFF, "RECALIBRATE", 1, fdctrl_handle_recalibrate, 0},
    {0x0D, 0xBF, "FORMAT TRACK", 5, fdctrl_handle_format_track, 0},
    {0x02, 0xBF, "READ TRACK", 8, fdctrl_handle_transfer, FD_DIR_READ},
    {0x4C, 0xFF, "RESTORE", 17, fdctrl_handle_restore, 0},
    {0x2C, 0xFF, "SAVE", 0, fdctrl_handle_save, 0},
    {0x0C, 0x1F, "READ DELETED DATA", 8, fdctrl_handle_deleted, FD_DIR_READ},
    {0x11, 0x1F, "SCAN EQUAL", 8, fdctrl_handle_transfer, FD_DIR_SCANE},
    {0x16, 0x1F, "VERIFY", 8, fdctrl_unimplemented, 0},
    {0x19, 0x1F, "SCAN LOW OR EQUAL", 8, fdctrl_handle_transfer, FD_DIR_SCANL},
    {0x1D, 0x1F, "SCAN HIGH OR EQUAL", 8, fdctrl_handle_transfer, FD_DIR_SCANH},
    {0x09, 0x3F, "WRITE DELETED DATA", 8, fdctrl_handle_deleted, FD_DIR_WRITE},
    {0x0A, 0xBF, "READ ID", 1, fdctrl_handle_readid, 0},
    {0x03, 0xFF, "SPECIFY", 2, fdctrl_handle_specify, 0},
    {0x04, 0xFF, "SENSE DRIVE STATUS", 1, fdctrl_handle_sense_drive_status, 0},
    {0x12, 0xFF, "PERPENDICULAR MODE", 1, fdctrl_handle_perpendicular, 0},
    {0x13, 0xFF, "CONFIGURE", 3, fdctrl_handle_configure, 0},
    {0x17, 0xFF, "POWERDOWN MODE", 2, fdctrl_handle_powerdown, 0},
    {0x33, 0xFF, "OPTION", 1, fdctrl_handle_option, 0},
    {0x8E, 0xFF, "DRIVE SPECIFICATION COMMAND", 5, fdctrl_handle_drive_specification_command, 0},
    {0x8F, 0xFF, "RELATIVE SEEK OUT", 2, fdctrl_handle_relative_seek, 1},
    {0xCD, 0xFF, "FORMAT AND WRITE", 10, fdctrl_unimplemented, 0},
    {0xCF, 0xFF, "RELATIVE SEEK IN", 2, fdctrl_handle_relative_seek, 0},
    {0x14, 0x7F, "LOCK", 0, fdctrl_handle_lock, 0},
    {0x0E, 0xFF, "DUMPREG", 0, fdctrl_handle_dumpreg, 0},
    {0x10, 0xFF, "VERSION", 0, fdctrl_handle_version, 0},
    {0x18, 0xFF, "PART ID", 0, fdctrl_handle_partid, 0},
    {0x05, 0x1F, "WRITE (BeOS)", 8, fdctrl_handle_transfer, FD_DIR_WRITE},
    {0x00, 0x00, "unknown", 0, fdctrl_unimplemented, 0},
};
// Maps each command byte to its row in handlers. All controllers share it, and fdctrl_init_common
// fills it before any command can arrive.
static uint8_t command_to_handler[256];

// Takes sector data during a programmed-I/O write and otherwise collects a command with its
// parameters. Bytes are refused while RQM is clear or DIO says the guest should be reading.
static void fdctrl_write_data(fdctrl_t *s, uint32_t value)
{
    if (!(s->msr & FD_MSR_RQM) || (s->msr & FD_MSR_DIO)) {
        FLOPPY_ERROR("controller not ready for writing\n");
        return;
    }
    s->dsr &= ~FD_DSR_PWRDOWN;
    if (s->msr & FD_MSR_NONDMA) {
        fdrive_t *cur = get_cur_drv(s);
        uint32_t pos = s->data_pos++ % FD_SECTOR_LEN;
        s->fifo[pos] = uint8_t(value);
        // The sector goes to disk when its last byte arrives or when the transfer's data ends,
        // whichever comes first.
        if (pos == FD_SECTOR_LEN - 1 || s->data_pos == s->data_len) {
            if (!cur->bs || bdrv_write(cur->bs, fd_sector(cur), s->fifo, 1) < 0) {
                FLOPPY_ERROR("writing sector %d\n", fd_sector(cur));
                return;
            }
            // The last sector of the track ends the command like the end of
            // the data does; the guest would otherwise wait for ever.
            if (!fdctrl_seek_to_next_sect(s, cur)) {
                fdctrl_stop_transfer(s, FD_SR0_SEEK, 0x00, 0x00);
                return;
            }
        }
        if (s->data_pos == s->data_len)
            fdctrl_stop_transfer(s, FD_SR0_SEEK, 0x00, 0x00);
        return;
    }
    // The first byte fixes the length: READ has 8 parameters, so data_len is 9. A command without
    // parameters has length 1 and runs on this same write.
    if (s->data_pos == 0) {
        const fd_command &c = handlers[command_to_handler[value & 0xFF]];
        s->data_len = uint32_t(c.parameters + 1);
    }
    s->fifo[s->data_pos++ % FD_SECTOR_LEN] = uint8_t(value);
    if (s->data_pos == s->data_len) {
        // Looked up again from fifo[0], as value now holds the last parameter. The handler has to
        // leave the command phase state consistent, through a FIFO reset, a result or a transfer.
        const fd_command &c = handlers[command_to_handler[s->fifo[0]]];
        c.handler(s, c.direction);
    }
}

// ---- registers ----

static int fdctrl_media_changed(fdrive_t *drv)
{
    if (!drv->bs)
        return 0;
    if (!bdrv_is_inserted(drv->bs))
        return 1;
    int ret = bdrv_media_changed(drv->bs);
    if (ret > 0)
        fd_revalidate(drv);
    return ret > 0;
}

// The low three bits of the port select the register. Reading has side effects: status ends
// power-down and reset, data advances the FIFO, and the last register polls for media changes.
static uint32_t fdctrl_read(void *opaque, uint32_t reg)
{
    fdctrl_t *s = static_cast<fdctrl_t *>(opaque);
    switch (reg & 7) {
    case 0: return s->sra;
    case 1: return s->srb;
    case 2: return s->dor | s->cur_drv;
    case 3: return s->tdr;
    case 4:
        s->dsr &= ~FD_DSR_PWRDOWN;
        s->dor |= FD_DOR_nRESET;
        return s->msr;
    case 5: return fdctrl_read_data(s);
    case 6: return 0xFF;
    default:
        // Drive 1 isn't asked when drive 0 reports a change, so its own change remains to be seen
        // by a later read.
        if (fdctrl_media_changed(&s->drives[0]) || fdctrl_media_changed(&s->drives[1]))
            return FD_DIR_DSKCHG;
        return 0;
    }
}

static void fdctrl_write_dor(fdctrl_t *s, uint32_t value)
{
    s->srb &= ~(FD_SRB_MTR0 | FD_SRB_MTR1 | FD_SRB_DR0);
    if (value & FD_DOR_MOTEN0)
        s->srb |= FD_SRB_MTR0;
    if (value & FD_DOR_MOTEN1)
        s->srb |= FD_SRB_MTR1;
    if (value & 1)
        s->srb |= FD_SRB_DR0;
    // Only a 0 to 1 step of the active-low reset bit resets the controller, so the old dor must
    // still be in place here.
    if (!(s->dor & FD_DOR_nRESET) && (value & FD_DOR_nRESET)) {
        fdctrl_reset(s, true);
        s->dsr &= ~FD_DSR_PWRDOWN;
    }
    // Stored after the reset, which writes its own defaults to both dor and cur_drv.
    s->dor = uint8_t(value);
    s->cur_drv = value & FD_DOR_SELMASK;
}

static void fdctrl_write(void *opaque, uint32_t reg, uint32_t value)
{
    fdctrl_t *s = static_cast<fdctrl_t *>(opaque);
    // While the reset bit is low, only the DOR accepts writes, and that is how the guest leaves
    // reset.
    bool in_reset = !(s->dor & FD_DOR_nRESET);
    switch (reg & 7) {
    case 2:
        fdctrl_write_dor(s, value);
        break;
    case 3:
        if (!in_reset)
            s->tdr = value & FD_TDR_BOOTSEL;
        break;
    case 4:
        if (in_reset)
            break;
        if (value & (FD_DSR_SWRESET | FD_DSR_PWRDOWN))
            fdctrl_reset(s, true);
        // Stored after the optional reset, since the reset leaves dsr alone and the written value
        // should stand.
        s->dsr = uint8_t(value);
        break;
    case 5:
        if (!in_reset)
            fdctrl_write_data(s, value);
        break;
    }
}

// ---- saved state ----

static void fdc_save(GORFFile *f, void *opaque)
{
    fdctrl_t *s = static_cast<fdctrl_t *>(opaque);
    for (uint8_t v : {s->sra, s->srb, uint8_t(s->dor | s->cur_drv), s->tdr, s->dsr, s->msr,
                      s->status0, s->status1, s->status2})
        gorf_put_byte(f, v);
    gorf_put_buffer(f, s->fifo, FD_SECTOR_LEN);
    gorf_put_be32(f, s->data_pos);
    gorf_put_be32(f, s->data_len);
    for (uint8_t v : {s->data_state, s->data_dir, s->eot, s->timer0, s->timer1, s->precomp_trk,
                      s->config, s->lock, s->pwrd, uint8_t(2)})
        gorf_put_byte(f, v);
    for (fdrive_t &d : s->drives)
        for (uint8_t v : {d.head, d.track, d.sect})
            gorf_put_byte(f, v);
}

// Reads into locals up to the drive count, so a refused version or count leaves the controller's
// state untouched.
static int fdc_load(GORFFile *f, void *opaque, int version_id)
{
    fdctrl_t *s = static_cast<fdctrl_t *>(opaque);
    if (version_id != 2)
        return -22;
    uint8_t regs[9];
    for (uint8_t &v : regs)
        v = uint8_t(gorf_get_byte(f));
    uint8_t fifo[FD_SECTOR_LEN];
    gorf_get_buffer(f, fifo, FD_SECTOR_LEN);
    uint32_t data_pos = gorf_get_be32(f);
    uint32_t data_len = gorf_get_be32(f);
    uint8_t rest[10];
    for (uint8_t &v : rest)
        v = uint8_t(gorf_get_byte(f));
    // The count bounds the loop over drives, which has two entries.
    if (rest[9] > 2)
        return -22;
    s->sra = regs[0];
    s->srb = regs[1];
    // The saver merged the drive number into bit 0 of the DOR byte; here it is split out again.
    s->cur_drv = regs[2] & 1;
    s->dor = regs[2] & ~1;
    s->tdr = regs[3];
    s->dsr = regs[4];
    s->msr = regs[5];
    s->status0 = regs[6];
    s->status1 = regs[7];
    s->status2 = regs[8];
    memcpy(s->fifo, fifo, FD_SECTOR_LEN);
    s->data_pos = data_pos;
    s->data_len = data_len;
    uint8_t *fields[9] = {&s->data_state, &s->data_dir, &s->eot, &s->timer0, &s->timer1,
                          &s->precomp_trk, &s->config, &s->lock, &s->pwrd};
    for (int i = 0; i < 9; i++)
        *fields[i] = rest[i];
    for (int i = 0; i < rest[9]; i++) {
        s->drives[i].head = uint8_t(gorf_get_byte(f));
        s->drives[i].track = uint8_t(gorf_get_byte(f));
        s->drives[i].sect = uint8_t(gorf_get_byte(f));
    }
    return 0;
}

// ---- creation ----

static void fdctrl_external_reset(void *opaque)
{
    fdctrl_reset(static_cast<fdctrl_t *>(opaque), false);
}

static fdctrl_t *fdctrl_init_common(gorf_irq irq, int dma_chann, uint64_t io_base,
                                    BlockDriverState **fds)
{
    // Runs from the last row to the first so that earlier rows overwrite later ones. The catch-all
    // row fills the whole table first; byte 0x05 is then claimed by WRITE (BeOS) and finally by
    // WRITE.
    for (int i = int(sizeof(handlers) / sizeof(handlers[0])) - 1; i >= 0; i--)
        for (int j = 0; j < 256; j++)
            if ((j & handlers[i].mask) == handlers[i].value)
                command_to_handler[j] = uint8_t(i);
    fdctrl_t *s = static_cast<fdctrl_t *>(gorf_mallocz(sizeof(fdctrl_t)));
    if (!s)
        return nullptr;
    s->fifo = static_cast<uint8_t *>(gorf_memalign(512, FD_SECTOR_LEN));
    if (!s->fifo) {
        gorf_free(s);
        return nullptr;
    }
    s->result_timer = gorf_new_timer(vm_clock, fdctrl_result_timer, s);
    s->version = 0x90;
    s->irq = irq;
    s->dma_chann = dma_chann;
    s->config = 0x60;
    s->io_base = io_base;
    // A channel of -1 means the controller has no DMA.
    if (dma_chann != -1)
        DMA_register_channel(dma_chann, fdctrl_transfer_handler, s);
    for (int i = 0; i < 2; i++) {
        s->drives[i].bs = fds[i];
        s->drives[i].drive = FDRIVE_DRV_NONE;
        s->drives[i].perpendicular = 0;
        s->drives[i].last_sect = 0;
        s->drives[i].max_track = 0;
    }
    // Needs dma_chann and the drives' bs already set, because the reset derives the DMA enable bit
    // and the second-drive bit from them.
    fdctrl_reset(s, false);
    register_savevm("fdc", int(io_base), 2, fdc_save, fdc_load, s);
    gorf_register_reset(fdctrl_external_reset, s);
    for (fdrive_t &d : s->drives)
        fd_revalidate(&d);
    return s;
}

// Creates the controller for the PC's I/O ports. Returns null when the common part can't allocate
// its state.
fdctrl_t *fdctrl_init(gorf_irq irq, int dma_chann, int, uint32_t io_base, BlockDriverState **fds)
{
    fdctrl_t *s = fdctrl_init_common(irq, dma_chann, io_base, fds);
    if (!s)
        return nullptr;
    s->sun4m = 0;
    // Offsets 1 to 5 and 7 are claimed separately, which leaves offset 6 free; on a PC that port
    // belongs to the hard disk controller.
    register_ioport_read(int(io_base) + 1, 5, 1, fdctrl_read, s);
    register_ioport_read(int(io_base) + 7, 1, 1, fdctrl_read, s);
    register_ioport_write(int(io_base) + 1, 5, 1, fdctrl_write, s);
    register_ioport_write(int(io_base) + 7, 1, 1, fdctrl_write, s);
    return s;
}

// The mask keeps any drive number within the two entries. The type stays FDRIVE_DRV_NONE until
// fd_revalidate has picked a row from the format table for the drive.
int fdctrl_get_drive_type(fdctrl_t *fdctrl, int drive_num)
{
    return fdctrl->drives[drive_num & 1].drive;
}
