// The DSCM-1xxxx microdrive: configuration option, status and pin registers
// in attribute memory behind the card information structure; the IDE task
// file in common memory or I/O space, placed by the configured mode.
#include "dm/hw/storage/microdrive.h"

#include "dm/cutils.h"
#include "dm/hw/storage/ide.h"
#include "dm/savevm.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

enum { OPT_MODE_MMAP = 0, OPT_MODE_IOMAP16 = 1, OPT_MODE_IOMAP1 = 2, OPT_MODE_IOMAP2 = 3 };
enum { OPT_MODE = 0x3F, OPT_LEVIREQ = 0x40, OPT_SRESET = 0x80 };
enum { STAT_INT = 0x02, STAT_PWRDWN = 0x04, STAT_XE = 0x10, STAT_IOIS8 = 0x20, STAT_SIGCHG = 0x40,
       STAT_CHANGED = 0x80 };
enum { PINS_MRDY = 0x02, PINS_CRDY = 0x20 };
enum { CTRL_IEN = 0x02, CTRL_SRST = 0x04 };

// Length in attribute-memory bytes, gaps included. It must stay at least twice the number of tuple
// bytes, and reads past it return zero.
constexpr int CIS_LEN = 0x14A;

// State of one card. The handlers receive a pointer to this structure, not to the embedded card.
struct md_s {
    IDEState ide[2];
    pcmcia_card_s card;
    uint32_t attr_base;
    uint32_t io_base;
    uint8_t opt, stat, pins, ctrl;
    uint16_t io;
    int cycle;
};

// The tuples of the card information structure, one per even byte of
// attribute memory; the configuration tuple puts the card's registers at
// 0x200 (bytes 0x74 and 0x76).
const uint8_t cis_tuples[] = {
    0x01, 0x04, 0xDF, 0x4A, 0x01, 0xFF,  // device: I/O, 250 ns
    0x1C, 0x04, 0x02, 0xDF, 0x01, 0xFF,  // other-conditions device
    0x18, 0x02, 0xDF, 0x01,              // JEDEC identifier
    0x20, 0x04, 0x07, 0x00, 0x00, 0x00,  // manufacturer
    0x21, 0x02, 0x04, 0x01,              // function: fixed disk
    0x22, 0x02, 0x01, 0x01,              // function extension: ATA interface
    0x22, 0x03, 0x02, 0x04, 0x07,        // function extension: ATA features
    0x15, 0x11, 0x04, 0x01, 'H', 'I', 'T', 'A', 'C', 'H', 'I', 0x00, 'D', 'S', 'C', 'M', '1',
    0x00, 0xFF,                          // version and product
    0x1A, 0x05, 0x01, 0x07, 0x00, 0x02, 0x0F,  // configuration at 0x200
    0x1B, 0x01, 0xC0,                    // configuration entry 0
    0xFF,
};

uint8_t dscm1xxxx_cis[CIS_LEN];

// Recomputes the slot's line from the pending flag and the mask and reset bits, so it must run
// after a change to any of them. Without a slot there is no line to drive.
void md_interrupt_update(md_s *s)
{
    if (!s->card.slot)
        return;
    // The level is inverted: a pending interrupt drives it to 0.
    int level = !(s->stat & STAT_INT) && !(s->ctrl & (CTRL_IEN | CTRL_SRST)) &&
                !(s->opt & OPT_SRESET);
    gorf_set_irq(static_cast<gorf_irq>(s->card.slot->irq), level);
}

// Receives the IDE interrupt and latches it in stat, so that later register writes can work out
// the line again.
void md_set_irq(void *opaque, int, int level)
{
    md_s *s = static_cast<md_s *>(opaque);
    if (level)
        s->stat |= STAT_INT;
    else
        s->stat &= uint8_t(~STAT_INT);
    md_interrupt_update(s);
}

// Returns the card registers to zero, which also selects the memory-mapped mode. attr_base and the
// slot connection survive.
void md_reset(md_s *s)
{
    s->opt = 0;
    s->stat = 0;
    s->pins = 0;
    s->cycle = 0;
    s->ctrl = 0;
    ide_reset(s->ide);
}

uint8_t md_attr_read(void *opaque, uint32_t at)
{
    md_s *s = static_cast<md_s *>(opaque);
    // Below the registers lies the card information structure.
    if (at < s->attr_base)
        return at < uint32_t(s->card.cis_len) ? s->card.cis[at] : 0x00;
    switch (at - s->attr_base) {
    case 0x00: return s->opt;
    // With interrupts masked the pending bit is hidden from the reader but stays latched in stat.
    case 0x02: return (s->ctrl & CTRL_IEN) ? s->stat & ~STAT_INT : s->stat;
    case 0x04: return (s->pins & PINS_CRDY) | 0x0C;
    default: return 0x00;
    }
}

void md_attr_write(void *opaque, uint32_t at, uint8_t value)
{
    md_s *s = static_cast<md_s *>(opaque);
    // An address below the registers wraps to a large value, 0x10 becoming 0xFFFFFE10, and lands
    // in the default case, so the card information cannot be written.
    at -= s->attr_base;
    switch (at) {
    case 0x00:
        s->opt = value & 0xCF;
        // The reset clears opt again, so neither the reset bit nor a mode written along with it
        // stays set.
        if (value & OPT_SRESET)
            md_reset(s);
        md_interrupt_update(s);
        break;
    case 0x02:
        // Compared before stat is overwritten, since the test needs the old power-down bit.
        if ((s->stat ^ value) & STAT_PWRDWN)
            s->pins |= PINS_CRDY;
        // The pending and changed bits keep their state. The host can set or clear just the four
        // bits in 0x74.
        s->stat &= 0x82;
        s->stat |= value & 0x74;
        md_interrupt_update(s);
        break;
    case 0x04:
        // The changed flag in bit 5 survives this write, and the host cannot set it here either.
        s->pins &= PINS_CRDY;
        s->pins |= value & PINS_MRDY;
        break;
    case 0x06:
        break;
    default:
        printf("%s: Bad attribute space register %02x\n", "md_attr_write", at);
    }
}

// The task-file register an address of common memory or I/O space reaches.
uint32_t md_register(md_s *s, uint32_t at)
{
    switch (s->opt & OPT_MODE) {
    case OPT_MODE_MMAP:
        // The whole block from 0x400 to 0x7FF reaches the data register.
        if ((at & ~0x3FFu) == 0x400)
            at = 0;
        break;
    case OPT_MODE_IOMAP16:
        at &= 0x0F;
        break;
    case OPT_MODE_IOMAP1:
        // The two windows fold into one numbering: 0x1F7 becomes 7 and 0x3F6 becomes 0x0E, the
        // control register. The secondary mode below does the same for 0x170 and 0x370.
        if ((at & ~0x0Fu) == 0x3F0)
            at -= 0x3E8;
        else if ((at & ~0x0Fu) == 0x1F0)
            at -= 0x1F0;
        break;
    case OPT_MODE_IOMAP2:
        if ((at & ~0x0Fu) == 0x370)
            at -= 0x368;
        else if ((at & ~0x0Fu) == 0x170)
            at -= 0x170;
        break;
    }
    return at;
}

uint16_t md_common_read(void *opaque, uint32_t at)
{
    md_s *s = static_cast<md_s *>(opaque);
    switch (at = md_register(s, at)) {
    case 0x00:
    case 0x08: return uint16_t(ide_data_readw(s->ide, 0));
    case 0x09: return uint16_t(s->io >> 8);
    case 0x0D: return uint16_t(ide_ioport_read(s->ide, 0x1));
    // A drive without a medium reads as 0 here.
    case 0x0E: return s->ide->cur_drive->bs ? uint16_t(ide_status_read(s->ide, 0)) : 0;
    // The low four select bits appear inverted in bits 2 to 5: a select value of 0xA3 reads as
    // 0xF2.
    case 0x0F: return uint16_t(0xC2 | ((~s->ide->select << 2) & 0x3C));
    default: return uint16_t(ide_ioport_read(s->ide, at));
    }
}

void md_common_write(void *opaque, uint32_t at, uint16_t value)
{
    md_s *s = static_cast<md_s *>(opaque);
    switch (at = md_register(s, at)) {
    case 0x00:
    case 0x08: ide_data_writew(s->ide, 0, value); break;
    case 0x09:
        s->io = value & 0xFF;
        s->cycle = !s->cycle;
        break;
    case 0x0D: ide_ioport_write(s->ide, 0x1, value); break;
    case 0x0E:
        s->ctrl = uint8_t(value);
        // The reset also clears ctrl, so the interrupt update sees the reset bit already released.
        if (value & CTRL_SRST)
            md_reset(s);
        md_interrupt_update(s);
        break;
    default:
        // A write to one of the remaining registers wakes a powered-down card and records the
        // change before the drive gets the value.
        if (s->stat & STAT_PWRDWN) {
            s->pins |= PINS_CRDY;
            s->stat &= uint8_t(~STAT_PWRDWN);
        }
        ide_ioport_write(s->ide, at, value);
    }
}

// Connects the handlers and resets the card. The slot must already be set, since its description
// is written here.
int dscm1xxxx_attach(void *opaque)
{
    md_s *s = static_cast<md_s *>(opaque);
    s->card.attr_read = md_attr_read;
    s->card.attr_write = md_attr_write;
    s->card.common_read = md_common_read;
    s->card.common_write = md_common_write;
    s->card.io_read = md_common_read;
    s->card.io_write = md_common_write;
    // The bytes are 0x00 and 0x02, giving 0x200. A tuple inserted ahead of the configuration tuple
    // would shift them, and these two offsets would have to follow.
    s->attr_base = s->card.cis[0x74] | (s->card.cis[0x76] << 8);
    s->io_base = 0;
    md_reset(s);
    md_interrupt_update(s);
    s->card.slot->card_string = "DSCM-1xxxx Hitachi Microdrive";
    return 0;
}

int dscm1xxxx_detach(void *opaque)
{
    md_reset(static_cast<md_s *>(opaque));
    return 0;
}

// The order and width of the fields must match md_load exactly, because the stream carries no
// markers between them.
void md_save(GORFFile *f, void *opaque)
{
    md_s *s = static_cast<md_s *>(opaque);
    for (uint8_t v : {s->opt, s->stat, s->pins, s->ctrl})
        gorf_put_byte(f, v);
    gorf_put_be16(f, s->io);
    gorf_put_byte(f, uint8_t(s->cycle));
    gorf_put_byte(f, s->ide->cmd);
    // The selected drive is stored as 0 or 1, since a pointer would mean nothing after loading.
    gorf_put_byte(f, s->ide->cur_drive != s->ide);
    for (IDEState &d : s->ide)
        ide_save(f, &d);
}

int md_load(GORFFile *f, void *opaque, int version_id)
{
    md_s *s = static_cast<md_s *>(opaque);
    // Another version is refused before anything is read, which leaves the state unchanged.
    if (version_id != 0)
        return -22;
    for (uint8_t *v : {&s->opt, &s->stat, &s->pins, &s->ctrl})
        *v = uint8_t(gorf_get_byte(f));
    s->io = uint16_t(gorf_get_be16(f));
    s->cycle = gorf_get_byte(f);
    // One command byte was saved and both drives receive it.
    s->ide[0].cmd = s->ide[1].cmd = uint8_t(gorf_get_byte(f));
    s->ide->cur_drive = &s->ide[gorf_get_byte(f) ? 1 : 0];
    for (IDEState &d : s->ide)
        ide_load(f, &d, 0);
    return 0;
}

// Gives each card its own instance number under the shared savevm name.
int md_instances;

}  // namespace

// Builds a detached card around the drive. Register handlers and the attribute base are filled in
// later by attach.
pcmcia_card_s *dscm1xxxx_init(BlockDriverState *bdrv)
{
    md_s *md = static_cast<md_s *>(gorf_mallocz(sizeof(md_s)));
    if (!md)
        return nullptr;
    // The 65 tuple bytes go to even offsets up to 128, within CIS_LEN, and the odd bytes stay
    // zero. The table is shared, and each new card writes the same contents.
    for (size_t i = 0; i < sizeof(cis_tuples); i++)
        dscm1xxxx_cis[2 * i] = cis_tuples[i];
    // attach and detach cast their argument to md_s, so they must be given this pointer and not
    // the card's own address.
    md->card.state = md;
    md->card.attach = dscm1xxxx_attach;
    md->card.detach = dscm1xxxx_detach;
    md->card.cis = dscm1xxxx_cis;
    md->card.cis_len = CIS_LEN;
    ide_init2(md->ide, bdrv, nullptr, *gorf_allocate_irqs(md_set_irq, md, 1));
    md->ide->is_cf = 1;
    md->ide->mdata_size = 32;
    md->ide->mdata_storage = static_cast<uint8_t *>(gorf_mallocz(32));
    register_savevm("microdrive", md_instances++, 0, md_save, md_load, md);
    return &md->card;
}
