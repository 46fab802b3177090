// ATAPI CD-ROM: the packet interpreter behind the PACKET command, replies
// and 2048- or 2352-byte sector reads delivered by PIO blocks or bus-master
// DMA, sense data and media change.
#include "dm/hw/storage/cdrom.h"
#include "dm/hw/storage/ide.h"

#include "dm/vyrstore.h"

#include <stdint.h>
#include <string.h>

#include <initializer_list>

// Interprets the twelve-byte packet left in io_buffer and ends the command with success, an error
// plus sense data, or a data transfer. ide_atapi_cmd dispatches on the first byte; handlers that
// build data put it at the start of io_buffer and call ide_atapi_cmd_reply, while sector reads go
// through atapi_read to ide_atapi_cmd_read. Both then start the PIO engine or the DMA callback, as
// atapi_dma says. The engines share the drive's fields: lba is -1 for a prepared reply and
// otherwise the next sector to fetch, and packet_transfer_size counts down what is still to be
// sent.
enum { ATAPI_INT_REASON_CD = 0x01, ATAPI_INT_REASON_IO = 0x02 };

// That is 360000 blocks of 2048 bytes, or 80 minutes at 75 blocks a second. Size is the sole test
// used here to tell a CD from a DVD.
constexpr int CD_MAX_SECTORS_CD = 1440000;  // 512-byte sectors of the largest CD

// Wraps 2048 data bytes, already in place at buf + 16, into a raw sector: 12 sync bytes, a 3-byte
// address, the mode byte, the data and 288 zero bytes, 2352 in all. The data itself is not
// touched.
static void cd_data_to_raw(uint8_t *buf, int lba)
{
    buf[0] = 0x00;
    memset(buf + 1, 0xFF, 10);
    buf[11] = 0x00;
    lba_to_msf(buf + 12, lba);
    buf[15] = 0x01;
    memset(buf + 16 + 2048, 0, 288);
}

static int cd_read_sector(BlockDriverState *bs, int lba, uint8_t *buf, int sector_size)
{
    switch (sector_size) {
    case 2048:
        // A CD block spans four 512-byte sectors, so block 20 starts at sector 80. The cast comes
        // before the shift so that a large block number does not overflow an int.
        return bdrv_read(bs, int64_t(lba) << 2, buf, 4);
    case 2352: {
        int ret = bdrv_read(bs, int64_t(lba) << 2, buf + 16, 4);
        if (ret < 0)
            return ret;
        cd_data_to_raw(buf, lba);
        return 0;
    }
    default:
        return -BDRV_EIO;
    }
}

static int64_t cd_blocks(IDEState *s)
{
    return s->nb_sectors >> 2;
}

void ide_atapi_identify(IDEState *s)
{
    // The block is built once and then copied from identify_data, so the fields below are not
    // computed again for this drive.
    if (s->identify_set) {
        memcpy(s->io_buffer, s->identify_data, sizeof(s->identify_data));
        return;
    }
    uint16_t *p = reinterpret_cast<uint16_t *>(s->io_buffer);
    memset(p, 0, 512);
    put_le16(p + 0, 0x85C0);
    put_le16(p + 20, 3);
    put_le16(p + 21, 512);
    put_le16(p + 22, 4);
    ide_identify_strings(s, p, "GORF DVD-ROM");
    put_le16(p + 48, 1);
    put_le16(p + 49, 0x0300);
    put_le16(p + 53, 7);
    put_le16(p + 62, 7);
    put_le16(p + 63, 7);
    put_le16(p + 64, 0x3F);
    put_le16(p + 65, 180);
    put_le16(p + 66, 180);
    put_le16(p + 67, 300);
    put_le16(p + 68, 180);
    put_le16(p + 71, 30);
    put_le16(p + 72, 30);
    put_le16(p + 80, 0x1E);
    put_le16(p + 88, 0x203F);
    memcpy(s->identify_data, p, sizeof(s->identify_data));
    s->identify_set = 1;
}

static void ide_atapi_cmd_ok(IDEState *s)
{
    s->error = 0;
    s->status = READY_STAT;
    // The low three bits of nsector carry the interrupt reason; CD and IO together tell the guest
    // that the command is over. The upper bits are kept.
    s->nsector = (s->nsector & ~7u) | ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD;
    ide_set_irq(s);
}

static void ide_atapi_cmd_error(IDEState *s, int sense_key, int asc)
{
    // The sense key sits in the upper half of the error register, so key 5 reads as 0x50. Key and
    // code are also stored, because the guest fetches them later with REQUEST SENSE.
    s->error = uint8_t(sense_key << 4);
    s->status = READY_STAT | ERR_STAT;
    s->nsector = (s->nsector & ~7u) | ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD;
    s->sense_key = uint8_t(sense_key);
    s->asc = uint8_t(asc);
    ide_set_irq(s);
}

static void ide_atapi_io_error(IDEState *s, int ret)
{
    // A missing medium gets its own sense; every other read failure is reported as a block out of
    // range.
    if (ret == -BDRV_ENOMEDIUM)
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    else
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
}

static void ide_atapi_window(IDEState *s, int size)
{
    ide_transfer_start(s, s->io_buffer + s->io_buffer_index, size, ide_atapi_cmd_reply_end);
    // The counters move when the window is opened, not when the guest has read it, so by the time
    // the end function runs they already describe what remains.
    s->packet_transfer_size -= size;
    s->elementary_transfer_size -= size;
    s->io_buffer_index += size;
}

// The PIO engine; also the end function of every data block.
void ide_atapi_cmd_reply_end(IDEState *s)
{
    // Reached when the guest has taken the last window, or at once for an empty reply. Both reason
    // bits then announce completion.
    if (s->packet_transfer_size <= 0) {
        ide_transfer_stop(s);
        s->status = READY_STAT;
        s->nsector = (s->nsector & ~7u) | ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD;
        ide_set_irq(s);
        return;
    }
    // The sector buffer is used up, so the next sector is fetched. This comes before the size
    // computations below, which need the reset index.
    if (s->lba != -1 && s->io_buffer_index >= s->cd_sector_size) {
        int ret = cd_read_sector(s->bs, s->lba, s->io_buffer, s->cd_sector_size);
        if (ret < 0) {
            ide_transfer_stop(s);
            ide_atapi_io_error(s, ret);
            return;
        }
        s->lba++;
        s->io_buffer_index = 0;
    }
    // The block announced to the guest is not finished, only its sector was. It goes on with the
    // new sector and no new interrupt. With a limit of 3000 and two 2048-byte sectors, the first
    // block is windows of 2048 and 952 bytes, and the second block is the remaining 1096.
    if (s->elementary_transfer_size > 0) {
        int size = s->cd_sector_size - s->io_buffer_index;
        if (size > s->elementary_transfer_size)
            size = s->elementary_transfer_size;
        ide_atapi_window(s, size);
        return;
    }
    // IO without CD means that data is waiting for the guest to read.
    s->nsector = (s->nsector & ~7u) | ATAPI_INT_REASON_IO;
    int byte_count_limit = (s->hcyl << 8) | s->lcyl;
    // A block cut short by the limit must have an even length, so 0xFFFF becomes 0xFFFE and 2047
    // gives 2046. A final block below the limit may be odd.
    if (byte_count_limit == 0xFFFF)
        byte_count_limit--;
    int size = s->packet_transfer_size;
    if (size > byte_count_limit)
        size = byte_count_limit & ~1;
    // The guest reads here how many bytes this block holds. It is the whole block, even if the
    // first window below is shorter because the sector ends.
    s->lcyl = uint8_t(size);
    s->hcyl = uint8_t(size >> 8);
    s->elementary_transfer_size = size;
    if (s->lba != -1 && size > s->cd_sector_size - s->io_buffer_index)
        size = s->cd_sector_size - s->io_buffer_index;
    // A reply never leaves the buffer, whatever the guest's limit.
    if (s->lba == -1 && size > IO_BUFFER_SIZE - s->io_buffer_index)
        size = IO_BUFFER_SIZE - s->io_buffer_index;
    ide_atapi_window(s, size);
    // Raised only when a new block starts, so the guest gets one interrupt for each byte count it
    // has to read.
    ide_set_irq(s);
}

static void ide_atapi_cmd_read_dma_cb(void *opaque, int ret);

// Delivers the reply prepared at the start of io_buffer.
static void ide_atapi_cmd_reply(IDEState *s, int size, int max_size)
{
    // max_size is the allocation length from the packet; the guest must not be sent more than it
    // asked for.
    if (size > max_size)
        size = max_size;
    // Marks the data as already in io_buffer, so neither engine reads the disc for it.
    s->lba = -1;
    s->packet_transfer_size = size;
    // Being non-zero, this makes the first run of the DMA callback send the prepared bytes instead
    // of starting a disc read.
    s->io_buffer_size = size;
    s->elementary_transfer_size = 0;
    s->io_buffer_index = 0;
    if (s->atapi_dma) {
        s->status = READY_STAT | DRQ_STAT;
        ide_dma_start(s, ide_atapi_cmd_read_dma_cb);
    } else {
        s->status = READY_STAT;
        ide_atapi_cmd_reply_end(s);
    }
}

static void ide_atapi_cmd_read(IDEState *s, int lba, int nb_sectors, int sector_size)
{
    s->lba = lba;
    // The product fits an int because atapi_read has refused larger requests.
    s->packet_transfer_size = nb_sectors * sector_size;
    s->cd_sector_size = sector_size;
    if (s->atapi_dma) {
        s->io_buffer_index = 0;
        // Nothing is buffered yet, so the first run of the callback skips sending and goes
        // straight to the disc read.
        s->io_buffer_size = 0;
        s->status = READY_STAT | DRQ_STAT | BUSY_STAT;
        ide_dma_start(s, ide_atapi_cmd_read_dma_cb);
    } else {
        s->elementary_transfer_size = 0;
        // An index at the end of the sector makes the PIO engine fetch the first sector before it
        // opens a window.
        s->io_buffer_index = sector_size;
        s->status = READY_STAT;
        ide_atapi_cmd_reply_end(s);
    }
}

// Each run first sends what the previous read left in io_buffer, then either finishes or starts
// the next read with itself as callback. Errors are handled before anything is sent, so a failed
// read never reaches guest memory.
static void ide_atapi_cmd_read_dma_cb(void *opaque, int ret)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    IDEState *s = bm_step_drive(bm);
    if (!s || !s->bs)
        return;
    if (ret < 0) {
        ide_atapi_io_error(s, ret);
        ide_dma_eot(bm);
        return;
    }
    if (s->io_buffer_size > 0) {
        if (s->lba != -1) {
            if (s->cd_sector_size == 2352) {
                // The header needs the address of the sector just read, so it is built before lba
                // moves on.
                cd_data_to_raw(s->io_buffer, s->lba);
                s->lba++;
            } else {
                // The buffered bytes are turned back into blocks: 8192 bytes advance lba by 4.
                s->lba += s->io_buffer_size >> 11;
            }
        }
        s->packet_transfer_size -= s->io_buffer_size;
        // A false result ends the transfer here, without the completion status set further down.
        if (!dma_buf_rw(bm, 1)) {
            ide_dma_eot(bm);
            return;
        }
    }
    if (s->packet_transfer_size <= 0) {
        s->status = READY_STAT;
        s->nsector = (s->nsector & ~7u) | ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD;
        ide_set_irq(s);
        ide_dma_eot(bm);
        return;
    }
    s->io_buffer_index = 0;
    int n;
    uint8_t *buf = s->io_buffer;
    // Raw sectors go one at a time, since each needs its header and tail around the data, and the
    // read lands at offset 16 to leave room for the header. Plain blocks are read in batches as
    // large as the DMA buffer allows.
    if (s->cd_sector_size == 2352) {
        n = 1;
        s->io_buffer_size = 2352;
        buf = s->io_buffer + 16;
    } else {
        n = s->packet_transfer_size >> 11;
        if (n > IDE_DMA_BUF_SECTORS / 4)
            n = IDE_DMA_BUF_SECTORS / 4;
        s->io_buffer_size = n * 2048;
    }
    if (!bmdma_aio_read(bm, int64_t(s->lba) << 2, buf, n * 4, ide_atapi_cmd_read_dma_cb)) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        ide_dma_eot(bm);
    }
}

// Returns the full reply length, or a negated sense code on failure. It fills in only the non-zero
// bytes, so the caller has to clear buf first. The length in the first two bytes leaves those two
// out: a 2052-byte reply says 2050.
static int ide_dvd_read_structure(IDEState *s, int format, const uint8_t *packet, uint8_t *buf)
{
    int64_t blocks = cd_blocks(s);
    switch (format) {
    case 0x00: {
        if (packet[6] != 0)
            return -ASC_INV_FIELD_IN_CMD_PACKET;
        if (blocks == 0)
            return -ASC_MEDIUM_NOT_PRESENT;
        buf[4] = 1;
        buf[5] = 0x0F;
        buf[6] = 1;
        // The field holds the last block's number, not the count, which is why an empty medium is
        // refused above.
        cpu_to_ube32(buf + 12, unsigned(blocks - 1));
        cpu_to_ube32(buf + 16, unsigned(blocks - 1));
        cpu_to_ube16(buf, 2048 + 2);
        return 2048 + 4;
    }
    case 0x01:
        cpu_to_ube16(buf, 0x0006);
        return 8;
    case 0x04:
        cpu_to_ube16(buf, 2048 + 2);
        return 2048 + 4;
    case 0xFF: {
        const uint16_t lens[4] = {2048 + 4, 8, 192, 2048 + 4};
        const uint8_t formats[4] = {0x00, 0x01, 0x03, 0x04};
        for (int i = 0; i < 4; i++) {
            buf[4 + 4 * i] = formats[i];
            buf[5 + 4 * i] = 0x40;
            cpu_to_ube16(buf + 6 + 4 * i, lens[i]);
        }
        // Four entries of 4 bytes after a 4-byte header make 20, less the 2 bytes of the length
        // itself: 18, or 0x12.
        cpu_to_ube16(buf, 0x0012);
        return 20;
    }
    default:
        return -ASC_INV_FIELD_IN_CMD_PACKET;
    }
}

static void atapi_read_dvd_structure(IDEState *s, const uint8_t *packet)
{
    int media = packet[1];
    int format = packet[7];
    int max_len = int(ube16_to_cpu(packet + 8));
    // Format 0xFF lists the supported formats and needs no disc; the others are refused unless the
    // medium is larger than a CD.
    if (format < 0xFF) {
        if (s->nb_sectors > 0 && s->nb_sectors <= CD_MAX_SECTORS_CD) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INCOMPATIBLE_FORMAT);
            return;
        }
        if (s->nb_sectors <= 0) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
    }
    // Clearing max_len bytes is enough, as ide_atapi_cmd_reply sends no more than that.
    memset(s->io_buffer, 0, max_len > IO_BUFFER_SIZE ? IO_BUFFER_SIZE : max_len);
    if ((format >= 0x80 && format <= 0xFE) || media != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    int ret = ide_dvd_read_structure(s, format, packet, s->io_buffer);
    if (ret < 0)
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, -ret);
    else
        ide_atapi_cmd_reply(s, ret, max_len);
}

static void atapi_mode_sense(IDEState *s, const uint8_t *packet, int max_len)
{
    // The top two bits choose which values are wanted. Only 0, the current ones, is served; 3, the
    // saved ones, has its own sense code.
    int action = packet[2] >> 6;
    int code = packet[2] & 0x3F;
    uint8_t *buf = s->io_buffer;
    if (action == 3) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_SAVING_PARAMETERS_NOT_SUPPORTED);
        return;
    }
    if (action != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    if (code == 0x01) {
        static const uint8_t page[16] = {0x00, 0x16, 0x70, 0, 0, 0, 0, 0,
                                         0x01, 0x06, 0x00, 0x05, 0, 0, 0, 0};
        memcpy(buf, page, sizeof(page));
        ide_atapi_cmd_reply(s, 16, max_len);
    } else if (code == 0x2A) {
        static const uint8_t page[28] = {0x00, 0x22, 0x70, 0, 0, 0, 0, 0,
                                         0x2A, 0x12, 0x00, 0x00, 0x70, 0x60, 0x29, 0x00,
                                         0x02, 0xC2, 0x00, 0x02, 0x02, 0x00, 0x02, 0xC2,
                                         0, 0, 0, 0};
        memcpy(buf, page, sizeof(page));
        // The template is shared by all drives, so the lock state goes into the copy.
        if (bdrv_is_locked(s->bs))
            buf[14] |= 1 << 1;
        ide_atapi_cmd_reply(s, 28, max_len);
    } else {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
    }
}

static void atapi_get_configuration(IDEState *s, const uint8_t *packet)
{
    if (packet[2] != 0 || packet[3] != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    int max_len = int(ube16_to_cpu(packet + 7));
    if (max_len > 512)
        max_len = 512;
    uint8_t *buf = s->io_buffer;
    memset(buf, 0, max_len);
    // The profile follows from the size alone: above the CD limit 0x10, a smaller disc 0x08, no
    // sectors 0.
    unsigned profile = s->nb_sectors > CD_MAX_SECTORS_CD ? 0x10 : s->nb_sectors > 0 ? 0x08 : 0;
    cpu_to_ube16(buf + 6, profile);
    int len = 8;
    // The profile list is added only if the guest has room for more than the header.
    if (max_len > 8) {
        buf[10] = 0x03;
        cpu_to_ube16(buf + 12, 0x10);
        buf[14] = profile == 0x10;
        cpu_to_ube16(buf + 16, 0x08);
        buf[18] = profile == 0x08;
        buf[11] = 8;
        len = 20;
    }
    // The length does not count its own four bytes: 4 for the bare header, 16 with the profile
    // list.
    cpu_to_ube32(buf, unsigned(len - 4));
    ide_atapi_cmd_reply(s, len, max_len);
}

static void atapi_inquiry(IDEState *s, int max_len)
{
    uint8_t *buf = s->io_buffer;
    buf[0] = 0x05;
    buf[1] = 0x80;
    buf[2] = 0x00;
    buf[3] = 0x21;
    // Counts the bytes after this one: 36 - 5 = 31.
    buf[4] = 31;
    buf[5] = buf[6] = buf[7] = 0;
    padstr8(buf + 8, 8, "GORF");
    padstr8(buf + 16, 16, "GORF DVD-ROM");
    padstr8(buf + 32, 4, "0.9.1");
    ide_atapi_cmd_reply(s, 36, max_len);
}

static void atapi_request_sense(IDEState *s, int max_len)
{
    uint8_t *buf = s->io_buffer;
    memset(buf, 0, 18);
    buf[0] = 0x70 | 0x80;
    buf[2] = s->sense_key;
    buf[7] = 10;
    buf[12] = s->asc;
    // Reporting a unit attention clears it, which lets ide_atapi_cmd accept other commands again.
    // Other keys stay until something replaces them.
    if (s->sense_key == SENSE_UNIT_ATTENTION)
        s->sense_key = SENSE_NONE;
    ide_atapi_cmd_reply(s, 18, max_len);
}

// On false the error has already been reported and the interrupt raised, so the caller has only to
// return.
static bool atapi_need_medium(IDEState *s)
{
    if (bdrv_is_inserted(s->bs))
        return true;
    ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    return false;
}

static void atapi_read_toc(IDEState *s, const uint8_t *packet)
{
    if (!atapi_need_medium(s))
        return;
    int max_len = int(ube16_to_cpu(packet + 7));
    int format = packet[9] >> 6;
    int msf = (packet[1] >> 1) & 1;
    int start_track = packet[6];
    int blocks = int(cd_blocks(s));
    uint8_t *buf = s->io_buffer;
    int len = cdrom_toc_reply(format, blocks, buf, msf, start_track);
    if (len < 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    ide_atapi_cmd_reply(s, len, max_len);
}

// Sector reads: a range outside the medium is refused before any data moves.
static void atapi_read(IDEState *s, unsigned lba, unsigned count, int sector_size)
{
    // A zero count is a success without data, even with no disc in the drive.
    if (count == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }
    if (!atapi_need_medium(s))
        return;
    uint64_t blocks = uint64_t(cd_blocks(s));
    // packet_transfer_size is an int. With 2048-byte sectors the largest count that passes is
    // 1048575.
    if (uint64_t(count) * sector_size > INT32_MAX) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    // The sum is made in 64 bits; in 32 bits, block 0xFFFFFFFF plus one would wrap to 0 and pass.
    if (uint64_t(lba) + count > blocks) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    ide_atapi_cmd_read(s, int(lba), int(count), sector_size);
}

static void atapi_read_cd(IDEState *s, const uint8_t *packet)
{
    unsigned lba = ube32_to_cpu(packet + 2);
    unsigned count = (packet[6] << 16) | (packet[7] << 8) | packet[8];
    if (count == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }
    // These bits choose the parts of a sector to return: none, the user data alone, or the whole
    // raw sector. Other combinations are refused.
    switch (packet[9] & 0xF8) {
    case 0x00:
        ide_atapi_cmd_ok(s);
        break;
    case 0x10:
        atapi_read(s, lba, count, 2048);
        break;
    case 0xF8:
        atapi_read(s, lba, count, 2352);
        break;
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
    }
}

static void atapi_test_unit_ready(IDEState *s)
{
    if (bdrv_is_inserted(s->bs)) {
        // The last failure was a missing disc and now there is one, so the guest is told of a
        // change once before it gets a plain success.
        if (s->sense_key == SENSE_NOT_READY)
            ide_atapi_cmd_error(s, SENSE_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED);
        else
            ide_atapi_cmd_ok(s);
        return;
    }
    ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    vyrstore_check_new_media_present(1000);
}

static void atapi_start_stop(IDEState *s, const uint8_t *packet)
{
    int start = packet[4] & 1;
    int eject = (packet[4] >> 1) & 1;
    // Eject alone opens the tray, eject with start closes it. Without the eject bit the command
    // succeeds and does nothing.
    if (eject && !start) {
        vyrstore_do_eject(bdrv_get_device_name(s->bs));
        bdrv_eject(s->bs, 1);
    } else if (eject && start) {
        bdrv_eject(s->bs, 0);
    }
    ide_atapi_cmd_ok(s);
}

static void atapi_prevent_allow(IDEState *s, const uint8_t *packet)
{
    if (!atapi_need_medium(s))
        return;
    int lock = packet[4] & 1;
    if (lock != bdrv_is_locked(s->bs)) {
        bdrv_set_locked(s->bs, lock);
        vyrstore_set_device_locked(bdrv_get_device_name(s->bs));
    }
    ide_atapi_cmd_ok(s);
}

static void atapi_read_capacity(IDEState *s)
{
    if (!atapi_need_medium(s))
        return;
    // The reply gives the number of the last block, not the count, so a disc of 200 blocks reports
    // 199.
    cpu_to_ube32(s->io_buffer, unsigned(cd_blocks(s) - 1));
    cpu_to_ube32(s->io_buffer + 4, 2048);
    ide_atapi_cmd_reply(s, 8, 8);
}

static void atapi_seek(IDEState *s, const uint8_t *packet)
{
    if (!atapi_need_medium(s))
        return;
    // No head position is kept; the command only checks that the block exists.
    if (ube32_to_cpu(packet + 2) >= uint64_t(cd_blocks(s))) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    ide_atapi_cmd_ok(s);
}

void ide_atapi_cmd(IDEState *s)
{
    uint8_t packet[12];
    // The packet is copied out because the handlers build their replies in the same buffer.
    memcpy(packet, s->io_buffer, 12);
    // While a unit attention is pending, only REQUEST SENSE and INQUIRY run. The stored sense is
    // left alone, so the guest can still fetch it; 0x60 is key 6 in the upper half.
    if (s->sense_key == SENSE_UNIT_ATTENTION && packet[0] != 0x03 && packet[0] != 0x12) {
        s->error = 0x60;
        s->status = ERR_STAT;
        s->nsector = 0;
        ide_set_irq(s);
        return;
    }
    switch (packet[0]) {
    case 0x00: atapi_test_unit_ready(s); break;
    case 0x03: atapi_request_sense(s, packet[4]); break;
    case 0x12: atapi_inquiry(s, packet[4]); break;
    case 0x1A: atapi_mode_sense(s, packet, packet[4]); break;
    case 0x5A: atapi_mode_sense(s, packet, int(ube16_to_cpu(packet + 7))); break;
    case 0x1B: atapi_start_stop(s, packet); break;
    case 0x1E: atapi_prevent_allow(s, packet); break;
    case 0x25: atapi_read_capacity(s); break;
    case 0x28: atapi_read(s, ube32_to_cpu(packet + 2), ube16_to_cpu(packet + 7), 2048); break;
    case 0xA8: atapi_read(s, ube32_to_cpu(packet + 2), ube32_to_cpu(packet + 6), 2048); break;
    case 0x2B: atapi_seek(s, packet); break;
    case 0x43: atapi_read_toc(s, packet); break;
    case 0x46: atapi_get_configuration(s, packet); break;
    case 0xAD: atapi_read_dvd_structure(s, packet); break;
    case 0xBB: ide_atapi_cmd_ok(s); break;
    case 0xBD: {
        static const uint8_t status[8] = {0, 0, 0, 0, 0, 1, 0, 0};
        memcpy(s->io_buffer, status, 8);
        ide_atapi_cmd_reply(s, 8, int(ube16_to_cpu(packet + 8)));
        break;
    }
    case 0xBE: atapi_read_cd(s, packet); break;
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_OPCODE);
    }
}

void cdrom_change_cb(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    if (!s->bs)
        return;
    uint64_t nb_sectors = 0;
    if (bdrv_is_inserted(s->bs))  // no sectors with the tray open
        bdrv_get_geometry(s->bs, &nb_sectors);
    s->nb_sectors = int64_t(nb_sectors);
    // Stays pending until REQUEST SENSE reports it, so the guest cannot go on with the old disc's
    // contents unaware.
    s->sense_key = SENSE_UNIT_ATTENTION;
    s->asc = ASC_MEDIUM_MAY_HAVE_CHANGED;
    ide_set_irq(s);
}
