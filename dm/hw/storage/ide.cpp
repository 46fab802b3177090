// IDE drives: task-file registers, PIO data windows and the ATA command set.
// Sector addresses come from guest registers; the block layer refuses any
// that lie outside the medium, and the command is then aborted.
#include "dm/hw/storage/ide.h"

#include "dm/cutils.h"
#include "dm/ioport.h"
#include "dm/osdep.h"
#include "dm/savevm.h"
#include "dm/settings.h"
#include "dm/timers.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

// Emulates a channel of two ATA drives. Register writes reach both drives, and a write to the
// command register runs ide_exec_cmd on the selected one. A PIO command opens a window in
// io_buffer that the data port drains or fills; when it is used up, ide_data_move calls
// end_transfer_func, which handles the next block or closes the window. DMA commands go through
// ide_dma_start instead. Handlers set the status before they open a window, because opening it
// adds DRQ to that status.
static int drive_serial = 1;

// Stores the low byte first on any host, as the guest reads the identify block as little-endian
// words. Bits above 15 are dropped, which callers rely on to store a larger value in pieces.
void put_le16(uint16_t *p, unsigned int v)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

// ATA strings keep the first character of each pair in the high byte of the word, hence i ^ 1:
// "GF" is stored as F, G. A short source is padded with spaces, a long one is cut, and no
// terminator is written. len has to be even, or the last character lands one byte past the field.
void padstr(char *str, const char *src, int len)
{
    for (int i = 0; i < len; i++) {
        char v = *src ? *src++ : ' ';
        str[i ^ 1] = v;
    }
}

// Pads and cuts like padstr but keeps the characters in plain order.
void padstr8(uint8_t *buf, int buf_size, const char *src)
{
    for (int i = 0; i < buf_size; i++)
        buf[i] = *src ? uint8_t(*src++) : ' ';
}

// Fills words 10 to 19, 23 to 26 and 27 to 46 of the identify block at p. Drive serial 1 becomes
// GF00001 followed by spaces.
void ide_identify_strings(IDEState *s, uint16_t *p, const char *model)
{
    char serial[21];
    snprintf(serial, sizeof(serial), "GF%05d", s->drive_serial);
    padstr(reinterpret_cast<char *>(p + 10), serial, 20);
    padstr(reinterpret_cast<char *>(p + 23), "0.9.1", 8);
    padstr(reinterpret_cast<char *>(p + 27), model, 40);
}

// Builds the block on the first call and keeps a copy in identify_data, which later calls return.
// A transfer mode that ide_set_transfer_mode stores in that copy therefore shows up in the next
// IDENTIFY.
static void ide_identify(IDEState *s)
{
    if (s->identify_set) {
        memcpy(s->io_buffer, s->identify_data, sizeof(s->identify_data));
        return;
    }
    uint16_t *p = reinterpret_cast<uint16_t *>(s->io_buffer);
    memset(p, 0, 512);
    put_le16(p + 0, 0x0040);
    put_le16(p + 1, s->cylinders);
    put_le16(p + 3, s->heads);
    put_le16(p + 4, 512 * s->sectors);
    put_le16(p + 5, 512);
    put_le16(p + 6, s->sectors);
    put_le16(p + 20, 3);
    put_le16(p + 21, 512);
    put_le16(p + 22, 4);
    ide_identify_strings(s, p, "GORF HARDDISK");
    put_le16(p + 47, 0x8010);
    put_le16(p + 48, 1);
    put_le16(p + 49, 0x0B00);
    put_le16(p + 51, 0x200);
    put_le16(p + 52, 0x200);
    put_le16(p + 53, 7);
    put_le16(p + 54, s->cylinders);
    put_le16(p + 55, s->heads);
    put_le16(p + 56, s->sectors);
    // The capacity in CHS terms is stored low word first: 16383 * 16 * 63 = 16514064 is 0xFBFC10,
    // so word 57 gets 0xFC10 and word 58 gets 0x00FB.
    uint32_t chs = uint32_t(s->cylinders) * s->heads * s->sectors;
    put_le16(p + 57, chs);
    put_le16(p + 58, chs >> 16);
    if (s->mult_sectors)
        put_le16(p + 59, 0x100 | s->mult_sectors);
    put_le16(p + 60, uint32_t(s->nb_sectors));
    put_le16(p + 61, uint32_t(s->nb_sectors) >> 16);
    put_le16(p + 62, 0x07);
    put_le16(p + 63, 0x07);
    for (int w = 65; w <= 68; w++)
        put_le16(p + w, 120);
    put_le16(p + 80, 0xF0);
    put_le16(p + 81, 0x16);
    put_le16(p + 82, 0x4020);
    put_le16(p + 83, 0x7400);
    put_le16(p + 84, 0x4000);
    put_le16(p + 85, 0x4000 | (s->write_cache << 5));
    put_le16(p + 86, 0x7400);
    put_le16(p + 87, 0x4000);
    put_le16(p + 88, 0x203F);
    put_le16(p + 93, 0x6001);
    // The sector count for 48-bit addressing, lowest word first.
    for (int i = 0; i < 4; i++)
        put_le16(p + 100 + i, uint64_t(s->nb_sectors) >> (16 * i));
    memcpy(s->identify_data, p, sizeof(s->identify_data));
    s->identify_set = 1;
}

// Loads the register values by which a driver tells drive types apart: 0x14/0xEB in the cylinder
// registers for a packet device, 0/0 for a disk, 0xFF/0xFF for no drive. The head bits of select
// are cleared; the drive and LBA bits stay.
void ide_set_signature(IDEState *s)
{
    s->select &= 0xF0;
    s->nsector = 1;
    s->sector = 1;
    if (s->is_cdrom) {
        s->lcyl = 0x14;
        s->hcyl = 0xEB;
    } else if (s->bs) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xFF;
        s->hcyl = 0xFF;
    }
}

// Does nothing for an absent drive or while the guest has interrupts disabled. The bus-master
// status bit is set before the line is raised, so a handler woken by the line finds it there.
void ide_set_irq(IDEState *s)
{
    if (!s->bs || (s->cmd & IDE_CTRL_DISABLE_IRQ))
        return;
    if (s->bmdma)
        s->bmdma->status |= BM_STATUS_INT;
    gorf_set_irq(s->irq, 1);
}

// Replaces the whole status, so BUSY and DRQ left by the command are cleared along with SEEK.
void ide_abort_command(IDEState *s)
{
    s->status = READY_STAT | ERR_STAT;
    s->error = ABRT_ERR;
    ide_set_irq(s);
}

static void ide_complete(IDEState *s, uint8_t status)
{
    s->status = status;
    ide_set_irq(s);
}

// Opens a window for the guest to read; end_transfer_func runs when its last byte has moved, and
// buf has to stay valid until then. DRQ is withheld if the status already carries ERR.
void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end_transfer_func)
{
    s->end_transfer_func = end_transfer_func;
    s->data_ptr = buf;
    s->data_end = buf + size;
    s->data_from_host = 0;
    if (!(s->status & ERR_STAT))
        s->status |= DRQ_STAT;
}

void ide_receive_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end_transfer_func)
{
    ide_transfer_start(s, buf, size, end_transfer_func);
    // Has to follow ide_transfer_start, which sets the direction back to guest reads.
    s->data_from_host = 1;
}

// Leaves an empty window, for which ide_data_move returns without moving a byte or calling back.
// It also serves as the end callback of one-block transfers such as IDENTIFY.
void ide_transfer_stop(IDEState *s)
{
    s->end_transfer_func = ide_transfer_stop;
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->status &= ~DRQ_STAT;
}

// Bit 6 of select chooses LBA over CHS. CHS sectors count from 1: with 16 heads and 63 sectors,
// cylinder 2, head 3, sector 4 is (2 * 16 + 3) * 63 + 3 = 2208. A sector register of 0 at cylinder
// 0, head 0 gives -1, which is left to the block layer to refuse.
int64_t ide_get_sector(IDEState *s)
{
    if (!(s->select & 0x40)) {
        int64_t cyl = (s->hcyl << 8) | s->lcyl;
        return (cyl * s->heads + (s->select & 0x0F)) * s->sectors + (s->sector - 1);
    }
    if (!s->lba48)
        return (int64_t(s->select & 0x0F) << 24) | (s->hcyl << 16) | (s->lcyl << 8) | s->sector;
    // The hob_ fields hold the value each register had before its latest write, so a driver sends
    // the upper three bytes first.
    return (int64_t(s->hob_hcyl) << 40) | (int64_t(s->hob_lcyl) << 32) |
           (int64_t(s->hob_sector) << 24) | (s->hcyl << 16) | (s->lcyl << 8) | s->sector;
}

// Inverse of ide_get_sector, used to leave the registers at the sector that follows a block. With
// 16 heads and 63 sectors, 2208 leaves 2208 / 1008 = 2 cylinders and 192 sectors, which is head 3,
// sector 192 % 63 + 1 = 4.
void ide_set_sector(IDEState *s, int64_t sector_num)
{
    if (!(s->select & 0x40)) {
        // A drive without geometry has nothing to encode.
        if (!s->heads || !s->sectors)
            return;
        int64_t per_cyl = int64_t(s->heads) * s->sectors;
        int64_t cyl = sector_num / per_cyl;
        int r = int(sector_num % per_cyl);
        s->hcyl = uint8_t(cyl >> 8);
        s->lcyl = uint8_t(cyl);
        s->select = uint8_t((s->select & 0xF0) | (r / s->sectors));
        s->sector = uint8_t(r % s->sectors + 1);
    } else if (!s->lba48) {
        s->select = uint8_t((s->select & 0xF0) | ((sector_num >> 24) & 0x0F));
        s->hcyl = uint8_t(sector_num >> 16);
        s->lcyl = uint8_t(sector_num >> 8);
        s->sector = uint8_t(sector_num);
    } else {
        s->sector = uint8_t(sector_num);
        s->lcyl = uint8_t(sector_num >> 8);
        s->hcyl = uint8_t(sector_num >> 16);
        s->hob_sector = uint8_t(sector_num >> 24);
        s->hob_lcyl = uint8_t(sector_num >> 32);
        s->hob_hcyl = uint8_t(sector_num >> 40);
    }
}

// Turns the count registers into a real count, where 0 stands for the maximum of 256 or, for
// 48-bit commands, 65536. A previous count byte of 0x01 and a current one of 0x20 give 0x120 =
// 288. It also sets lba48, so it has to run before ide_get_sector or ide_set_sector is used for
// the command.
static void ide_cmd_lba48_transform(IDEState *s, int lba48)
{
    s->lba48 = uint8_t(lba48);
    if (!lba48) {
        if (!s->nsector)
            s->nsector = 256;
    } else if (!s->nsector && !s->hob_nsector) {
        s->nsector = 65536;
    } else {
        s->nsector = (uint32_t(s->hob_nsector) << 8) | (s->nsector & 0xFF);
    }
}

// Starts a PIO read and is also its own end callback: once the guest has drained a window, it runs
// again for the next block. A count of 20 with 16 sectors per block gives windows of 16 and 4
// sectors, with one interrupt for each.
static void ide_sector_read(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT;
    s->error = 0;
    // Reached after the last block was drained; the window closes without another interrupt.
    if (s->nsector == 0) {
        ide_transfer_stop(s);
        return;
    }
    int n = int(s->nsector < uint32_t(s->req_nb_sectors) ? s->nsector : s->req_nb_sectors);
    int64_t sector_num = ide_get_sector(s);
    // The address registers move on only after a successful read, so after an abort they still
    // name the first sector of the failed block.
    if (bdrv_read(s->bs, sector_num, s->io_buffer, n) != 0) {
        ide_abort_command(s);
        return;
    }
    ide_transfer_start(s, s->io_buffer, 512 * n, ide_sector_read);
    ide_set_irq(s);
    ide_set_sector(s, sector_num + n);
    s->nsector -= n;
}

// Delivers the interrupt that ide_sector_write put off.
static void ide_sector_write_timer_cb(void *opaque)
{
    ide_set_irq(static_cast<IDEState *>(opaque));
}

// b must not be negative, as it is compared as an unsigned value.
static int min_sectors(uint32_t a, int b)
{
    return a < uint32_t(b) ? int(a) : b;
}

// Runs when the guest has filled the window. nsector has not changed since the window was sized,
// so n is the number of sectors the guest has just sent.
static void ide_sector_write(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT;
    int64_t sector_num = ide_get_sector(s);
    int n = min_sectors(s->nsector, s->req_nb_sectors);
    // With the write cache off, each block is flushed before its interrupt, so the guest hears of
    // completion only once the flush has succeeded. A failed flush aborts the command like a
    // failed write.
    if (bdrv_write(s->bs, sector_num, s->io_buffer, n) != 0 ||
        (!s->write_cache && bdrv_flush(s->bs) != 0)) {
        ide_abort_command(s);
        return;
    }
    // Has to drop before the next window is sized: 20 sectors in blocks of 16 open windows of 16
    // and then 4.
    s->nsector -= n;
    if (s->nsector == 0)
        ide_transfer_stop(s);
    else
        ide_receive_start(s, s->io_buffer, 512 * min_sectors(s->nsector, s->req_nb_sectors),
                          ide_sector_write);
    ide_set_sector(s, sector_num + n);
    // With the hack on, every sixteenth interrupt comes from the timer one millisecond later. The
    // registers and the next window are already in place by then.
    if (win2k_install_hack && (++s->irq_count % 16) == 0) {
        gorf_mod_timer(s->sector_write_timer, gorf_get_clock(vm_clock) + ticks_per_sec / 1000);
        return;
    }
    ide_set_irq(s);
}

// The window state after a reset: empty, with 0xFF in the four bytes that a data-port read returns
// when no window is open.
static void ide_dummy_transfer_stop(IDEState *s)
{
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    memset(s->io_buffer, 0xFF, 4);
}

// Completes ide_flush_command. Success replaces BUSY with READY and interrupts the guest. An error
// raises no interrupt, and with bs null ide_ioport_write ignores further commands for this drive.
static void ide_flush_cb(void *opaque, int ret)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    if (!s->bs)
        return;
    if (ret) {
        // The image could not be made durable: the disk leaves the guest.
        s->bs = nullptr;
        s->status |= BUSY_STAT;
        return;
    }
    ide_complete(s, READY_STAT);
}

// Expects the count already converted by ide_cmd_lba48_transform. BUSY stays set when this
// returns, unless ide_dma_start or cb has changed it.
static void ide_dma_command(IDEState *s, BlockDriverCompletionFunc *cb)
{
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT | BUSY_STAT;
    s->io_buffer_index = 0;
    s->io_buffer_size = 0;
    ide_dma_start(s, cb);
}

// req is the number of sectors per window. At 0 no sector would move and nsector would never fall,
// which is why ide_exec_cmd aborts the multiple-sector commands while mult_sectors is 0.
static void ide_pio_read_command(IDEState *s, int lba48, int req)
{
    ide_cmd_lba48_transform(s, lba48);
    s->req_nb_sectors = req;
    ide_sector_read(s);
}

// Writes nothing yet: it opens the first window, and ide_sector_write runs once the guest has
// filled it. No interrupt announces this first window; the guest sees DRQ in the status.
static void ide_pio_write_command(IDEState *s, int lba48, int req)
{
    ide_cmd_lba48_transform(s, lba48);
    s->error = 0;
    s->status = READY_STAT | SEEK_STAT;
    s->req_nb_sectors = req;
    ide_receive_start(s, s->io_buffer, 512 * min_sectors(s->nsector, req), ide_sector_write);
    s->media_changed = 1;
}

// Reports the address of the last sector, not the count: 2880 sectors give 2879. The transform
// comes first because lba48 decides which registers receive the address.
static void ide_read_native_max(IDEState *s, int lba48)
{
    ide_cmd_lba48_transform(s, lba48);
    ide_set_sector(s, s->nb_sectors - 1);
    ide_complete(s, READY_STAT);
}

// Accepts 0, which turns multiple mode off, and powers of two up to 16. The mask test finds the
// powers of two: 8 & 7 is 0, while 12 & 11 is 8 and gets aborted.
static void ide_set_multiple_mode(IDEState *s)
{
    if (s->is_cf && s->nsector == 0) {
        s->mult_sectors = 0;
        ide_complete(s, READY_STAT);
        return;
    }
    uint32_t n = s->nsector & 0xFF;
    if (n && (n > 16 || (s->nsector & (s->nsector - 1)) != 0)) {
        ide_abort_command(s);
        return;
    }
    s->mult_sectors = int(n);
    ide_complete(s, READY_STAT);
}

// The count register holds the transfer type in its upper five bits and the mode in the lower
// three. 0x45 is type 8, Ultra DMA, with mode 5: it sets bit 13, so word 88 becomes 0x203F. The
// other two words are rewritten without a selected mode, which leaves one DMA mode active at most.
static void ide_set_transfer_mode(IDEState *s)
{
    unsigned mode = s->nsector & 7;
    unsigned w62 = 0x07, w63 = 0x07, w88 = 0x3F;
    switch (s->nsector >> 3) {
    // The PIO types select no DMA mode but still reach the writes below, which clear an earlier
    // choice.
    case 0:
    case 1:
        break;
    case 2:
        w62 |= 1u << (mode + 8);
        break;
    case 4:
        w63 |= 1u << (mode + 8);
        break;
    case 8:
        w88 |= 1u << (mode + 8);
        break;
    default:
        ide_abort_command(s);
        return;
    }
    put_le16(s->identify_data + 62, w62);
    put_le16(s->identify_data + 63, w63);
    put_le16(s->identify_data + 88, w88);
    ide_complete(s, READY_STAT | SEEK_STAT);
}

static void ide_set_features(IDEState *s)
{
    switch (s->feature) {
    case 0x02:
        s->write_cache = 1;
        ide_complete(s, READY_STAT | SEEK_STAT);
        return;
    case 0x82:
        s->write_cache = 0;
        // Writes taken while the cache was on may not be durable yet, so they are flushed before
        // success is reported. The cache stays off even if the flush fails.
        if (bdrv_flush(s->bs) != 0) {
            ide_abort_command(s);
            return;
        }
        ide_complete(s, READY_STAT | SEEK_STAT);
        return;
    case 0x03:
        ide_set_transfer_mode(s);
        return;
    // These subcommands report success and change nothing else in the drive.
    case 0x05: case 0x42: case 0x55: case 0x66: case 0x67: case 0x69:
    case 0x85: case 0x96: case 0x9A: case 0xAA: case 0xC2: case 0xCC:
        ide_complete(s, READY_STAT | SEEK_STAT);
        return;
    default:
        ide_abort_command(s);
    }
}

static void ide_identify_command(IDEState *s)
{
    if (s->is_cdrom) {
        // A CD-ROM refuses this command but leaves its signature in the registers, from which a
        // driver learns to send 0xA1 instead.
        ide_set_signature(s);
        ide_abort_command(s);
        return;
    }
    if (s->is_cf)
        ide_cfata_identify(s);
    else
        ide_identify(s);
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
    ide_set_irq(s);
}

// Opens a 12-byte window for the command packet, and ide_atapi_cmd runs once the guest has filled
// it. Bit 0 of feature asks for DMA in the data phase.
static void ide_packet_command(IDEState *s)
{
    if (!s->is_cdrom || (s->feature & 0x02)) {
        ide_abort_command(s);
        return;
    }
    s->status = READY_STAT;
    s->atapi_dma = s->feature & 1;
    // For packet commands the count register is the interrupt reason; 1 says that the drive is
    // waiting for a command packet.
    s->nsector = 1;
    ide_receive_start(s, s->io_buffer, 12, ide_atapi_cmd);
}

static void ide_flush_command(IDEState *s)
{
    s->status = BUSY_STAT;
    // Without a medium no request starts and the drive stays busy.
    bdrv_aio_flush(s->bs, ide_flush_cb, s);
}

// Commands of a CompactFlash card; the other drives abort them.
static bool ide_card_command(IDEState *s, uint8_t val)
{
    if (!s->is_cf)
        return false;
    // ide_cfata_command gets the first look, so the cases below see just the codes it declined.
    if (ide_cfata_command(s, val))
        return true;
    switch (val) {
    case 0x03:
        s->error = 0x09;
        ide_complete(s, READY_STAT);
        return true;
    case 0xC0:
        s->media_changed = 1;
        s->error = 0;
        ide_complete(s, READY_STAT);
        return true;
    case 0xF5:
        s->nsector = 0;
        s->error = 0;
        ide_complete(s, READY_STAT);
        return true;
    case 0xF0:
        if (s->feature == 1) {
            s->nsector = 0x50;
            ide_complete(s, READY_STAT);
            return true;
        }
        // Returning false hands the code to ide_exec_cmd, which has no case for it and aborts.
        return false;
    }
    return false;
}

// The ATA commands that write the medium, which a CD-ROM refuses.
static bool ide_writes_medium(uint8_t val)
{
    switch (val) {
    // Has to name every write opcode that ide_exec_cmd handles; one left out would reach the write
    // path on a CD-ROM.
    case 0x30: case 0x31: case 0x34: case 0x35: case 0x38: case 0x39: case 0x3C:
    case 0xC5: case 0xCA: case 0xCB: case 0xCD:
        return true;
    }
    return false;
}

// A handled command returns from its case. A break, like an unknown opcode, ends at the abort at
// the bottom.
static void ide_exec_cmd(IDEState *s, uint8_t val)
{
    if (ide_card_command(s, val))
        return;
    if (s->is_cdrom && ide_writes_medium(val)) {
        ide_abort_command(s);
        return;
    }
    switch (val) {
    // Device reset applies to packet devices only. It finishes with status 0 and raises no
    // interrupt.
    case 0x08:
        if (!s->is_cdrom)
            break;
        ide_set_signature(s);
        s->status = 0x00;
        s->error = 0x01;
        return;
    case 0x10:
    case 0x91:
        s->error = 0;
        ide_complete(s, READY_STAT | SEEK_STAT);
        return;
    case 0x20:
    case 0x21:
        ide_pio_read_command(s, 0, 1);
        return;
    case 0x24:
        ide_pio_read_command(s, 1, 1);
        return;
    case 0x25:
        ide_cmd_lba48_transform(s, 1);
        ide_dma_command(s, ide_read_dma_cb);
        return;
    case 0x27:
        ide_read_native_max(s, 1);
        return;
    case 0x29:
    case 0xC4:
        if (!s->mult_sectors)
            break;
        ide_pio_read_command(s, val == 0x29, s->mult_sectors);
        return;
    case 0x30:
    case 0x31:
    case 0x38:
    case 0x3C:
        ide_pio_write_command(s, 0, 1);
        return;
    case 0x34:
        ide_pio_write_command(s, 1, 1);
        return;
    case 0x35:
    case 0xCA:
    case 0xCB:
        ide_cmd_lba48_transform(s, val == 0x35);
        s->media_changed = 1;
        ide_dma_command(s, ide_write_dma_cb);
        return;
    case 0x39:
    case 0xC5:
    case 0xCD:
        if (!s->mult_sectors)
            break;
        ide_pio_write_command(s, val == 0x39, s->mult_sectors);
        return;
    case 0x40:
    case 0x41:
    case 0x42:
        ide_cmd_lba48_transform(s, val == 0x42);
        ide_complete(s, READY_STAT);
        return;
    case 0x90:
        ide_set_signature(s);
        s->status = READY_STAT;
        // After diagnostics, 1 is the code for a passed test, and ERR stays clear in the status.
        s->error = 0x01;
        ide_set_irq(s);
        return;
    case 0x94: case 0x95: case 0x96: case 0x97: case 0x99:
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE6:
        ide_complete(s, READY_STAT);
        return;
    case 0x98:
    case 0xE5:
        // 0xFF in the count register reports a drive that is active or idle, not in standby.
        s->nsector = 0xFF;
        ide_complete(s, READY_STAT);
        return;
    case 0xA0:
        ide_packet_command(s);
        return;
    case 0xA1:
        if (!s->is_cdrom)
            break;
        ide_atapi_identify(s);
        s->status = READY_STAT | SEEK_STAT;
        ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
        ide_set_irq(s);
        return;
    case 0xC6:
        ide_set_multiple_mode(s);
        return;
    case 0xC8:
    case 0xC9:
        ide_cmd_lba48_transform(s, 0);
        ide_dma_command(s, ide_read_dma_cb);
        return;
    case 0xE7:
    case 0xEA:
        ide_flush_command(s);
        return;
    case 0xEC:
        ide_identify_command(s);
        return;
    case 0xEF:
        ide_set_features(s);
        return;
    case 0xF8:
        ide_read_native_max(s, 0);
        return;
    }
    ide_abort_command(s);
}

// opaque is the first of the two drive states. Registers 1 to 5 go to both drives and keep the
// replaced value in the hob_ field: writing 0x01 and then 0x20 to the count leaves hob_nsector
// 0x01 and nsector 0x20.
void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    IDEState *ide_if = static_cast<IDEState *>(opaque);
    IDEState *s;
    switch (addr & 7) {
    // Data moves through the separate 2-byte and 4-byte handlers, so a byte written here is
    // dropped.
    case 0:
        return;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        ide_if[0].select &= ~0x80;
        ide_if[1].select &= ~0x80;
        for (int i = 0; i < 2; i++) {
            s = &ide_if[i];
            switch (addr & 7) {
            case 1: s->hob_feature = s->feature; s->feature = uint8_t(val); break;
            case 2: s->hob_nsector = uint8_t(s->nsector); s->nsector = val; break;
            case 3: s->hob_sector = s->sector; s->sector = uint8_t(val); break;
            case 4: s->hob_lcyl = s->lcyl; s->lcyl = uint8_t(val); break;
            case 5: s->hob_hcyl = s->hcyl; s->hcyl = uint8_t(val); break;
            }
        }
        return;
    case 6:
        // Both drives take the same head and LBA bits, but bit 4 is forced clear in the first and
        // set in the second. A value of 0xE3 is stored as 0xE3 and 0xF3 and selects the first
        // drive.
        ide_if[0].select = uint8_t((val & ~0x10) | 0xA0);
        ide_if[1].select = uint8_t(val | 0xB0);
        ide_if->cur_drive = &ide_if[(val >> 4) & 1];
        return;
    case 7:
        s = ide_if->cur_drive;
        if (!s->bs)
            return;
        ide_exec_cmd(s, uint8_t(val));
        return;
    }
}

// A missing slave reads 0, but not while software reset is asserted: the
// master is busy in its reset then and answers for the channel, so the
// firmware that waits for BSY after setting SRST sees it.
static uint32_t selected_status(IDEState *ide_if)
{
    IDEState *s = ide_if->cur_drive;
    if (!ide_if[0].bs && !ide_if[1].bs)
        return 0;
    // Applies to the slave alone: an absent master beside a present slave returns its own status
    // field.
    if (s != ide_if && !s->bs)
        return (s->cmd & IDE_CTRL_RESET) ? ide_if[0].status : 0;
    return s->status;
}

uint32_t ide_ioport_read(void *opaque, uint32_t addr)
{
    IDEState *ide_if = static_cast<IDEState *>(opaque);
    IDEState *s = ide_if->cur_drive;
    // A missing drive holds no registers: what a driver writes there to see
    // whether a drive answers does not read back, and it shows no signature.
    bool none = !s->bs;
    switch (addr & 7) {
    case 0:
        return 0xFF;
    case 1: return none ? 0 : s->error;
    case 2: return none ? 0 : s->nsector & 0xFF;
    case 3: return none ? 0 : s->sector;
    case 4: return none ? 0 : s->lcyl;
    case 5: return none ? 0 : s->hcyl;
    case 6: return none ? 0 : s->select;
    default:
        // Reading the status register acknowledges the interrupt. ide_status_read returns the same
        // value from the control port but leaves the line as it is.
        gorf_set_irq(s->irq, 0);
        return selected_status(ide_if);
    }
}

uint32_t ide_status_read(void *opaque, uint32_t)
{
    return selected_status(static_cast<IDEState *>(opaque));
}

// Acts on the edges of the reset bit: setting it makes both drives busy, clearing it brings them
// back with their signature. A CD-ROM comes back with status 0 instead of READY.
void ide_cmd_write(void *opaque, uint32_t, uint32_t val)
{
    IDEState *ide_if = static_cast<IDEState *>(opaque);
    // Taken before the loop, whose first round already overwrites the cmd field it comes from.
    bool was_reset = ide_if[0].cmd & IDE_CTRL_RESET;
    bool reset = val & IDE_CTRL_RESET;
    for (int i = 0; i < 2; i++) {
        IDEState *s = &ide_if[i];
        if (!was_reset && reset) {
            s->status = BUSY_STAT | SEEK_STAT;
            s->error = 0x01;
        } else if (was_reset && !reset) {
            s->status = s->is_cdrom ? 0x00 : READY_STAT | SEEK_STAT;
            ide_set_signature(s);
        }
        s->cmd = uint8_t(val);
    }
}

// The data port moves 2 or 4 bytes at data_ptr, in the window's direction
// only: an access the other way moves nothing, so a read never completes a
// window the guest is to fill. A read that moves nothing returns the first
// bytes of io_buffer. The last access of a window of odd length moves the
// bytes left, a read padding with zeros.
static void ide_data_move(IDEState *s, uint32_t *val, int size, bool write)
{
    uint8_t *p = s->data_ptr;
    int n = int(s->data_end - p) < size ? int(s->data_end - p) : size;
    if (n <= 0 || write != bool(s->data_from_host)) {
        if (!write)
            memcpy(val, s->io_buffer, size);
        return;
    }
    if (write) {
        for (int i = 0; i < n; i++)
            p[i] = uint8_t(*val >> (8 * i));
    } else {
        *val = 0;
        for (int i = 0; i < n; i++)
            *val |= uint32_t(p[i]) << (8 * i);
    }
    // Has to be stored before the callback runs, because the callback may open a new window and
    // set data_ptr itself.
    s->data_ptr = p + n;
    if (s->data_ptr >= s->data_end)
        s->end_transfer_func(s);
}

uint32_t ide_data_readw(void *opaque, uint32_t)
{
    IDEState *s = static_cast<IDEState *>(opaque)->cur_drive;
    uint32_t val = 0;
    ide_data_move(s, &val, 2, false);
    return val & 0xFFFF;
}

void ide_data_writew(void *opaque, uint32_t, uint32_t val)
{
    ide_data_move(static_cast<IDEState *>(opaque)->cur_drive, &val, 2, true);
}

uint32_t ide_data_readl(void *opaque, uint32_t)
{
    IDEState *s = static_cast<IDEState *>(opaque)->cur_drive;
    uint32_t val = 0;
    ide_data_move(s, &val, 4, false);
    return val;
}

void ide_data_writel(void *opaque, uint32_t, uint32_t val)
{
    ide_data_move(static_cast<IDEState *>(opaque)->cur_drive, &val, 4, true);
}

// The block device, geometry, write cache setting and cached identify block are kept. bs,
// is_cdrom, is_cf and io_buffer have to be set beforehand, since the signature, the default block
// size and the dummy window depend on them.
void ide_reset(IDEState *s)
{
    s->cur_drive = s;
    s->select = 0xA0;
    s->status = READY_STAT;
    s->mult_sectors = s->is_cf ? 0 : 16;
    ide_set_signature(s);
    s->end_transfer_func = ide_dummy_transfer_stop;
    ide_dummy_transfer_stop(s);
    s->media_changed = 0;
}

static void ide_geometry(IDEState *s, BlockDriverState *bs)
{
    uint64_t nb_sectors;
    int cylinders, heads, secs;
    bdrv_get_geometry(bs, &nb_sectors);
    s->nb_sectors = int64_t(nb_sectors);
    bdrv_get_geometry_hint(bs, &cylinders, &heads, &secs);
    // A cylinder count of 0 means that no geometry hint is stored, so one with 16 heads and 63
    // sectors is made up.
    if (cylinders == 0) {
        // 16383 * 16 * 63 is 16514064, so images from that size on get the cap of 16383 cylinders.
        // An image of 204800 sectors gets 204800 / 1008 = 203 cylinders, and its last 176 sectors
        // lie outside the CHS geometry.
        cylinders = nb_sectors > 16514063 ? 16383 : int(nb_sectors / (16 * 63));
        // An image smaller than one cylinder still has its first sectors.
        if (cylinders == 0 && nb_sectors > 0)
            cylinders = 1;
        heads = 16;
        secs = 63;
        bdrv_set_geometry_hint(bs, cylinders, heads, secs);
    }
    s->cylinders = cylinders;
    s->heads = heads;
    s->sectors = secs;
}

// The two states have to arrive zeroed, as is_cdrom is set for a CD-ROM but never cleared here. An
// absent drive gets a buffer and a timer too, because guest register accesses reach both states.
void ide_init2(IDEState *ide_state, BlockDriverState *hd0, BlockDriverState *hd1, gorf_irq irq)
{
    for (int i = 0; i < 2; i++) {
        IDEState *s = ide_state + i;
        s->io_buffer = static_cast<uint8_t *>(gorf_memalign(512, IO_BUFFER_SIZE));
        s->bs = i == 0 ? hd0 : hd1;
        if (s->bs) {
            ide_geometry(s, s->bs);
            if (bdrv_get_type_hint(s->bs) == BDRV_TYPE_CDROM) {
                s->is_cdrom = 1;
                bdrv_set_change_cb(s->bs, cdrom_change_cb, s);
            }
        }
        // Absent drives use up a number as well: the first channel set up takes 1 and 2, the next
        // 3 and 4, whatever is attached.
        s->drive_serial = drive_serial++;
        s->irq = irq;
        s->sector_write_timer = gorf_new_timer(vm_clock, ide_sector_write_timer_cb, s);
        s->write_cache = 0;
        ide_reset(s);
    }
}

void ide_init_ctrl_port(IDEState *ide_state, int iobase2)
{
    register_ioport_read(iobase2, 1, 1, ide_status_read, ide_state);
    register_ioport_write(iobase2, 1, 1, ide_cmd_write, ide_state);
}

void ide_init_ioport(IDEState *ide_state, int iobase, int iobase2)
{
    register_ioport_write(iobase, 8, 1, ide_ioport_write, ide_state);
    register_ioport_read(iobase, 8, 1, ide_ioport_read, ide_state);
    // An iobase2 of 0 leaves the control port unregistered.
    if (iobase2)
        ide_init_ctrl_port(ide_state, iobase2);
    // The wider accesses are registered at the base alone, where the data register sits; the byte
    // handlers serve the other registers.
    register_ioport_write(iobase, 2, 2, ide_data_writew, ide_state);
    register_ioport_read(iobase, 2, 2, ide_data_readw, ide_state);
    register_ioport_write(iobase, 4, 4, ide_data_writel, ide_state);
    register_ioport_read(iobase, 4, 4, ide_data_readl, ide_state);
}

void isa_ide_init(int iobase, int iobase2, gorf_irq irq, BlockDriverState *hd0,
                  BlockDriverState *hd1)
{
    IDEState *ide_state = static_cast<IDEState *>(gorf_mallocz(sizeof(IDEState) * 2));
    // Without memory for the states no port is registered, and the caller is not told.
    if (!ide_state)
        return;
    ide_init2(ide_state, hd0, hd1, irq);
    ide_init_ioport(ide_state, iobase, iobase2);
}

// Order and widths have to match ide_load, since the fields carry no tags. identify_set goes ahead
// of the block so that the reader knows whether 512 more bytes follow.
void ide_save(GORFFile *f, IDEState *s)
{
    gorf_put_be32(f, s->mult_sectors);
    gorf_put_be32(f, s->identify_set);
    if (s->identify_set)
        gorf_put_buffer(f, reinterpret_cast<const uint8_t *>(s->identify_data), 512);
    gorf_put_byte(f, s->write_cache);
    gorf_put_byte(f, s->feature);
    gorf_put_byte(f, s->error);
    gorf_put_be32(f, s->nsector);
    // The list in ide_load names the same fields in the same order; a change to one has to be made
    // in both.
    for (uint8_t v : {s->sector, s->lcyl, s->hcyl, s->hob_feature, s->hob_nsector, s->hob_sector,
                      s->hob_lcyl, s->hob_hcyl, s->select, s->status, s->lba48, s->sense_key,
                      s->asc})
        gorf_put_byte(f, v);
}

void ide_load(GORFFile *f, IDEState *s, int version_id)
{
    s->mult_sectors = int(gorf_get_be32(f));
    // A block size above the buffer would let a transfer run past it.
    if (s->mult_sectors < 0 || s->mult_sectors > 16)
        s->mult_sectors = 16;
    s->identify_set = gorf_get_be32(f) != 0;
    if (s->identify_set)
        gorf_get_buffer(f, reinterpret_cast<uint8_t *>(s->identify_data), 512);
    // Streams before version 2 lack this byte, and write_cache then keeps the value it had.
    if (version_id >= 2)
        s->write_cache = uint8_t(gorf_get_byte(f));
    s->feature = uint8_t(gorf_get_byte(f));
    s->error = uint8_t(gorf_get_byte(f));
    s->nsector = gorf_get_be32(f);
    for (uint8_t *v : {&s->sector, &s->lcyl, &s->hcyl, &s->hob_feature, &s->hob_nsector,
                       &s->hob_sector, &s->hob_lcyl, &s->hob_hcyl, &s->select, &s->status,
                       &s->lba48, &s->sense_key, &s->asc})
        *v = uint8_t(gorf_get_byte(f));
}
