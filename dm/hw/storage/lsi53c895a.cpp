// The LSI53C895A PCI function: the register file through 256 I/O ports and
// a 1 KB memory window, the 8 KB script RAM, the interrupt line, and the
// targets' callbacks that hand data and status back to the SCRIPTS engine.
#include "dm/hw/storage/lsi53c895a.h"

#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/timers.h"

#include <stdio.h>
#include <string.h>

// Turns port and memory accesses into byte-wide register reads and writes, and turns the register
// state into the level of one PCI interrupt line. Wide accesses are split into bytes in ascending
// order, so an effect tied to the top byte of a register sees the lower bytes already stored. Some
// writes start, resume or stop the SCRIPTS engine, and the targets report back through
// lsi_command_complete, which wakes the engine or parks the data for a reselection. Everything
// works on one LSIState, created by lsi_scsi_init before targets are attached to it.
#define BADF(...) fprintf(stderr, "lsi_scsi: error: " __VA_ARGS__)

namespace {

uint8_t byte_of(uint32_t v, int n)
{
    return uint8_t(v >> (8 * n));
}

void set_byte(uint32_t *v, int n, uint8_t b)
{
    *v = (*v & ~(0xFFu << (8 * n))) | (uint32_t(b) << (8 * n));
}

// The 32-bit registers from 0xA0 to 0xDF; null for the offsets without one.
uint32_t *lsi_reg32(LSIState *s, int offset)
{
    // One slot per four bytes from 0xA0, in address order: 0xB8 gives (0xB8 - 0xA0) >> 2 = 6,
    // dnad64. The caller must have checked the range, since the index is not bounded here.
    uint32_t *regs[16] = {&s->mmrs,   &s->mmws, &s->sfs, &s->drs, &s->sbms, &s->dmbs,
                          &s->dnad64, nullptr,  &s->pmjad1, &s->pmjad2, &s->rbc, &s->ua,
                          nullptr,    &s->ia,   &s->sbc, &s->csbc};
    return regs[(offset - 0xA0) >> 2];
}

// SCRATCHA at 0x34, SCRATCHB to SCRATCHR from 0x5C; null elsewhere.
uint32_t *lsi_scratch(LSIState *s, int offset)
{
    if (offset >= 0x34 && offset < 0x38)
        return &s->scratch[0];
    // Slot 0 belongs to SCRATCHA, hence the 1 +: 0x5C maps to scratch[1] and 0x9F to 1 + 67 / 4 =
    // 17, the last of the 18 words.
    if (offset >= 0x5C && offset < 0xA0)
        return &s->scratch[1 + (offset - 0x5C) / 4];
    return nullptr;
}

// Registers read as stored bytes of 32-bit fields.
uint32_t *lsi_word_reg(LSIState *s, int offset)
{
    // Dropping the low two bits lets the four byte offsets of a register find the same word; the
    // caller picks the byte with offset & 3.
    switch (offset & ~3) {
    case 0x10: return &s->dsa;
    case 0x1C: return &s->temp;
    case 0x2C: return &s->dsp;
    case 0x30: return &s->dsps;
    }
    if (uint32_t *p = lsi_scratch(s, offset))
        return p;
    if (offset >= 0xA0 && offset < 0xE0)
        return lsi_reg32(s, offset);
    return nullptr;
}

// Plain byte registers, read and written as they are.
uint8_t *lsi_byte_reg(LSIState *s, int offset)
{
    // Being listed here makes a register readable, not writable: SSID and SIDL are found here, but
    // lsi_plain_writable refuses them before a write gets this far.
    switch (offset) {
    case 0x00: return &s->scntl0;
    case 0x01: return &s->scntl1;
    case 0x02: return &s->scntl2;
    case 0x03: return &s->scntl3;
    case 0x04: return &s->scid;
    case 0x05: return &s->sxfer;
    case 0x06: return &s->sdid;
    case 0x0A: return &s->ssid;
    case 0x0D: return &s->sstat0;
    case 0x0E: return &s->sstat1;
    case 0x14: return &s->istat0;
    case 0x16: return &s->mbox0;
    case 0x17: return &s->mbox1;
    case 0x1B: return &s->ctest3;
    case 0x21: return &s->ctest4;
    case 0x22: return &s->ctest5;
    case 0x27: return &s->dcmd;
    case 0x38: return &s->dmode;
    case 0x39: return &s->dien;
    case 0x3B: return &s->dcntl;
    case 0x40: return &s->sien0;
    case 0x41: return &s->sien1;
    case 0x48: return &s->stime0;
    case 0x4A: return &s->respid0;
    case 0x4B: return &s->respid1;
    case 0x4D: return &s->stest1;
    case 0x4E: return &s->stest2;
    case 0x4F: return &s->stest3;
    case 0x50: return &s->sidl;
    case 0x56: return &s->ccntl0;
    case 0x57: return &s->ccntl1;
    }
    return nullptr;
}

// Returns the register with the fixed bits of extra added, then clears it unless keep is set. The
// value is taken before the clearing, and the interrupt line is recomputed after it, so reading
// the last pending cause lowers the line.
uint8_t lsi_read_and_clear(LSIState *s, uint8_t *reg, uint8_t extra, bool keep)
{
    uint8_t v = *reg | extra;
    if (!keep)
        *reg = 0;
    lsi_update_irq(s);
    return v;
}

}  // namespace

// Offsets with a computed value or a read side effect come first, then stored bytes, then bytes of
// 32-bit fields; an offset found nowhere reads 0. The mask makes a wide access that runs past 0xFF
// continue at offset 0.
uint8_t lsi_reg_readb(LSIState *s, int offset)
{
    offset &= 0xFF;
    switch (offset) {
    case 0x07: return 0x7F;  // GPREG
    case 0x0C:  // DSTAT: kept while an interrupt-on-the-fly is pending
        // Bit 7 is added to the result and not stored in dstat; stored there, it would keep DIP
        // set in lsi_update_irq.
        return lsi_read_and_clear(s, &s->dstat, 0x80, s->istat0 & LSI_ISTAT0_INTF);
    case 0x0F: return (s->scntl1 & LSI_SCNTL1_CON) ? 0 : 0x02;  // SSTAT2
    case 0x18: return 0xFF;  // CTEST0
    case 0x1A: {  // CTEST2: reading clears SIGP
        // The base value is 0x11. With SIGP set the first read gives 0x51 and the next 0x11.
        uint8_t v = LSI_CTEST2_DACK | 0x10;
        if (s->istat0 & LSI_ISTAT0_SIGP) {
            s->istat0 &= uint8_t(~LSI_ISTAT0_SIGP);
            v |= 0x40;
        }
        return v;
    }
    // DBC shows 24 bits, because 0x27 is DCMD: a 4-byte read at 0x24 gives the count in the low
    // three bytes and the command in the top one.
    case 0x24:
    case 0x25:
    case 0x26: return byte_of(s->dbc, offset - 0x24);
    case 0x42: return lsi_read_and_clear(s, &s->sist0, 0, false);
    case 0x43: return lsi_read_and_clear(s, &s->sist1, 0, false);
    case 0x47: return 0x0F;  // GPCNTL0
    case 0x52: return 0xE0;  // STEST4
    case 0x58: return (s->sstat1 & PHASE_MASK) == PHASE_MI ? s->msg[0] : 0;  // SBDL
    }
    if (uint8_t *p = lsi_byte_reg(s, offset))
        return *p;
    if (uint32_t *p = lsi_word_reg(s, offset))
        return byte_of(*p, offset & 3);
    return 0;
}

namespace {

void lsi_write_scntl1(LSIState *s, uint8_t val)
{
    s->scntl1 = val & ~0x01;
    if (val & LSI_SCNTL1_IARB)
        BADF("Immediate Arbritration not implemented\n");
    // Setting RST raises the reset interrupt at once, and the status bit in SSTAT0 stays up until
    // a later write clears RST.
    if (val & LSI_SCNTL1_RST) {
        s->sstat0 |= LSI_SSTAT0_RST;
        lsi_script_scsi_interrupt(s, LSI_SIST0_RST, 0);
    } else {
        s->sstat0 &= uint8_t(~LSI_SSTAT0_RST);
    }
}

void lsi_write_istat0(LSIState *s, uint8_t val)
{
    // The low four bits are status, so the guest's values for them are ignored here; the high four
    // are its commands and are stored.
    s->istat0 = (s->istat0 & 0x0F) | (val & 0xF0);
    if (val & LSI_ISTAT0_ABRT)
        lsi_script_dma_interrupt(s, LSI_DSTAT_ABRT);
    // INTF is cleared by writing a one to it. The line must be recomputed, since INTF raises it
    // without any enable bit.
    if (val & LSI_ISTAT0_INTF) {
        s->istat0 &= uint8_t(~LSI_ISTAT0_INTF);
        lsi_update_irq(s);
    }
    // SIGP ends a wait for reselection: the engine leaves the wait and goes on at the address held
    // in dnad. In any other state the bit just stays set until CTEST2 is read.
    if (s->waiting == 1 && (val & LSI_ISTAT0_SIGP)) {
        s->waiting = 0;
        s->dsp = s->dnad;
        lsi_execute_script(s);
    }
    // The reset comes last, so it also wipes whatever the other bits of the same write have just
    // set in the registers.
    if (val & LSI_ISTAT0_SRST)
        lsi_soft_reset(s);
}

bool lsi_running(LSIState *s)
{
    return s->istat1 & LSI_ISTAT1_SRUN;
}

// Writes with an effect; false for the offsets without one.
bool lsi_write_special(LSIState *s, int offset, uint8_t val)
{
    // Returning true ends the write, even where the value is dropped, as for the read-only status
    // registers. Returning false lets lsi_reg_writeb try a plain store.
    switch (offset) {
    case 0x00:
        s->scntl0 = val;
        if (val & 0x20)
            BADF("Start sequence not implemented\n");
        return true;
    case 0x01: lsi_write_scntl1(s, val); return true;
    case 0x02: s->scntl2 = val & 0xF6; return true;
    case 0x06:
        s->sdid = val & 0x0F;
        if ((val & 0x0F) != (s->ssid & 0x0F))
            BADF("Destination ID does not match SSID\n");
        return true;
    case 0x07:  // GPREG
    case 0x0C:  // DSTAT
    case 0x0D:  // SSTAT0-2
    case 0x0E:
    case 0x0F:
    case 0x47:  // GPCNTL
        return true;
    case 0x08: s->sfbr = val; return true;
    case 0x14: lsi_write_istat0(s, val); return true;
    case 0x1B: s->ctest3 = val & 0x0F; return true;
    case 0x21:
        s->ctest4 = val;
        if (val & 7)
            BADF("Unimplemented CTEST4-FBL 0x%x\n", val);
        return true;
    case 0x22:
        s->ctest5 = val;
        if (val >= 0x40)
            BADF("CTEST5 DMA increment not implemented\n");
        return true;
    case 0x2F:
        // The top byte of DSP starts the engine, so the lower three must be written first;
        // lsi_reg_write does so for a 32-bit write to 0x2C. In manual mode the address is stored
        // and the start is left to DCNTL's STD bit.
        set_byte(&s->dsp, 3, val);
        if (!(s->dmode & LSI_DMODE_MAN) && !lsi_running(s))
            lsi_execute_script(s);
        return true;
    case 0x38:
        s->dmode = val;
        if (val & 0x30)
            BADF("IO mappings not implemented\n");
        return true;
    // Enable masks feed the line directly: enabling a cause that is already pending raises the
    // interrupt now, and masking it lowers the line.
    case 0x39: s->dien = val; lsi_update_irq(s); return true;
    case 0x3B:
        // STD is a trigger and is not kept, so it reads back as 0: writing 0x14 stores 0x10 and
        // starts the engine if it is idle.
        s->dcntl = val & ~(0x40 | 0x04);
        if ((val & LSI_DCNTL_STD) && !lsi_running(s))
            lsi_execute_script(s);
        return true;
    case 0x40: s->sien0 = val; lsi_update_irq(s); return true;
    case 0x41: s->sien1 = val; lsi_update_irq(s); return true;
    case 0x49:
        // No delay is modelled: any nonzero value in the low four bits makes the general-purpose
        // timer expire immediately.
        if (val & 0x0F)
            lsi_script_scsi_interrupt(s, 0, LSI_SIST1_GEN);
        return true;
    case 0x4E:
        s->stest2 = val;
        if (val & 1)
            BADF("Low level mode not implemented\n");
        return true;
    case 0x4F:
        s->stest3 = val;
        if (val & 0x41)
            BADF("SCSI FIFO test mode not implemented\n");
        return true;
    }
    return false;
}

// Registers a write stores as it comes.
bool lsi_plain_writable(int offset)
{
    switch (offset) {
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x16:
    case 0x17:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x48:
    case 0x4A:
    case 0x4B:
    case 0x4D:
    case 0x56:
    case 0x57:
        return true;
    }
    // These ranges include offsets without a register, such as 0xBC; a write there passes this
    // test, finds no field and is dropped without a message.
    return (offset >= 0x10 && offset < 0x14) || (offset >= 0x1C && offset < 0x20) ||
           (offset >= 0x30 && offset < 0x38) || (offset >= 0x5C && offset < 0xE0);
}

}  // namespace

void lsi_reg_writeb(LSIState *s, int offset, uint8_t val)
{
    offset &= 0xFF;
    // Effects must be tried before the plain store, because offsets such as 0x2F and 0x39 also
    // have a field that the lookups below would find.
    if (lsi_write_special(s, offset, val))
        return;
    if (!lsi_plain_writable(offset)) {
        BADF("Unhandled writeb 0x%x = 0x%x\n", offset, val);
        return;
    }
    if (uint8_t *p = lsi_byte_reg(s, offset))
        *p = val;
    else if (uint32_t *p = lsi_word_reg(s, offset))
        set_byte(p, offset & 3, val);
}

// ---- Interrupts ----

void lsi_update_irq(LSIState *s)
{
    // The level needs a cause together with its enable bit, except for INTF, which has none. Code
    // that changes a status register, an enable mask or INTF has to call this afterwards, or the
    // line goes stale.
    int level = (s->dstat & s->dien) || (s->sist0 & s->sien0) || (s->sist1 & s->sien1) ||
                (s->istat0 & LSI_ISTAT0_INTF);
    // DIP and SIP follow the status registers and ignore the enable masks, so a polling driver
    // sees a cause that is masked off from the line.
    if (s->dstat)
        s->istat0 |= LSI_ISTAT0_DIP;
    else
        s->istat0 &= uint8_t(~LSI_ISTAT0_DIP);
    if (s->sist0 || s->sist1)
        s->istat0 |= LSI_ISTAT0_SIP;
    else
        s->istat0 &= uint8_t(~LSI_ISTAT0_SIP);
    gorf_set_irq(s->pci_dev.irq[0], level);
}

void lsi_stop_script(LSIState *s)
{
    s->istat1 &= uint8_t(~LSI_ISTAT1_SRUN);
}

// Stops the engine whether or not the cause is enabled in DIEN; the mask decides only whether the
// line rises.
void lsi_script_dma_interrupt(LSIState *s, int stat)
{
    s->dstat |= uint8_t(stat);
    lsi_update_irq(s);
    lsi_stop_script(s);
}

// Causes accumulate until SIST0 and SIST1 are read. For example, GEN (0x02) with SIEN1 at 0 leaves
// the engine running, as 0xFC lacks that bit, while RST (0x02) in SIST0 is within 0x8F and stops
// it.
void lsi_script_scsi_interrupt(LSIState *s, int stat0, int stat1)
{
    s->sist0 |= uint8_t(stat0);
    s->sist1 |= uint8_t(stat1);
    // Completion, selection and reselection stop the engine only when
    // enabled; a selection time-out never does by itself.
    if ((s->sist0 & (s->sien0 | 0x8F)) || (s->sist1 & (s->sien1 | 0xFC) & 0xFB))
        lsi_stop_script(s);
    lsi_update_irq(s);
}

// Resets registers and the engine's running and waiting state. Mapped addresses, attached targets,
// the command queue and the resume timer are left alone.
void lsi_soft_reset(LSIState *s)
{
    s->carry = 0;
    s->waiting = 0;
    s->dsa = s->dnad = s->dbc = s->temp = 0;
    memset(s->scratch, 0, sizeof(s->scratch));
    s->istat0 = s->istat1 = s->dcmd = s->dstat = s->dien = 0;
    s->sist0 = s->sist1 = s->sien0 = s->sien1 = 0;
    s->mbox0 = s->mbox1 = s->dfifo = 0;
    s->ctest3 = s->ctest4 = s->ctest5 = s->ccntl0 = s->ccntl1 = 0;
    s->dsp = s->dsps = 0;
    s->dmode = s->dcntl = 0;
    s->scntl1 = s->scntl2 = s->scntl3 = 0;
    s->sstat0 = s->sstat1 = s->sxfer = s->socl = 0;
    s->stest1 = s->stest2 = s->stest3 = s->sidl = s->stime0 = s->respid1 = 0;
    s->mmrs = s->mmws = s->sfs = s->drs = s->sbms = s->dmbs = s->dnad64 = 0;
    s->pmjad1 = s->pmjad2 = s->rbc = s->ua = s->ia = s->sbc = s->csbc = 0;
    s->scntl0 = 0xC0;
    // The adapter is ID 7, and RESPID0 has one bit per ID, so it starts as 1 << 7 = 0x80.
    s->scid = 7;
    s->respid0 = 0x80;
}

// ---- Targets ----

namespace {

lsi_queue *lsi_find_queued(LSIState *s, uint32_t tag)
{
    // Only the first active_commands entries are in use; queue_len is the size of the array and
    // may be larger.
    for (int i = 0; i < s->active_commands; i++)
        if (s->queue[i].tag == tag)
            return &s->queue[i];
    return nullptr;
}

// Data for a command that is not the connected one: noted for its
// reselection.
void lsi_queue_data(LSIState *s, uint32_t tag, uint32_t len)
{
    lsi_queue *p = lsi_find_queued(s, tag);
    if (!p) {
        BADF("IO with unknown tag %d\n", int(tag));
        return;
    }
    if (p->pending)
        BADF("Multiple IO pending for tag %d\n", int(tag));
    // A second report for the same tag replaces the first after the message. Zero means nothing is
    // ready.
    p->pending = len;
    // If the script is already waiting for a reselection, the target reconnects at once; otherwise
    // the length stays in the queue entry.
    if (s->waiting == 1) {
        lsi_reselect(s, tag);
        lsi_resume_script(s);
    }
}

}  // namespace

// A target calls this when it has data ready, with arg the byte count, or when a command is done,
// with arg the status byte.
void lsi_command_complete(void *opaque, int reason, uint32_t tag, uint32_t arg)
{
    LSIState *s = static_cast<LSIState *>(opaque);
    // The direction is read from the current phase now, before the switch to the status phase
    // below overwrites it.
    int out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
    if (reason == SCSI_REASON_DONE) {
        s->sense = int(arg);
        s->command_complete = 2;
        if (s->waiting && s->dbc != 0)
            lsi_bad_phase(s, out, PHASE_ST);  // a short transfer
        else
            lsi_set_phase(s, PHASE_ST);
        lsi_resume_script(s);
        return;
    }
    // During a wait for reselection even the current tag goes through the queue, because the
    // target has to reselect before its data can move.
    if (s->waiting == 1 || tag != s->current_tag) {
        lsi_queue_data(s, tag, arg);
        return;
    }
    s->current_dma_len = arg;
    s->command_complete = 1;
    // With the engine not waiting, recording the length and the flag is enough. In the other cases
    // it is held up on this data: it resumes directly if no bytes are left in DBC, else the
    // transfer is carried on.
    if (!s->waiting)
        return;
    if (s->waiting == 1 || s->dbc == 0)
        lsi_resume_script(s);
    else
        lsi_do_dma(s, out);
}

// ---- Accesses ----

namespace {

uint32_t lsi_reg_read(LSIState *s, int offset, int size)
{
    uint32_t v = 0;
    // Each byte has its own side effect: a 2-byte read at 0x42 returns and clears both SIST0 and
    // SIST1.
    for (int i = 0; i < size; i++)
        v |= uint32_t(lsi_reg_readb(s, offset + i)) << (8 * i);
    return v;
}

void lsi_reg_write(LSIState *s, int offset, uint32_t val, int size)
{
    // Ascending order matters: the byte at 0x2F may start the engine, so 0x2C to 0x2E must be in
    // place by then.
    for (int i = 0; i < size; i++)
        lsi_reg_writeb(s, offset + i, uint8_t(val >> (8 * i)));
}

template <int size>
uint32_t lsi_mmio_read(void *opaque, uint64_t addr)
{
    return lsi_reg_read(static_cast<LSIState *>(opaque), int(addr & 0xFF), size);
}

template <int size>
void lsi_mmio_write(void *opaque, uint64_t addr, uint32_t val)
{
    lsi_reg_write(static_cast<LSIState *>(opaque), int(addr & 0xFF), val, size);
}

template <int size>
uint32_t lsi_io_read(void *opaque, uint32_t addr)
{
    return lsi_reg_read(static_cast<LSIState *>(opaque), int(addr & 0xFF), size);
}

template <int size>
void lsi_io_write(void *opaque, uint32_t addr, uint32_t val)
{
    lsi_reg_write(static_cast<LSIState *>(opaque), int(addr & 0xFF), val, size);
}

template <int size>
uint32_t lsi_ram_read(void *opaque, uint64_t addr)
{
    LSIState *s = static_cast<LSIState *>(opaque);
    // The index wraps at 2048 words, so addresses repeat every 8 KB and cannot leave the array.
    uint32_t word = s->script_ram[(addr >> 2) & (LSI_SCRIPT_RAM_WORDS - 1)];
    if (size == 4)
        return word;
    // The mask is 3 for bytes and 2 for 16-bit accesses: a byte at address 5 is word 1 shifted by
    // 8, and a 16-bit access at 6 is word 1 shifted by 16. An odd 16-bit address is rounded down
    // within its word.
    uint32_t shift = (addr & (4 - size)) * 8;
    return (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
}

template <int size>
void lsi_ram_write(void *opaque, uint64_t addr, uint32_t val)
{
    LSIState *s = static_cast<LSIState *>(opaque);
    uint32_t *word = &s->script_ram[(addr >> 2) & (LSI_SCRIPT_RAM_WORDS - 1)];
    // Full words must leave here, because the mask below covers 8 or 16 bits only.
    if (size == 4) {
        *word = val;
        return;
    }
    uint32_t shift = (addr & (4 - size)) * 8;
    uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    *word = (*word & ~mask) | ((val << shift) & mask);
}

// Each table holds the handlers for 1, 2 and 4 bytes, in that order.
CPUReadMemoryFunc *lsi_mmio_readfn[3] = {lsi_mmio_read<1>, lsi_mmio_read<2>, lsi_mmio_read<4>};
CPUWriteMemoryFunc *lsi_mmio_writefn[3] = {lsi_mmio_write<1>, lsi_mmio_write<2>,
                                           lsi_mmio_write<4>};
CPUReadMemoryFunc *lsi_ram_readfn[3] = {lsi_ram_read<1>, lsi_ram_read<2>, lsi_ram_read<4>};
CPUWriteMemoryFunc *lsi_ram_writefn[3] = {lsi_ram_write<1>, lsi_ram_write<2>,
                                          lsi_ram_write<4>};

LSIState *lsi_of(PCIDevice *pci_dev)
{
    // Valid only while pci_dev is the first member of LSIState, so that both share one address.
    return reinterpret_cast<LSIState *>(pci_dev);
}

void lsi_io_mapfunc(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    LSIState *s = lsi_of(pci_dev);
    int base = int(addr);
    register_ioport_write(base, 256, 1, lsi_io_write<1>, s);
    register_ioport_read(base, 256, 1, lsi_io_read<1>, s);
    register_ioport_write(base, 256, 2, lsi_io_write<2>, s);
    register_ioport_read(base, 256, 2, lsi_io_read<2>, s);
    register_ioport_write(base, 256, 4, lsi_io_write<4>, s);
    register_ioport_read(base, 256, 4, lsi_io_read<4>, s);
}

void lsi_mmio_mapfunc(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    cpu_register_physical_memory(addr, 0x400, uint32_t(lsi_of(pci_dev)->mmio_io_addr));
}

void lsi_ram_mapfunc(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    LSIState *s = lsi_of(pci_dev);
    // The base is kept in the state as well, since programs refer to the script RAM by its bus
    // address.
    s->script_ram_base = addr;
    cpu_register_physical_memory(addr, 0x2000, uint32_t(s->ram_io_addr));
}

void lsi_resume_timer(void *opaque)
{
    LSIState *s = static_cast<LSIState *>(opaque);
    // An abort or a reset does not cancel the timer, so the state is checked again here: a stopped
    // engine, or one waiting for a target, must not be restarted.
    if (lsi_running(s) && s->waiting == 0)
        lsi_execute_script(s);
}

}  // namespace

void *lsi_scsi_init(PCIBus *bus, int devfn)
{
    LSIState *s = reinterpret_cast<LSIState *>(pci_register_device(
        bus, "LSI53C895A SCSI HBA", sizeof(LSIState), devfn, nullptr, nullptr));
    if (!s) {
        fprintf(stderr, "lsi-scsi: Failed to register PCI device\n");
        return nullptr;
    }
    uint8_t *c = s->pci_dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x1000);
    pci_set_word(c + PCI_DEVICE_ID, 0x0012);
    // Base class 01h with subclass 00h marks a SCSI storage controller in PCI configuration space.
    c[PCI_CLASS_DEVICE] = 0x00;
    c[PCI_CLASS_DEVICE + 1] = 0x01;
    // Pin 1 is INTA, the line lsi_update_irq drives as irq[0].
    c[PCI_INTERRUPT_PIN] = 1;
    s->mmio_io_addr = cpu_register_io_memory(0, lsi_mmio_readfn, lsi_mmio_writefn, s);
    s->ram_io_addr = cpu_register_io_memory(0, lsi_ram_readfn, lsi_ram_writefn, s);
    pci_register_io_region(&s->pci_dev, 0, 256, PCI_ADDRESS_SPACE_IO, lsi_io_mapfunc);
    pci_register_io_region(&s->pci_dev, 1, 0x400, PCI_ADDRESS_SPACE_MEM, lsi_mmio_mapfunc);
    pci_register_io_region(&s->pci_dev, 2, 0x2000, PCI_ADDRESS_SPACE_MEM, lsi_ram_mapfunc);
    // The queue starts with room for one command and none active.
    s->queue = static_cast<lsi_queue *>(gorf_mallocz(sizeof(lsi_queue)));
    s->queue_len = 1;
    s->active_commands = 0;
    s->resume_timer = gorf_new_timer(vm_clock, lsi_resume_timer, s);
    lsi_soft_reset(s);
    return s;
}

void lsi_scsi_attach(void *opaque, BlockDriverState *bd, int id)
{
    LSIState *s = static_cast<LSIState *>(opaque);
    if (!s)
        return;
    // An ID of -1 takes the first free slot. With all seven taken the loop ends at 7, which the
    // range check below rejects.
    if (id == -1) {
        for (id = 0; id < LSI_MAX_DEVS && s->scsi_dev[id]; id++) {
        }
    }
    if (id < 0 || id >= LSI_MAX_DEVS) {
        BADF("Bad Device ID %d\n", id);
        return;
    }
    // Replacing a target drops the current_dev pointer first, so it does not point at the
    // destroyed device.
    if (s->scsi_dev[id]) {
        if (s->current_dev == s->scsi_dev[id])
            s->current_dev = nullptr;
        s->scsi_dev[id]->destroy(s->scsi_dev[id]);
    }
    // The generic target is tried first; if it gives no device, the drive is attached as an
    // emulated disk. Both report through lsi_command_complete.
    s->scsi_dev[id] = scsi_generic_init(bd, 1, lsi_command_complete, s);
    if (!s->scsi_dev[id])
        s->scsi_dev[id] = scsi_disk_init(bd, 1, lsi_command_complete, s);
}
