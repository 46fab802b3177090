// CompactFlash commands of an IDE drive that is a card: its IDENTIFY DEVICE
// data, TRANSLATE SECTOR and the metadata store.
#include "dm/hw/storage/ide.h"

#include <string.h>

namespace {

// Serves the two card commands by building a 512-byte reply in io_buffer, and fills that same
// buffer with identify data. ide_cfata_command picks the handler by command byte and returns false
// for a byte it does not know, which leaves that command to the caller. Apart from an unsupported
// metadata feature, which is aborted, the handlers finish in cfata_reply: it sets the status,
// opens a read window on the data port and then raises the interrupt. ide_cfata_identify only
// fills the buffer, so those steps are left to its caller.
void cfata_reply(IDEState *s, uint8_t status)
{
    s->status = status;
    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    ide_set_irq(s);
}

void cfata_translate_sector(IDEState *s)
{
    // The reply carries the address in both forms: the raw registers in bytes 0 to 3, and the low
    // 24 bits of the linear number in bytes 4 to 6, high byte first. Sector 0x012345 gives 01, 23,
    // 45.
    int64_t sector = ide_get_sector(s);
    uint8_t *b = s->io_buffer;
    memset(b, 0, 0x200);
    b[0x00] = s->hcyl;
    b[0x01] = s->lcyl;
    b[0x02] = s->select;
    b[0x03] = s->sector;
    b[0x04] = uint8_t(sector >> 16);
    b[0x05] = uint8_t(sector >> 8);
    b[0x06] = uint8_t(sector);
    b[0x1A] = 0x01;
    s->error = 0;
    cfata_reply(s, 0x40);
}

// Metadata at offset (hcyl:lcyl) × 512: inquiry, read or write of at most
// 510 bytes through bytes 2 onward of the buffer, never past the store.
void cfata_metadata(IDEState *s)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(s->io_buffer);
    uint64_t offset = uint64_t((s->hcyl << 16) | s->lcyl) * 512;
    if (s->feature >= 3 && offset > uint64_t(s->mdata_size) + 2) {
        s->error = ABRT_ERR;
        cfata_reply(s, ERR_STAT);
        return;
    }
    // Comparing before subtracting keeps an offset beyond the end from wrapping to a huge unsigned
    // length; the result is 0 and nothing is copied.
    uint32_t left = s->mdata_size > offset ? uint32_t(s->mdata_size - offset) : 0;
    uint32_t n = left;
    if (n > s->nsector * 512)
        n = s->nsector * 512;
    // The first word of the buffer is not stored data, which leaves 510 bytes. With a store of
    // 0x2000 bytes, offset 0x1E00 and a sector count of 1, both earlier limits give 512 and this
    // one cuts n to 510.
    if (n > 0x200 - 2)
        n = 0x200 - 2;
    switch (s->feature) {
    case 0x02:  // inquiry
        memset(p, 0, 0x200);
        put_le16(p + 0, 0x0001);
        put_le16(p + 1, 0x0000);
        put_le16(p + 2, uint32_t(s->media_changed));
        put_le16(p + 3, s->mdata_size & 0xFFFF);
        put_le16(p + 4, s->mdata_size >> 16);
        put_le16(p + 5, (s->mdata_size >> 9) & 0xFFFF);
        put_le16(p + 6, s->mdata_size >> 25);
        break;
    case 0x03:  // read
        memset(p, 0, 0x200);
        put_le16(p + 0, uint32_t(s->media_changed));
        memcpy(p + 1, s->mdata_storage + offset, n);
        break;
    case 0x04:  // write
        s->media_changed = 0;
        memcpy(s->mdata_storage + offset, p + 1, n);
        break;
    default:
        ide_abort_command(s);
        return;
    }
    cfata_reply(s, 0x00);
}

}  // namespace

void ide_cfata_identify(IDEState *s)
{
    // Once built, the data is replayed from identify_data, so a later change of mult_sectors or
    // geometry does not show while identify_set stays set.
    if (s->identify_set) {
        memcpy(s->io_buffer, s->identify_data, sizeof(s->identify_data));
        return;
    }
    uint16_t *p = reinterpret_cast<uint16_t *>(s->io_buffer);
    memset(p, 0, 512);
    uint32_t chs = uint32_t(s->cylinders) * s->heads * s->sectors;
    uint32_t total = uint32_t(s->nb_sectors);
    // Word order differs by field: words 7 and 8 hold the sector total high half first, words 60
    // and 61 hold it low half first.
    struct {
        int word;
        uint32_t value;
    } words[] = {
        {0, 0x848A},  {1, uint32_t(s->cylinders)}, {3, uint32_t(s->heads)},
        {6, uint32_t(s->sectors)}, {7, total >> 16}, {8, total & 0xFFFF},
        {22, 0x0004}, {47, 0x8010}, {49, 0x0F00}, {51, 0x0002}, {52, 0x0001}, {53, 0x0003},
        {54, uint32_t(s->cylinders)}, {55, uint32_t(s->heads)}, {56, uint32_t(s->sectors)},
        {57, chs & 0xFFFF}, {58, chs >> 16}, {60, total & 0xFFFF}, {61, total >> 16},
        {63, 0x0203}, {64, 0x0001}, {65, 0x0096}, {66, 0x0096}, {68, 0x00B4},
        {82, 0x400C}, {83, 0x7068}, {84, 0x4000}, {85, 0x000C}, {86, 0x7044}, {87, 0x4000},
        {91, 0x4060}, {129, 0x0002}, {130, 0x0005}, {131, 0x0001}, {132, 0x0000},
        {160, 0x8100}, {161, 0x8001},
    };
    for (const auto &w : words)
        put_le16(p + w.word, w.value);
    // A block size of 16 gives 0x0110; with 0 the word keeps the zero from memset.
    if (s->mult_sectors)
        put_le16(p + 59, 0x100 | unsigned(s->mult_sectors));
    ide_identify_strings(s, p, "GORF MICRODRIVE");
    memcpy(s->identify_data, p, sizeof(s->identify_data));
    s->identify_set = 1;
}

bool ide_cfata_command(IDEState *s, uint8_t val)
{
    switch (val) {
    case 0x87:
        cfata_translate_sector(s);
        return true;
    case 0xB8:
        cfata_metadata(s);
        return true;
    }
    return false;
}
