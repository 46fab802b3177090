/*
 * Emulates a PCI Ethernet adapter whose registers live in a byte array, s->mem, reached through a
 * memory BAR and an I/O BAR. A guest write is stored there first and then acted on by a handler
 * for its width, which changes the array again where the register must read differently. Commands
 * use the address last loaded into s->pointer: the command unit walks linked blocks in guest RAM
 * and finishes them before the guest's write returns, while the receive unit fills one descriptor
 * per accepted frame. Both units report through eepro100_interrupt, which weighs pending causes
 * against the mask to drive one PCI line. nic_init ties the device, its EEPROM, the network client
 * and the saved state together.
 */
#include "dm/hw/net/eepro100.h"

#include "dm/guest_memory.h"
#include "dm/hw/net/eth_frame.h"
#include "dm/ioport.h"
#include "dm/net.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/settings.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <initializer_list>

namespace {

// Byte offsets into s->mem. A wider access can cover several of them: a 16-bit write at SCBCmd
// carries the command in its low byte and SCBIntmask in its high byte.
enum {
    SCBStatus = 0,
    SCBAck = 1,
    SCBCmd = 2,
    SCBIntmask = 3,
    SCBPointer = 4,
    SCBPort = 8,
    SCBeeprom = 14,
    SCBCtrlMDI = 16,
};

// Both unit states share the SCBStatus byte, the cu value in bits 7 and 6, the ru value in bits 5
// to 2. A suspended command unit beside a ready receive unit gives 1 << 6 | 4 << 2 = 0x50.
enum : uint8_t { cu_idle = 0, cu_suspended = 1, cu_active = 2 };
enum : uint8_t { ru_idle = 0, ru_suspended = 1, ru_ready = 4 };

// Bits of SCBAck and scb_stat. The upper three can be masked singly through the same bit of
// SCBIntmask; CAUSE_MDI and CAUSE_SWI sit in the low nibble and are held back by mask bit 0 alone.
enum : uint8_t {
    CAUSE_CX = 0x80,
    CAUSE_FR = 0x40,
    CAUSE_CNA = 0x20,
    CAUSE_MDI = 0x08,
    CAUSE_SWI = 0x04,
};

enum { CmdIASetup = 1, CmdConfigure = 2, CmdMulticastList = 3, CmdTx = 4 };
// Flags of the command word at offset 2 of a block, above the action number in bits 2 to 0.
// Receive descriptors keep CMD_SUSPEND in the same place.
enum : uint16_t { CMD_INTR = 0x2000, CMD_SUSPEND = 0x4000, CMD_EL = 0x8000 };
// Flags of the status word at offset 0. A command block that worked gets 0xA000 ORed in and one
// that failed 0x8000, so the guest sees it finished either way.
enum : uint16_t { STATUS_C = 0x8000, STATUS_OK = 0x2000 };

// Wires of the serial EEPROM as bits of SCBeeprom. The guest drives the first three; EEPROM_DO is
// taken from the chip at the time of the read.
enum { EEPROM_CS = 0x02, EEPROM_SK = 0x01, EEPROM_DI = 0x04, EEPROM_DO = 0x08 };

// A command list linked into a circle without a suspend or end bit would
// keep the main thread for ever; after this many blocks the unit stops.
constexpr int MAX_COMMAND_BLOCKS = 4096;
// Capacity of tx_frame::buf; take_tbd checks against it before copying a piece.
constexpr int TX_BUFFER_SIZE = ETH_MAX_FRAME;

// Indexed by PHY register number. All 32 are candidates for s->mdimem, but mdi_write lets the
// guest reach registers 0 to 6 only.
const uint16_t mdi_defaults[32] = {0x3000, 0x780D, 0x02A8, 0x0154, 0x05E1, 0, 0,      0, 0,     0,
                                   0,      0,      0,      0,      0,      0, 0x0003, 0, 0x0001};

// Guest structures are little-endian. Building values from single bytes makes these helpers
// independent of the host's byte order and of the pointer's alignment.
uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p)
{
    return le16(p) | uint32_t(le16(p + 2)) << 16;
}
// Keeps the low 16 bits of v and drops the rest; put_le32 relies on that when it passes the whole
// value for the lower half.
void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// All or nothing: the range is checked before the copy, so on false the caller's buffer is
// unchanged. Callers must test the result before using what they asked for.
bool dma_read(uint32_t addr, void *buf, uint32_t len)
{
    if (!guest_ram_holds(addr, len))
        return false;
    cpu_physical_memory_read(addr, buf, int(len));
    return true;
}

bool dma_write(uint32_t addr, const void *buf, uint32_t len)
{
    if (!guest_ram_holds(addr, len))
        return false;
    cpu_physical_memory_write(addr, buf, int(len));
    return true;
}

uint8_t cu_state(const EEPRO100State *s)
{
    return s->mem[SCBStatus] >> 6;
}
// Masking with 0x3F keeps the receive unit's bits; set_ru_state keeps the command unit's with
// 0xC3. Writing the whole byte would reset the other unit.
void set_cu_state(EEPRO100State *s, uint8_t st)
{
    s->mem[SCBStatus] = uint8_t((s->mem[SCBStatus] & 0x3F) | st << 6);
}
uint8_t ru_state(const EEPRO100State *s)
{
    return (s->mem[SCBStatus] >> 2) & 0x0F;
}
void set_ru_state(EEPRO100State *s, uint8_t st)
{
    s->mem[SCBStatus] = uint8_t((s->mem[SCBStatus] & 0xC3) | st << 2);
}

// Passes on changes of level only; int_stat remembers the last one. Callers give 0 or 1.
void set_line(EEPRO100State *s, int level)
{
    if (s->int_stat == level)
        return;
    s->int_stat = uint8_t(level);
    gorf_set_irq(s->pci_dev->irq[0], level);
}

// Latches a cause and recomputes the line; a cause of 0 just recomputes it, as after a mask
// change. With SCBIntmask at 0x80, mask is 0x7F, so CAUSE_CX alone is recorded but leaves the line
// low. Mask bit 0 set holds the line low for all causes.
void eepro100_interrupt(EEPRO100State *s, uint8_t cause)
{
    s->mem[SCBAck] |= cause;
    s->scb_stat = s->mem[SCBAck];
    uint8_t mask = uint8_t(~s->mem[SCBIntmask]);
    set_line(s, (s->scb_stat & (mask | 0x0F)) && (mask & 1));
}

// Writing a 1 clears that cause. The register write has already put val into SCBAck, so the byte
// is restored from scb_stat. With 0xA0 pending, writing 0x80 leaves 0x20 and the line stays as it
// was; it drops once nothing is pending.
void eepro100_acknowledge(EEPRO100State *s, uint8_t val)
{
    s->scb_stat &= uint8_t(~val);
    s->mem[SCBAck] = s->scb_stat;
    if (!s->scb_stat)
        set_line(s, 0);
}

// The new mask is already in s->mem when this runs, so passing 0 is enough to apply it. Bit 1
// additionally asks for a software interrupt.
void intmask_write(EEPRO100State *s, uint8_t val)
{
    eepro100_interrupt(s, (val & 0x02) ? CAUSE_SWI : 0);
}

// Rebuilds the EEPROM words that depend on the MAC address, then the registers and the PHY. Needs
// s->eeprom and s->macaddr set beforehand. Clearing s->mem also puts both units into their idle
// state, since that state is stored in SCBStatus.
void nic_selective_reset(EEPRO100State *s)
{
    uint16_t *words = eeprom93xx_data(s->eeprom);
    for (int i = 0; i < 3; ++i)
        words[i] = uint16_t(s->macaddr[2 * i] | s->macaddr[2 * i + 1] << 8);
    // Must precede the sum: word 63 is chosen so that all 64 words add up to 0xBABA modulo 65536,
    // and a later change to any word would break that.
    words[10] = 0x4000;
    uint16_t sum = 0;
    for (int i = 0; i < 63; ++i)
        sum = uint16_t(sum + words[i]);
    words[63] = uint16_t(0xBABA - sum);
    memset(s->mem, 0, sizeof s->mem);
    put_le32(s->mem + SCBCtrlMDI, 0x00200000);
    memcpy(s->mdimem, mdi_defaults, sizeof s->mdimem);
}

// Has the signature gorf_register_reset takes; port function 0 uses it too.
void nic_reset(void *opaque)
{
    nic_selective_reset(static_cast<EEPRO100State *>(opaque));
}

// Statistics in the chip's order, as the dump writes them.
void dump_statistics(EEPRO100State *s)
{
    const eepro100_stats_t &st = s->statistics;
    const uint32_t counters[16] = {st.tx_good_frames,       st.tx_max_collisions,
                                   st.tx_late_collisions,   st.tx_underruns,
                                   st.tx_lost_crs,          st.tx_deferred,
                                   st.tx_single_collisions, st.tx_multiple_collisions,
                                   st.tx_total_collisions,  st.rx_good_frames,
                                   st.rx_crc_errors,        st.rx_alignment_errors,
                                   st.rx_resource_errors,   st.rx_overrun_errors,
                                   st.rx_cdt_errors,        st.rx_short_frame_errors};
    uint8_t image[64];
    for (int i = 0; i < 16; ++i)
        put_le32(image + 4 * i, counters[i]);
    // statsaddr is used as an absolute address, without cu_base. If the 64 bytes do not fit in
    // RAM, nothing is written.
    dma_write(s->statsaddr, image, sizeof image);
}

// The frame's pieces: a buffer outside RAM or beyond a frame's size drops it.
struct tx_frame {
    uint8_t buf[TX_BUFFER_SIZE];
    uint32_t size = 0;
    bool bad = false;
};

// Appends the piece described by one 8-byte descriptor: address, 16-bit size, then a word whose
// bit 0 marks the last one. Returns true when the list ends here, which includes a descriptor that
// cannot be read. On any failure f.bad is set and f.size stays put, so the size never exceeds the
// buffer.
bool take_tbd(uint32_t at, tx_frame &f)
{
    uint8_t tbd[8];
    if (!dma_read(at, tbd, 8)) {
        f.bad = true;
        return true;
    }
    uint32_t addr = le32(tbd), size = le16(tbd + 4);
    if (f.size + size > TX_BUFFER_SIZE || !dma_read(addr, f.buf + f.size, size))
        f.bad = true;
    else
        f.size += size;
    return le16(tbd + 6) & 1;
}

// Gathers one frame and sends it. Up to two sources feed the same buffer: descriptors right behind
// the 16-byte block, taken until tcb_bytes are reached, and then the array at tbd_array. Returns
// false if any piece was bad, in which case nothing is sent and the good-frame counter stays
// unchanged.
bool transmit(EEPRO100State *s, uint32_t cb, const uint8_t *block)
{
    tx_frame f;
    uint32_t tbd_array = le32(block + 8);
    uint32_t tcb_bytes = le16(block + 12) & 0x3FFF;
    uint8_t tbd_count = block[15];
    uint32_t at = cb + 16;
    // The byte count ends this loop, not the end mark that take_tbd returns. Each pass must add at
    // least one byte or mark the frame bad, so it cannot run for ever.
    while (f.size < tcb_bytes && !f.bad) {
        uint32_t before = f.size;
        take_tbd(at, f);
        at += 8;
        if (f.size == before)
            f.bad = true;  // an empty piece would never reach the count
    }
    // All ones means that there is no descriptor array.
    if (tbd_array != 0xFFFFFFFF) {
        uint8_t counter = 0;
        // With this configuration bit clear, up to two of the array's descriptors are taken from
        // behind the block first. They count against tbd_count: with a count of 5 and two taken
        // here, at most three more come from tbd_array.
        if (!(s->configuration[6] & 0x10)) {
            for (int i = 0; i < 2 && !f.bad; ++i, at += 8) {
                if (take_tbd(at, f))
                    break;
                counter++;
            }
        }
        for (at = tbd_array; counter < tbd_count && !f.bad; at += 8, counter++)
            if (take_tbd(at, f))
                break;
    }
    if (f.bad)
        return false;
    // Without a network client the frame goes nowhere but still counts as sent.
    if (s->vc)
        gorf_send_packet(s->vc, f.buf, int(f.size));
    s->statistics.tx_good_frames++;
    return true;
}

// The list replaces the multicast filter: each address sets its hash bit.
void set_multicast_list(EEPRO100State *s, uint32_t cb)
{
    uint8_t count[2];
    memset(s->mult, 0, sizeof s->mult);
    if (!dma_read(cb + 8, count, 2))
        return;
    // The count is in bytes, and a trailing partial address is ignored: 14 bytes give the
    // addresses at 0 and 6, then 12 + 6 exceeds 14. An address outside RAM ends the loop and keeps
    // the bits set so far.
    for (uint32_t i = 0; i + 6 <= le16(count); i += 6) {
        uint8_t addr[6];
        if (!dma_read(cb + 10 + i, addr, 6))
            return;
        int idx = compute_mcast_idx(addr);
        // The index picks a byte and a bit in it, the same way address_accepted looks it up: 19 is
        // bit 3 of byte 2.
        s->mult[idx >> 3] |= uint8_t(1 << (idx & 7));
    }
}

// One block's action; false when it could not be done.
bool run_action(EEPRO100State *s, uint32_t cb, const uint8_t *block)
{
    switch (le16(block + 2) & 7) {
    case CmdIASetup:
        memcpy(s->macaddr, block + 8, 6);
        return true;
    case CmdConfigure:
        // The copy is checked as a whole, so a failure leaves the previous configuration in force.
        return dma_read(cb + 8, s->configuration, sizeof s->configuration);
    case CmdMulticastList:
        set_multicast_list(s, cb);
        return true;
    case CmdTx:
        return transmit(s, cb, block);
    // Actions without a case here, number 0 among them, do nothing and are reported as successful.
    default:
        return true;
    }
}

// Runs blocks from cu_base + cu_offset until one carries an end or suspend flag, a block cannot be
// read, or the limit is reached. The last two stop the unit as idle and raise CAUSE_CNA as well,
// so the guest learns that the unit has stopped.
void run_command_list(EEPRO100State *s)
{
    for (int n = 0; n < MAX_COMMAND_BLOCKS; ++n) {
        uint32_t cb = s->cu_base + s->cu_offset;
        uint8_t block[16];
        if (!dma_read(cb, block, sizeof block))
            break;
        // Moved to the next block before the flags are looked at, so a resume after a suspend goes
        // on behind the block that suspended.
        s->cu_offset = le32(block + 4);
        uint16_t command = le16(block + 2);
        bool done = run_action(s, cb, block);
        uint8_t status[2];
        // Keeps the other status bits the guest had there. The word is written before the
        // interrupt is raised, so a handler finds the block already complete.
        put_le16(status, le16(block) | STATUS_C | (done ? STATUS_OK : 0));
        dma_write(cb, status, 2);
        if (command & CMD_INTR)
            eepro100_interrupt(s, CAUSE_CX);
        if (command & (CMD_EL | CMD_SUSPEND)) {
            // The end flag wins if both are set.
            set_cu_state(s, (command & CMD_EL) ? cu_idle : cu_suspended);
            eepro100_interrupt(s, CAUSE_CNA);
            return;
        }
    }
    set_cu_state(s, cu_idle);
    eepro100_interrupt(s, CAUSE_CNA);
}

// Acts on the high nibble of the command byte; values without a case, 0 included, do nothing.
// Start takes its offset from s->pointer, while resume (0x20) continues at the cu_offset left by
// the last run.
void cu_command(EEPRO100State *s, uint8_t cmd)
{
    switch (cmd) {
    case 0x10:
        set_cu_state(s, cu_active);
        s->cu_offset = s->pointer;
        run_command_list(s);
        break;
    case 0x20:
        if (cu_state(s) != cu_suspended)
            set_cu_state(s, cu_suspended);
        set_cu_state(s, cu_active);
        run_command_list(s);
        break;
    case 0x40:
        s->statsaddr = s->pointer;
        break;
    case 0x50:
        dump_statistics(s);
        break;
    case 0x60:
        s->cu_base = s->pointer;
        break;
    case 0x70:
        dump_statistics(s);
        // Comes after the dump, so the guest gets the counts up to this moment before they restart
        // from 0.
        memset(&s->statistics, 0, sizeof s->statistics);
        break;
    }
}

// Acts on the low nibble. Start sets a new descriptor offset from s->pointer; resume keeps the
// offset that nic_receive advanced. Nothing is transferred here, as descriptors are used when
// frames arrive.
void ru_command(EEPRO100State *s, uint8_t cmd)
{
    switch (cmd) {
    case 1:
        set_ru_state(s, ru_ready);
        s->ru_offset = s->pointer;
        break;
    case 2:
        set_ru_state(s, ru_ready);
        break;
    case 6:
        s->ru_base = s->pointer;
        break;
    }
}

// One byte can command both units; the receive unit goes first, and both read the same s->pointer.
// Clearing SCBCmd afterwards tells a polling driver that the command was accepted.
void eepro100_write_command(EEPRO100State *s, uint8_t val)
{
    ru_command(s, val & 0x0F);
    cu_command(s, val & 0xF0);
    s->mem[SCBCmd] = 0;
}

void eeprom_wires(EEPRO100State *s, uint32_t val)
{
    eeprom93xx_write(s->eeprom, (val & EEPROM_CS) != 0, (val & EEPROM_SK) != 0,
                     (val & EEPROM_DI) != 0);
}

// Replaces the stored data-out bit with the chip's current one, because what the guest last wrote
// there says nothing about the chip's output.
uint32_t eeprom_read(EEPRO100State *s, uint32_t stored)
{
    return (stored & ~uint32_t(EEPROM_DO)) | (eeprom93xx_read(s->eeprom) ? EEPROM_DO : 0);
}

// The low two bits choose the function, the rest is an address aligned to 4. The self-test (1)
// completes at once by writing a nonzero signature and a zero result; function 3 has no effect.
void port_write(EEPRO100State *s, uint32_t val)
{
    uint32_t address = val & ~3u;
    switch (val & 3) {
    case 0:
        nic_reset(s);
        break;
    case 1: {
        uint8_t result[8];
        put_le32(result, 0xFFFFFFFF);
        put_le32(result + 4, 0);
        dma_write(address, result, sizeof result);
        break;
    }
    case 2:
        nic_selective_reset(s);
        break;
    }
}

// Splits the value into data (bits 0 to 15), register (16 to 20), PHY (21 to 25) and operation (26
// and 27; 1 writes, 2 reads), and finishes at once. Reading register 1 after a reset: 0x08210000
// returns 0x1821782D, the default 0x780D with 0x0020 added and ready bit 28 set.
void mdi_write(EEPRO100State *s, uint32_t val)
{
    uint16_t data = uint16_t(val);
    uint32_t reg = (val >> 16) & 0x1F, phy = (val >> 21) & 0x1F, opcode = (val >> 26) & 3;
    // Anything but a read or write of registers 0 to 6 on PHY 1 gets zero data and raises no
    // cause.
    if (phy != 1 || (opcode != 1 && opcode != 2) || reg > 6) {
        put_le32(s->mem + SCBCtrlMDI, val & 0xFFFF0000);
        return;
    }
    if (opcode == 1) {
        // Bit 15 restores registers 0 and 1; storing 0x3000 instead of the written data makes the
        // bit read back as clear. Otherwise bit 9 is dropped, so it reads as clear too.
        if (reg == 0 && (data & 0x8000)) {
            s->mdimem[0] = mdi_defaults[0];
            s->mdimem[1] = mdi_defaults[1];
            data = 0x3000;
        } else if (reg == 0) {
            data &= uint16_t(~0x0200);
        }
        // Register 1 ignores writes.
        if (reg != 1)
            s->mdimem[reg] = data;
    } else {
        if (reg == 0 && (data & 0x8000)) {
            s->mdimem[0] = mdi_defaults[0];
            s->mdimem[1] = mdi_defaults[1];
        }
        if (reg == 1)
            s->mdimem[1] |= 0x0020;
        if (reg == 5)
            s->mdimem[5] = 0x41FE;
        if (reg == 6)
            s->mdimem[6] = 0x0001;
        data = s->mdimem[reg];
    }
    s->mem[SCBAck] |= CAUSE_MDI;
    val |= 1u << 28;
    put_le32(s->mem + SCBCtrlMDI, (val & 0xFFFF0000) | data);
    // Bit 29 of the request decides whether completion also goes through the interrupt logic.
    if (val & (1u << 29))
        eepro100_interrupt(s, CAUSE_MDI);
}

// Writes the low bytes of val in little-endian order, as the guest sees them. An access reaching
// past the array is dropped whole; load answers such an access with 0.
void store(EEPRO100State *s, uint32_t addr, uint32_t val, int size)
{
    if (addr + uint32_t(size) > sizeof s->mem)
        return;
    for (int i = 0; i < size; ++i)
        s->mem[addr + uint32_t(i)] = uint8_t(val >> (8 * i));
}

uint32_t load(const EEPRO100State *s, uint32_t addr, int size)
{
    if (addr + uint32_t(size) > sizeof s->mem)
        return 0;
    uint32_t v = 0;
    // Starts at the highest byte so the lowest address ends up lowest: bytes 0x34, 0x12 read as
    // 0x1234.
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | s->mem[addr + uint32_t(i)];
    return v;
}

// Stores first, then acts, an order the handlers count on: acknowledging and commands overwrite
// the stored byte, and the mask is read back from the array.
void eepro100_write1(EEPRO100State *s, uint32_t addr, uint32_t val)
{
    store(s, addr, val, 1);
    switch (addr) {
    case SCBAck:
        eepro100_acknowledge(s, uint8_t(val));
        break;
    case SCBCmd:
        eepro100_write_command(s, uint8_t(val));
        break;
    case SCBIntmask:
        intmask_write(s, uint8_t(val));
        break;
    case SCBeeprom:
        eeprom_wires(s, val);
        break;
    }
}

void eepro100_write2(EEPRO100State *s, uint32_t addr, uint32_t val)
{
    store(s, addr, val, 2);
    switch (addr) {
    case SCBStatus:
        // The high byte of a word at SCBStatus is SCBAck.
        eepro100_acknowledge(s, uint8_t(val >> 8));
        break;
    case SCBCmd:
        // The command runs before intmask_write, but the new mask was stored above, so interrupts
        // raised by the command already obey it.
        eepro100_write_command(s, uint8_t(val));
        intmask_write(s, uint8_t(val >> 8));
        break;
    case SCBeeprom:
        eeprom_wires(s, val);
        break;
    }
}

// Handles the registers that need all 32 bits. s->pointer is loaded here, so it must be written
// before a command that uses it.
void eepro100_write4(EEPRO100State *s, uint32_t addr, uint32_t val)
{
    store(s, addr, val, 4);
    switch (addr) {
    case SCBPointer:
        s->pointer = val;
        break;
    case SCBPort:
        port_write(s, val);
        break;
    case SCBCtrlMDI:
        mdi_write(s, val);
        break;
    }
}

// Two offsets answer byte reads with fixed values, whatever has been stored there.
uint32_t eepro100_read1(EEPRO100State *s, uint32_t addr)
{
    switch (addr) {
    case SCBeeprom:
        return eeprom_read(s, load(s, addr, 1));
    case 0x1B:
        return 0;
    case 0x1D:
        return 0x07;
    default:
        return load(s, addr, 1);
    }
}

uint32_t eepro100_read2(EEPRO100State *s, uint32_t addr)
{
    uint32_t v = load(s, addr, 2);
    return addr == SCBeeprom ? eeprom_read(s, v) : v;
}

uint32_t eepro100_read4(EEPRO100State *s, uint32_t addr)
{
    if (addr == SCBPort)
        return 0;
    uint32_t v = load(s, addr, 4);
    // Adds the ready bit because mdi_write finishes within the guest's write. The value stored by
    // a reset lacks it, and a driver polling for ready would wait on.
    return addr == SCBCtrlMDI ? v | 1u << 28 : v;
}

// Compares the first six bytes, so the caller must have checked the length. Besides the verdict it
// adds receive status bits: 0x0002 for broadcast and group addresses, 0x0004 for a foreign unicast
// address, which is taken only if configuration[15] bit 0 is set.
bool address_accepted(EEPRO100State *s, const uint8_t *buf, uint16_t *status)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!memcmp(buf, s->macaddr, 6))
        return true;
    if (!memcmp(buf, bcast, 6)) {
        *status |= 0x0002;
        return true;
    }
    if (buf[0] & 1) {
        int idx = compute_mcast_idx(buf);
        *status |= 0x0002;
        return (s->mult[idx >> 3] >> (idx & 7)) & 1;
    }
    *status |= 0x0004;
    return s->configuration[15] & 1;
}

// Runs before the descriptor is looked at, so a refused frame uses up no descriptor and is not
// counted as a resource error.
bool frame_wanted(EEPRO100State *s, const uint8_t *buf, int size, uint16_t *status)
{
    if (s->configuration[8] & 0x80)
        return false;
    if (size < 64 && (s->configuration[7] & 1)) {
        s->statistics.rx_short_frame_errors++;
        return true;
    }
    if (size > ETH_MAX_FRAME && !(s->configuration[18] & 0x08))
        return false;
    return address_accepted(s, buf, status);
}

// A frame larger than the descriptor's room, or a descriptor outside RAM,
// finds no resources.
void nic_receive(void *opaque, const uint8_t *buf, int size)
{
    EEPRO100State *s = static_cast<EEPRO100State *>(opaque);
    uint16_t status = STATUS_C | STATUS_OK;
    if (size < 6 || !frame_wanted(s, buf, size, &status))
        return;
    uint32_t rfd = s->ru_base + s->ru_offset;
    uint8_t head[16];
    // The 16-bit field at offset 14 is the room for data behind the 16-byte header. Everything is
    // checked before the first write, so a frame that does not fit leaves the descriptor untouched
    // and usable for the next.
    if (ru_state(s) != ru_ready || !dma_read(rfd, head, sizeof head) ||
        uint32_t(size) > le16(head + 14) || !guest_ram_holds(rfd + 16, uint32_t(size))) {
        s->statistics.rx_resource_errors++;
        return;
    }
    // A 60-byte broadcast frame ends up with 0xA000 | 0x0002 | 0x0080 = 0xA082.
    if (size < 64)
        status |= 0x0080;
    put_le16(head, status);
    put_le16(head + 12, uint32_t(size));
    // Only the status and the byte count are written back, leaving the guest's command, link and
    // size fields alone. All of it precedes the interrupt.
    dma_write(rfd, head, 2);
    dma_write(rfd + 12, head + 12, 2);
    dma_write(rfd + 16, buf, uint32_t(size));
    s->statistics.rx_good_frames++;
    eepro100_interrupt(s, CAUSE_FR);
    // The put_le16 calls changed other bytes of head, so the link and the command flags are still
    // those read from RAM. The offset advances even on suspend, which lets a resume continue with
    // the next descriptor.
    s->ru_offset = le32(head + 4);
    if (le16(head + 2) & CMD_SUSPEND)
        set_ru_state(s, ru_suspended);
}

int nic_can_receive(void *opaque)
{
    return ru_state(static_cast<EEPRO100State *>(opaque)) == ru_ready;
}

// The cast holds only while the PCIDevice is at the very start of PCIEEPRO100State.
EEPRO100State *from_pci(PCIDevice *d)
{
    return &reinterpret_cast<PCIEEPRO100State *>(d)->eepro100;
}

EEPRO100State *state(void *opaque)
{
    return static_cast<EEPRO100State *>(opaque);
}

// BAR 1 is the port window and BAR 0 the memory window; the map callbacks record their bases in
// s->region, and these two turn an address into a register offset.
uint32_t io_offset(void *opaque, uint32_t addr)
{
    return addr - state(opaque)->region[1];
}
uint32_t mmio_offset(void *opaque, uint64_t addr)
{
    return uint32_t(addr) - state(opaque)->region[0];
}

// The registers by access width, reached through the port and the memory BAR.
template <int width>
void window_write(EEPRO100State *s, uint32_t offset, uint32_t val)
{
    if constexpr (width == 1)
        eepro100_write1(s, offset, val);
    else if constexpr (width == 2)
        eepro100_write2(s, offset, val);
    else
        eepro100_write4(s, offset, val);
}

template <int width>
uint32_t window_read(EEPRO100State *s, uint32_t offset)
{
    if constexpr (width == 1)
        return eepro100_read1(s, offset);
    else if constexpr (width == 2)
        return eepro100_read2(s, offset);
    else
        return eepro100_read4(s, offset);
}

// A handler of the port or memory window: `offset` finds the register.
template <int width, typename Addr, uint32_t (*offset)(void *, Addr)>
void write_at(void *o, Addr addr, uint32_t val)
{
    window_write<width>(state(o), offset(o, addr), val);
}

template <int width, typename Addr, uint32_t (*offset)(void *, Addr)>
uint32_t read_at(void *o, Addr addr)
{
    return window_read<width>(state(o), offset(o, addr));
}

template <int width>
constexpr auto ioport_write = write_at<width, uint32_t, io_offset>;
template <int width>
constexpr auto ioport_read = read_at<width, uint32_t, io_offset>;
template <int width>
constexpr auto mmio_write = write_at<width, uint64_t, mmio_offset>;
template <int width>
constexpr auto mmio_read = read_at<width, uint64_t, mmio_offset>;

// Indexed by access width in the order 1, 2, 4 bytes.
CPUReadMemoryFunc *pci_mmio_read[3] = {mmio_read<1>, mmio_read<2>, mmio_read<4>};
CPUWriteMemoryFunc *pci_mmio_write[3] = {mmio_write<1>, mmio_write<2>, mmio_write<4>};

// Registers handlers for the three widths over the whole range. The base is kept because io_offset
// subtracts it on every access.
void pci_map(PCIDevice *d, int region, uint32_t addr, uint32_t size, int)
{
    EEPRO100State *s = from_pci(d);
    int base = int(addr), len = int(size);
    register_ioport_write(base, len, 1, ioport_write<1>, s);
    register_ioport_read(base, len, 1, ioport_read<1>, s);
    register_ioport_write(base, len, 2, ioport_write<2>, s);
    register_ioport_read(base, len, 2, ioport_read<2>, s);
    register_ioport_write(base, len, 4, ioport_write<4>, s);
    register_ioport_read(base, len, 4, ioport_read<4>, s);
    s->region[region] = addr;
}

void pci_mmio_map(PCIDevice *d, int region, uint32_t addr, uint32_t size, int)
{
    // BAR 2 is registered with this callback too, but gets no handlers; recording it would serve
    // nothing, as offsets come from region[0].
    if (region != 0)
        return;
    EEPRO100State *s = from_pci(d);
    cpu_register_physical_memory(addr, size, uint32_t(s->mmio_index));
    s->region[0] = addr;
}

// The counters of the statistics record, in order, for the saved state.
std::array<uint32_t *, 19> stat_words(eepro100_stats_t &st)
{
    return {&st.tx_good_frames,       &st.tx_max_collisions,
            &st.tx_late_collisions,   &st.tx_underruns,
            &st.tx_lost_crs,          &st.tx_deferred,
            &st.tx_single_collisions, &st.tx_multiple_collisions,
            &st.tx_total_collisions,  &st.rx_good_frames,
            &st.rx_crc_errors,        &st.rx_alignment_errors,
            &st.rx_resource_errors,   &st.rx_overrun_errors,
            &st.rx_cdt_errors,        &st.rx_short_frame_errors,
            &st.fc_xmt_pause,         &st.fc_rcv_pause,
            &st.fc_rcv_unsupported};
}

// The order and widths of these fields are the saved format, and nic_load must read them back
// identically. That includes fields such as rxcr, start and curpag, which no register handler here
// uses.
void nic_save(GORFFile *f, void *opaque)
{
    EEPRO100State *s = state(opaque);
    if (s->pci_dev)
        pci_device_save(s->pci_dev, f);
    gorf_put_byte(f, s->rxcr);
    gorf_put_byte(f, s->cmd);
    gorf_put_be32(f, s->start);
    gorf_put_be32(f, s->stop);
    for (uint8_t v : {s->boundary, s->tsr, s->tpsr})
        gorf_put_byte(f, v);
    gorf_put_be16(f, s->tcnt);
    gorf_put_be16(f, s->rcnt);
    gorf_put_be32(f, s->rsar);
    for (uint8_t v : {s->rsr, s->isr, s->dcfg, s->imr})
        gorf_put_byte(f, v);
    gorf_put_buffer(f, s->phys, 6);
    gorf_put_byte(f, s->curpag);
    gorf_put_buffer(f, s->mult, 8);
    gorf_put_buffer(f, s->mem, sizeof s->mem);
    gorf_put_byte(f, s->scb_stat);
    gorf_put_byte(f, s->int_stat);
    for (uint32_t v : s->region)
        gorf_put_be32(f, v);
    gorf_put_buffer(f, s->macaddr, 6);
    for (uint32_t v : s->statcounter)
        gorf_put_be32(f, v);
    for (uint16_t v : s->mdimem)
        gorf_put_be16(f, v);
    for (uint32_t v :
         {s->device, s->pointer, s->cu_base, s->cu_offset, s->ru_base, s->ru_offset, s->statsaddr})
        gorf_put_be32(f, v);
    for (uint32_t *v : stat_words(s->statistics))
        gorf_put_be32(f, *v);
    gorf_put_be16(f, s->statistics.xmt_tco_frames);
    gorf_put_be16(f, s->statistics.rcv_tco_frames);
    gorf_put_be32(f, s->statistics.complete);
    gorf_put_buffer(f, s->configuration, sizeof s->configuration);
}

int nic_load(GORFFile *f, void *opaque, int version_id)
{
    EEPRO100State *s = state(opaque);
    // Newer formats are refused before anything is read. Older ones lack fields: the PCI state is
    // present from version 3 and rxcr from version 2, with 0x0C standing in before that. Reading
    // an absent field would shift all that follow.
    if (version_id > 3)
        return -22;
    if (s->pci_dev && version_id >= 3) {
        int ret = pci_device_load(s->pci_dev, f);
        if (ret < 0)
            return ret;
    }
    s->rxcr = version_id >= 2 ? uint8_t(gorf_get_byte(f)) : 0x0C;
    s->cmd = uint8_t(gorf_get_byte(f));
    s->start = gorf_get_be32(f);
    s->stop = gorf_get_be32(f);
    for (uint8_t *v : {&s->boundary, &s->tsr, &s->tpsr})
        *v = uint8_t(gorf_get_byte(f));
    s->tcnt = uint16_t(gorf_get_be16(f));
    s->rcnt = uint16_t(gorf_get_be16(f));
    s->rsar = gorf_get_be32(f);
    for (uint8_t *v : {&s->rsr, &s->isr, &s->dcfg, &s->imr})
        *v = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->phys, 6);
    s->curpag = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->mult, 8);
    gorf_get_buffer(f, s->mem, sizeof s->mem);
    s->scb_stat = uint8_t(gorf_get_byte(f));
    s->int_stat = uint8_t(gorf_get_byte(f));
    for (uint32_t &v : s->region)
        v = gorf_get_be32(f);
    gorf_get_buffer(f, s->macaddr, 6);
    for (uint32_t &v : s->statcounter)
        v = gorf_get_be32(f);
    for (uint16_t &v : s->mdimem)
        v = uint16_t(gorf_get_be16(f));
    for (uint32_t *v : {&s->device, &s->pointer, &s->cu_base, &s->cu_offset, &s->ru_base,
                        &s->ru_offset, &s->statsaddr})
        *v = gorf_get_be32(f);
    // Sharing stat_words with nic_save keeps the order of the counters the same on both sides.
    for (uint32_t *v : stat_words(s->statistics))
        *v = gorf_get_be32(f);
    s->statistics.xmt_tco_frames = uint16_t(gorf_get_be16(f));
    s->statistics.rcv_tco_frames = uint16_t(gorf_get_be16(f));
    s->statistics.complete = gorf_get_be32(f);
    gorf_get_buffer(f, s->configuration, sizeof s->configuration);
    return 0;
}

// What sets one adapter model apart. The name also labels the saved state, so changing it would
// orphan existing ones.
struct model {
    const char *name;
    uint32_t code;
    uint16_t device_id;
    uint8_t revision;
    uint16_t status;
};

// The init functions at the end pick entries by index, so the order matters.
const model models[] = {
    {"i82551", 0x82551, 0x1209, 0x0F, 0x2800},
    {"i82557b", 0x82557B, 0x1229, 0x02, 0x2800},
    {"i82559er", 0x82559E, 0x1209, 0x09, 0x2810},
};

// Fills the PCI configuration header. Class bytes 0x00 and 0x02 make it an Ethernet controller,
// and interrupt pin 1 is INTA, matching the irq[0] that set_line drives.
void fill_config(uint8_t *c, const model &m)
{
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, m.device_id);
    pci_set_word(c + PCI_COMMAND, 0);
    pci_set_word(c + PCI_STATUS, m.status);
    c[PCI_REVISION] = m.revision;
    c[PCI_CLASS_DEVICE] = 0x00;
    c[PCI_CLASS_DEVICE + 1] = 0x02;
    c[0x0D] = 0x20;  // latency timer
    put_le32(c + PCI_ROM_ADDRESS, 0);
    c[0x34] = 0xDC;  // the power management capability
    // The low byte, 1, is the capability's ID and the next, 0, ends the capability list.
    put_le32(c + 0xDC, 0x7E210001);
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3E] = 0x08;
    c[0x3F] = 0x18;
}

// Without a VLAN s->vc stays null, which transmit allows for. s->macaddr must be set before, as
// the info string shows it.
void join_vlan(EEPRO100State *s, NICInfo *nd)
{
    if (!nd->vlan)
        return;
    s->vc = gorf_new_vlan_client(nd->vlan, nic_receive, nic_can_receive, s);
    if (!s->vc)
        return;
    const uint8_t *m = s->macaddr;
    snprintf(s->vc->info_str, sizeof s->vc->info_str,
             "eepro100 pci macaddr=%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
             m[5]);
}

// The order matters: mmio_index must exist before BAR 0 can be mapped, and the reset needs the
// EEPROM and the MAC address. The device goes on the network only after the reset.
void nic_init(PCIBus *bus, NICInfo *nd, const model &m)
{
    PCIEEPRO100State *d = reinterpret_cast<PCIEEPRO100State *>(
        pci_register_device(bus, m.name, sizeof(PCIEEPRO100State), -1, nullptr, nullptr));
    if (!d) {
        fprintf(stderr, "gorf: no free PCI slot for the %s adapter\n", m.name);
        return;
    }
    EEPRO100State *s = &d->eepro100;
    s->pci_dev = &d->dev;
    s->device = m.code;
    fill_config(d->dev.config, m);
    // 64 words, as the reset places the checksum in word 63.
    s->eeprom = eeprom93xx_new(64);
    if (!s->eeprom) {
        fprintf(stderr, "gorf: no memory for the %s adapter's EEPROM\n", m.name);
        return;
    }
    s->mmio_index = cpu_register_io_memory(0, pci_mmio_read, pci_mmio_write, s);
    pci_register_io_region(&d->dev, 0, 4096, PCI_ADDRESS_SPACE_MEM_PREFETCH, pci_mmio_map);
    pci_register_io_region(&d->dev, 1, 64, PCI_ADDRESS_SPACE_IO, pci_map);
    pci_register_io_region(&d->dev, 2, 0x20000, PCI_ADDRESS_SPACE_MEM, pci_mmio_map);
    memcpy(s->macaddr, nd->macaddr, 6);
    nic_reset(s);
    join_vlan(s, nd);
    gorf_register_reset(nic_reset, s);
    register_savevm(m.name, 0, 3, nic_save, nic_load, s);
}

}  // namespace

// The last parameter is ignored; nic_init passes -1 and leaves the choice of slot to the bus.
void pci_i82551_init(PCIBus *bus, NICInfo *nd, int)
{
    nic_init(bus, nd, models[0]);
}
void pci_i82557b_init(PCIBus *bus, NICInfo *nd, int)
{
    nic_init(bus, nd, models[1]);
}
void pci_i82559er_init(PCIBus *bus, NICInfo *nd, int)
{
    nic_init(bus, nd, models[2]);
}
