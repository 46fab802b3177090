/*
 * Models the register side of an RTL8139 network card: a 256-byte window that the guest reaches
 * through I/O ports or memory, both ending in the same byte, word and long handlers. The word and
 * long handlers take the registers of their own width and split other accesses into bytes, lowest
 * address first on writes. A transmit status write sends a frame at once in the plain mode, while
 * the C+ mode waits for a poll write. Interrupt causes gather in IntrStatus, and
 * rtl8139_update_irq must run after a cause or the mask changes. The running count is derived from
 * a stored clock base, not ticked. Set-up, reset, save and load keep all of this consistent.
 */
#include "dm/hw/net/rtl8139.h"

#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/hw/net/eth_frame.h"
#include "dm/ioport.h"
#include "dm/net.h"
#include "dm/savevm.h"
#include "dm/settings.h"
#include "dm/timers.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

// The rate at which TCTR counts, in ticks per second.
constexpr uint32_t TIMER_HZ = 33000000;
constexpr uint8_t CFG9346_MODE = 0xC0;
constexpr uint8_t CFG9346_AUTOLOAD = 0x40;
constexpr uint8_t CFG9346_PROGRAM = 0x80;
constexpr uint16_t INTR_KEPT = 0x1E00;  // status and mask bits 9-12

// Byte offsets into the register window. The width of an access matters: a register handled only
// as a word or a long is not recognised by the byte handlers, which ignore such writes and read 0.
enum {
    MAC0 = 0x00, MAR0 = 0x08, TxStatus0 = 0x10, TxAddr0 = 0x20, RxBufReg = 0x30,
    ChipCmd = 0x37, RxBufPtrReg = 0x38, RxBufAddrReg = 0x3A, IntrMaskReg = 0x3C,
    IntrStatusReg = 0x3E, TxConfigReg = 0x40, RxConfigReg = 0x44, Timer = 0x48,
    RxMissedReg = 0x4C, Cfg9346Reg = 0x50, Config0Reg = 0x51, Config1Reg = 0x52,
    TimerIntReg = 0x54, MediaStatus = 0x58, Config3Reg = 0x59, Config4Reg = 0x5A,
    HltClk = 0x5B, MultiIntrReg = 0x5C, PCIRevisionID = 0x5E, TxSummary = 0x60,
    BasicModeCtrlReg = 0x62, BasicModeStatusReg = 0x64, NWayAdvertReg = 0x66,
    NWayLPARReg = 0x68, NWayExpansionReg = 0x6A, CSCRReg = 0x74, Config5Reg = 0xD8,
    TxPoll = 0xD9, CpCmdReg = 0xE0, IntrMitigate = 0xE2, RxRingAddrLOReg = 0xE4,
    RxRingAddrHIReg = 0xE8, TxThreshReg = 0xEC,
};

int64_t now()
{
    return gorf_get_clock(vm_clock);
}

// The count is worked out on demand from the time since TCTR_base, and the cast to 32 bits makes
// it wrap like a hardware counter. Moving TCTR_base is therefore the way to restart it; setting
// TCTR alone is undone by the next update.
void rtl8139_update_tctr(RTL8139State *s, int64_t current)
{
    s->TCTR = uint32_t(muldiv64(uint64_t(current - s->TCTR_base), TIMER_HZ,
                                uint32_t(ticks_per_sec)));
}

// The timer fires when the count next reaches TimerInt + 1; rounding up
// the wait makes sure the count has got there when it fires.
void rtl8139_set_next_tctr_time(RTL8139State *s, int64_t current)
{
    if (!s->clock_enabled || !s->TimerInt)
        return;
    rtl8139_update_tctr(s, current);
    // The subtraction is modulo 2^32, so a target behind the count means a wait through the wrap.
    // With TimerInt 100 and TCTR 40 the wait is 61 ticks; with TCTR 101 it comes to 0, which the
    // next step turns into a full turn of 2^32 ticks.
    uint64_t ticks = uint32_t(s->TimerInt - s->TCTR + 1);
    if (!ticks)
        ticks = 1ull << 32;
    int64_t next = current + int64_t((ticks * uint64_t(ticks_per_sec) + TIMER_HZ - 1) / TIMER_HZ);
    if (next <= current)
        next = current + 1;
    gorf_mod_timer(s->timer, next);
}

void rtl8139_timer(void *opaque)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    // Halting the clock or writing 0 to TimerInt leaves an armed timer running, so the conditions
    // are checked again here and a stale expiry ends without an interrupt or a new deadline.
    if (!s->clock_enabled || !s->TimerInt)
        return;
    s->IntrStatus |= PCSTimeout;
    rtl8139_update_irq(s);
    rtl8139_set_next_tctr_time(s, now());
}

// Used at set-up, for the guest's reset command and for the EEPROM autoload. It needs macaddr,
// pci_dev and the interrupt line to be in place already.
void rtl8139_reset(RTL8139State *s)
{
    // The guest can overwrite phys through the MAC registers; macaddr keeps the configured
    // address, and this brings it back.
    memcpy(s->phys, s->macaddr, 6);
    s->IntrStatus = 0;
    s->IntrMask = 0;
    // Runs after status and mask are zeroed, so the line is sure to drop.
    rtl8139_update_irq(s);
    prom9346_reset(s);
    // Host-owned means free for the guest to fill. With all four in this state, nothing is sent
    // until the guest writes a status register.
    for (uint32_t &status : s->TxStatus)
        status = TxHostOwns;
    s->currTxDesc = 0;
    s->currCPlusRxDesc = 0;
    s->currCPlusTxDesc = 0;
    s->RxRingAddrLO = 0;
    s->RxRingAddrHI = 0;
    s->RxBuf = 0;
    s->RxBufferSize = 8192;
    s->RxBufPtr = 0;
    s->RxBufAddr = 0;
    // None of these bits lie in the mask that rtl8139_tx_config_write takes from the guest, so the
    // chip identification survives guest writes.
    s->TxConfig = 0x74800000;  // RTL8139C+
    s->TCTR = 0;
    s->TimerInt = 0;
    s->TCTR_base = 0;
    s->clock_enabled = 1;
    s->bChipCmdState = CmdReset;
    s->Config0 = 0;
    s->Config1 = 0x0C;
    s->Config3 = 0x01;
    s->Config5 = 0;
    s->CSCR = 0x0340;
    s->CpCmd = 0;
    s->BasicModeCtrl = 0x1000;
    s->BasicModeStatus = 0x782D;
    s->NWayAdvert = 0x05E1;
    s->NWayLPAR = 0x05E1;
    s->NWayExpansion = 0x0001;
    rtl8139_tally_counters_clear(&s->tally_counters);
}

// Either mode bit unlocks the configuration registers, so EEPROM programming mode does as well as
// the full configuration mode. Autoload does not linger: its write ends with the mode back at 0.
bool config_writable(const RTL8139State *s)
{
    return s->Cfg9346 & CFG9346_MODE;
}

// Takes the bits set in from_value from the new value and keeps the others. Config1 is 0x0C after
// reset; writing 0x01 with the mask 0xF3 gives 0x0D, as bits 2 and 3 are read-only.
uint8_t merge(uint8_t old, uint8_t value, uint8_t from_value)
{
    return uint8_t((old & ~from_value) | (value & from_value));
}

void rtl8139_chip_cmd_write(RTL8139State *s, uint8_t val)
{
    // The reset comes first, so enable bits given in the same write still take effect below.
    if (val & CmdReset)
        rtl8139_reset(s);
    // Enabling the receiver rewinds the C+ ring to its first descriptor, even if it was on
    // already; the transmitter below does the same for its own ring.
    if (val & CmdRxEnb)
        s->currCPlusRxDesc = 0;
    if (val & CmdTxEnb)
        s->currCPlusTxDesc = 0;
    // Bits 2 and 3 come from the guest and bit 4 is in neither mask, so the reset bit reads back
    // as 0 and a guest polling it sees the reset finished.
    s->bChipCmdState = uint8_t((val & 0x0C) | (s->bChipCmdState & 0xE3));
}

void rtl8139_cfg9346_write(RTL8139State *s, uint8_t val)
{
    // Bits 0, 4 and 5 keep their old value. Bit 0 is the EEPROM's data output, which the byte read
    // supplies in programming mode.
    val = uint8_t((val & 0xCE) | (s->Cfg9346 & 0x31));
    uint8_t mode = val & CFG9346_MODE;
    if (mode == CFG9346_AUTOLOAD) {
        rtl8139_reset(s);
        // Autoload is over as soon as the reset returns, so the register goes back to normal mode,
        // which also locks the configuration registers again.
        val = 0;
    } else if (mode == CFG9346_PROGRAM) {
        prom9346_set_wire(s, (val >> 3) & 1, (val >> 2) & 1, (val >> 1) & 1);
    }
    s->Cfg9346 = val;
}

void rtl8139_tx_config_write(RTL8139State *s, uint32_t val)
{
    // The settings are taken only while the transmitter is on, so a guest has to enable it in
    // ChipCmd before it writes this register.
    if (!rtl8139_transmitter_enabled(s))
        return;
    s->TxConfig = (val & 0x030F07F0) | (s->TxConfig & 0xFCF0F80F);
}

void rtl8139_io_writeb(void *opaque, uint8_t addr, uint32_t v)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    uint8_t val = uint8_t(v);
    switch (addr) {
    case MAC0 ... MAC0 + 5:
        s->phys[addr - MAC0] = val;
        break;
    case MAR0 ... MAR0 + 7:
        s->mult[addr - MAR0] = val;
        break;
    case ChipCmd:
        rtl8139_chip_cmd_write(s, val);
        break;
    case TxConfigReg:
        // A byte write is merged into the full register first, so that the same mask and the same
        // enable check apply as for a long write.
        rtl8139_tx_config_write(s, (s->TxConfig & 0xFFFFFF00) | val);
        break;
    case Cfg9346Reg:
        rtl8139_cfg9346_write(s, val);
        break;
    case Config0Reg:
        if (config_writable(s))
            s->Config0 = merge(s->Config0, val, 0x07);
        break;
    case Config1Reg:
        if (config_writable(s))
            s->Config1 = merge(s->Config1, val, 0xF3);
        break;
    case Config3Reg:
        if (config_writable(s))
            s->Config3 = merge(s->Config3, val, 0x70);
        break;
    case Config4Reg:
        if (config_writable(s))
            s->Config4 = merge(s->Config4, val, 0xF5);
        break;
    case HltClk:
        // Only the letters R and H act, starting and halting the clock; other values are ignored.
        if (val == 'R')
            s->clock_enabled = 1;
        else if (val == 'H')
            s->clock_enabled = 0;
        break;
    case Config5Reg:
        s->Config5 = merge(s->Config5, val, 0x7F);
        break;
    case TxPoll:
        if (val & 0x40)
            rtl8139_cplus_transmit(s);
        break;
    case TxThreshReg:
        s->TxThresh = val;
        break;
    }
}

// The guest clears a cause by writing 1 to its bit, while bits 9-12 ignore the write. With status
// 0x0005, writing 0x0001 leaves 0x0004; if the mask lets that through, the line goes low and then
// high again.
void rtl8139_intr_status_write(RTL8139State *s, uint16_t val)
{
    uint16_t status = uint16_t(s->IntrStatus & ~(val & ~INTR_KEPT));
    // The line drops before the remaining causes are looked at.
    s->IntrStatus = 0;
    rtl8139_update_irq(s);
    s->IntrStatus = status;
    rtl8139_update_irq(s);
}

void rtl8139_cp_cmd_write(RTL8139State *s, uint16_t val)
{
    bool tx_was_on = s->CpCmd & CPlusTxEnb;
    s->CpCmd = uint16_t((s->CpCmd & ~0x7B) | (val & 0x7B));
    // In C+ mode the status registers hold whatever the guest wrote, such as the tally dump
    // address. Leaving the mode makes them host-owned again, so those values are not taken for
    // descriptors with a frame to send.
    if (tx_was_on && !(s->CpCmd & CPlusTxEnb))
        for (uint32_t &status : s->TxStatus)
            status = TxHostOwns;
}

void rtl8139_io_writew(void *opaque, uint8_t addr, uint32_t v)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    uint16_t val = uint16_t(v);
    addr &= 0xFE;
    switch (addr) {
    case RxBufPtrReg:
        // The guest writes its read offset less 16. Writing 0xFFF0 gives 65536, which wraps to
        // offset 0 in each of the four ring sizes; the word read takes the 16 off again and
        // returns 0xFFF0.
        s->RxBufPtr = (val + 16u) % s->RxBufferSize;
        break;
    case IntrMaskReg:
        s->IntrMask = uint16_t((s->IntrMask & INTR_KEPT) | (val & ~INTR_KEPT));
        rtl8139_update_irq(s);
        break;
    case IntrStatusReg:
        rtl8139_intr_status_write(s, val);
        break;
    case MultiIntrReg:
        s->MultiIntr = uint16_t((s->MultiIntr & 0xF000) | (val & 0x0FFF));
        break;
    case BasicModeCtrlReg:
        s->BasicModeCtrl = uint16_t((s->BasicModeCtrl & ~0x8200) | (val & 0x8200));
        break;
    case BasicModeStatusReg:
        s->BasicModeStatus = uint16_t((s->BasicModeStatus & ~0x00C0) | (val & 0x00C0));
        break;
    case NWayAdvertReg:
        s->NWayAdvert = val;
        break;
    case NWayExpansionReg:
        s->NWayExpansion = val;
        break;
    case NWayLPARReg:
    case IntrMitigate:
        break;
    case CpCmdReg:
        rtl8139_cp_cmd_write(s, val);
        break;
    default:
        // The low byte goes first. For a write at Cfg9346Reg this means that the new mode already
        // decides whether the Config0 byte behind it is accepted.
        rtl8139_io_writeb(s, addr, val & 0xFF);
        rtl8139_io_writeb(s, uint8_t(addr + 1), val >> 8);
        break;
    }
}

// Sends the descriptor that currTxDesc points to, which need not be the one the guest has just
// written. The four descriptors are used strictly in turn.
void rtl8139_c_transmit(RTL8139State *s)
{
    uint32_t c = s->currTxDesc;
    if (!rtl8139_transmitter_enabled(s) || (s->TxStatus[c] & TxHostOwns)) {
        // Nothing is sent and currTxDesc stays, so the same descriptor is tried again on the next
        // status write.
        s->TxStatus[c] = TxAborted | TxHostOwns;
        return;
    }
    int size = int(s->TxStatus[c] & 0x1FFF);
    // The size field has 13 bits and can ask for up to 8191 bytes. This check is what keeps the
    // read below within the buffer on the stack.
    if (size > ETH_MAX_FRAME) {
        // Longer than any frame: aborted, and the guest told so.
        s->TxStatus[c] |= TxAborted | TxHostOwns;
        s->tally_counters.TxERR++;
        s->tally_counters.TxAbt++;
        s->IntrStatus |= TxErr;
        rtl8139_update_irq(s);
        s->currTxDesc = (c + 1) & 3;
        return;
    }
    uint8_t buf[ETH_MAX_FRAME];
    cpu_physical_memory_read(s->TxAddr[c], buf, size);
    // The descriptor is back with the guest, marked as sent, before the interrupt is raised, so a
    // handler that reads the status finds it complete.
    s->TxStatus[c] |= TxStatOK | TxHostOwns;
    rtl8139_transfer_frame(s, buf, size, 0);
    s->IntrStatus |= TxOK;
    rtl8139_update_irq(s);
    s->currTxDesc = (c + 1) & 3;
}

// The same four registers serve two purposes: in C+ mode the first two hold the address for
// dumping the tally counters, otherwise each write hands over a descriptor and tries to transmit.
void rtl8139_tx_status_write(RTL8139State *s, int n, uint32_t val)
{
    if (rtl8139_cp_transmitter_enabled(s)) {
        s->TxStatus[n] = val;
        // Bit 3 of the low half starts the dump, so the high half has to be written first. With 1
        // in the high half and 0x2048 in the low, the counters go to 0x100002040; bit 3 is then
        // cleared to show that the dump is done.
        if (n == 0 && (val & 0x08)) {
            uint64_t address = uint64_t(s->TxStatus[1]) << 32 | (s->TxStatus[0] & ~0x3Fu);
            rtl8139_tally_counters_dump(s, address);
            s->TxStatus[0] &= ~0x08u;
        }
        return;
    }
    // Size and ownership come from the guest, and bits 22 and 23 are kept. All other bits become
    // 0, which removes the results of the previous frame.
    s->TxStatus[n] = (val & 0x003F3FFF) | (s->TxStatus[n] & 0x00C00000);
    rtl8139_c_transmit(s);
}

void rtl8139_io_writel(void *opaque, uint8_t addr, uint32_t val)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    addr &= 0xFC;
    switch (addr) {
    case TxStatus0 ... TxStatus0 + 12:
        rtl8139_tx_status_write(s, (addr - TxStatus0) >> 2, val);
        break;
    case TxAddr0 ... TxAddr0 + 12:
        s->TxAddr[(addr - TxAddr0) >> 2] = val;
        break;
    case RxBufReg:
        s->RxBuf = val;
        break;
    case TxConfigReg:
        rtl8139_tx_config_write(s, val);
        break;
    case RxConfigReg:
        s->RxConfig = (val & 0x0F03FFBF) | (s->RxConfig & 0xF0FC0040);
        // Bits 11 and 12 choose a ring of 8, 16, 32 or 64 KB; a field value of 2 gives 32768. Both
        // offsets restart at 0, as they could lie beyond the end of a smaller ring.
        s->RxBufferSize = 8192u << ((s->RxConfig >> 11) & 3);
        s->RxBufPtr = 0;
        s->RxBufAddr = 0;
        break;
    case Timer:
        // The written value is ignored: any write restarts the count at 0, and the deadline is
        // worked out anew from there.
        s->TCTR = 0;
        s->TCTR_base = now();
        rtl8139_set_next_tctr_time(s, s->TCTR_base);
        break;
    case RxMissedReg:
        s->RxMissed = 0;
        break;
    case TimerIntReg:
        s->TimerInt = val;
        rtl8139_set_next_tctr_time(s, now());
        break;
    case RxRingAddrLOReg:
        s->RxRingAddrLO = val;
        break;
    case RxRingAddrHIReg:
        s->RxRingAddrHI = val;
        break;
    default:
        for (int i = 0; i < 4; ++i)
            rtl8139_io_writeb(s, uint8_t(addr + i), (val >> (8 * i)) & 0xFF);
        break;
    }
}

uint32_t rtl8139_io_readb(void *opaque, uint8_t addr)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    switch (addr) {
    case MAC0 ... MAC0 + 5:
        return s->phys[addr - MAC0];
    case MAR0 ... MAR0 + 7:
        return s->mult[addr - MAR0];
    case ChipCmd: {
        // The ring counts as empty when both offsets are equal. Adding the size first keeps the
        // difference from going below 0: 8192 + 100 - 100 leaves no remainder, so the flag is set.
        uint32_t empty = (s->RxBufferSize + s->RxBufAddr - s->RxBufPtr) % s->RxBufferSize == 0;
        return s->bChipCmdState | (empty ? RxBufEmpty : 0);
    }
    case TxConfigReg + 3:
        return s->TxConfig >> 24;
    case Cfg9346Reg:
        // In programming mode bit 0 shows the EEPROM's output line as it is now, which lets the
        // guest clock data out bit by bit.
        if ((s->Cfg9346 & CFG9346_MODE) == CFG9346_PROGRAM)
            return (s->Cfg9346 & ~1u) | uint32_t(prom9346_get_wire(s));
        return s->Cfg9346;
    case Config0Reg:
        return s->Config0;
    case Config1Reg:
        return s->Config1;
    case Config3Reg:
        return s->Config3;
    case Config4Reg:
        return s->Config4;
    case Config5Reg:
        return s->Config5;
    case MediaStatus:
        return 0xD0;
    case HltClk:
        return s->clock_enabled;
    case PCIRevisionID:
        return 0x20;
    case TxThreshReg:
        return s->TxThresh;
    default:
        return 0;
    }
}

// Packs the state of the four descriptors into one word, with a group of four bits for each
// condition and descriptor n at bit n of its group. Descriptor 2 sent and host-owned gives 0x4004;
// after a reset the result is 0x000F.
uint32_t tx_summary(const RTL8139State *s)
{
    uint32_t summary = 0;
    for (int n = 0; n < 4; ++n) {
        uint32_t st = s->TxStatus[n];
        summary |= uint32_t((st & TxStatOK) ? 1 : 0) << (12 + n);
        summary |= uint32_t((st & TxUnderrun) ? 1 : 0) << (8 + n);
        summary |= uint32_t((st & TxAborted) ? 1 : 0) << (4 + n);
        summary |= uint32_t((st & TxHostOwns) ? 1 : 0) << n;
    }
    return summary;
}

uint32_t rtl8139_io_readw(void *opaque, uint8_t addr)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    switch (addr) {
    case RxBufPtrReg:
        return (s->RxBufPtr - 16) & 0xFFFF;
    case RxBufAddrReg:
        return s->RxBufAddr & 0xFFFF;
    case IntrMaskReg:
        return s->IntrMask;
    case IntrStatusReg:
        return s->IntrStatus;
    case MultiIntrReg:
        return s->MultiIntr;
    case TxSummary:
        return tx_summary(s);
    case BasicModeCtrlReg:
        return s->BasicModeCtrl;
    case BasicModeStatusReg:
        return s->BasicModeStatus;
    case NWayAdvertReg:
        return s->NWayAdvert;
    case NWayLPARReg:
        return s->NWayLPAR;
    case NWayExpansionReg:
        return s->NWayExpansion;
    case CSCRReg:
        return s->CSCR;
    case CpCmdReg:
        return s->CpCmd;
    case IntrMitigate:
        return 0;
    default:
        return rtl8139_io_readb(s, addr) | rtl8139_io_readb(s, uint8_t(addr + 1)) << 8;
    }
}

uint32_t rtl8139_io_readl(void *opaque, uint8_t addr)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    switch (addr) {
    case TxStatus0:
    case TxStatus0 + 4:
    case TxStatus0 + 8:
    case TxStatus0 + 12:
        return s->TxStatus[(addr - TxStatus0) >> 2];
    case TxAddr0:
    case TxAddr0 + 4:
    case TxAddr0 + 8:
    case TxAddr0 + 12:
        return s->TxAddr[(addr - TxAddr0) >> 2];
    case RxBufReg:
        return s->RxBuf;
    case TxConfigReg:
        return s->TxConfig;
    case RxConfigReg:
        return s->RxConfig;
    case Timer:
        // While the clock is halted, the guest gets the count from the last update.
        if (s->clock_enabled)
            rtl8139_update_tctr(s, now());
        return s->TCTR;
    case RxMissedReg:
        return s->RxMissed;
    case TimerIntReg:
        return s->TimerInt;
    case RxRingAddrLOReg:
        return s->RxRingAddrLO;
    case RxRingAddrHIReg:
        return s->RxRingAddrHI;
    default: {
        uint32_t v = 0;
        // Goes from the highest byte down, so that the byte at addr ends up lowest, matching the
        // order in which long writes are split.
        for (int i = 3; i >= 0; --i)
            v = v << 8 | rtl8139_io_readb(s, uint8_t(addr + i));
        return v;
    }
    }
}

// The port and memory windows both reach the same registers.
void rtl8139_ioport_writeb(void *opaque, uint32_t addr, uint32_t val)
{
    // The cast keeps the low 8 bits as the register offset: port 0xC137 becomes 0x37. This relies
    // on the window starting at a multiple of 256, which PCI guarantees for a region of that size.
    rtl8139_io_writeb(opaque, uint8_t(addr), val);
}
void rtl8139_ioport_writew(void *opaque, uint32_t addr, uint32_t val)
{
    rtl8139_io_writew(opaque, uint8_t(addr), val);
}
void rtl8139_ioport_writel(void *opaque, uint32_t addr, uint32_t val)
{
    rtl8139_io_writel(opaque, uint8_t(addr), val);
}
uint32_t rtl8139_ioport_readb(void *opaque, uint32_t addr)
{
    return rtl8139_io_readb(opaque, uint8_t(addr));
}
uint32_t rtl8139_ioport_readw(void *opaque, uint32_t addr)
{
    return rtl8139_io_readw(opaque, uint8_t(addr));
}
uint32_t rtl8139_ioport_readl(void *opaque, uint32_t addr)
{
    return rtl8139_io_readl(opaque, uint8_t(addr));
}
void rtl8139_mmio_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    rtl8139_io_writeb(opaque, uint8_t(addr), val);
}
void rtl8139_mmio_writew(void *opaque, uint64_t addr, uint32_t val)
{
    rtl8139_io_writew(opaque, uint8_t(addr), val);
}
void rtl8139_mmio_writel(void *opaque, uint64_t addr, uint32_t val)
{
    rtl8139_io_writel(opaque, uint8_t(addr), val);
}
uint32_t rtl8139_mmio_readb(void *opaque, uint64_t addr)
{
    return rtl8139_io_readb(opaque, uint8_t(addr));
}
uint32_t rtl8139_mmio_readw(void *opaque, uint64_t addr)
{
    return rtl8139_io_readw(opaque, uint8_t(addr));
}
uint32_t rtl8139_mmio_readl(void *opaque, uint64_t addr)
{
    return rtl8139_io_readl(opaque, uint8_t(addr));
}

// The position in the table selects the access width: byte, word, long.
CPUReadMemoryFunc *rtl8139_mmio_read[3] = {rtl8139_mmio_readb, rtl8139_mmio_readw,
                                           rtl8139_mmio_readl};
CPUWriteMemoryFunc *rtl8139_mmio_write[3] = {rtl8139_mmio_writeb, rtl8139_mmio_writew,
                                             rtl8139_mmio_writel};

void rtl8139_ioport_map(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    // The cast relies on the PCI device being the first member of PCIRTL8139State.
    RTL8139State *s = &reinterpret_cast<PCIRTL8139State *>(pci_dev)->rtl8139;
    int base = int(addr);
    register_ioport_write(base, 0x100, 1, rtl8139_ioport_writeb, s);
    register_ioport_read(base, 0x100, 1, rtl8139_ioport_readb, s);
    register_ioport_write(base, 0x100, 2, rtl8139_ioport_writew, s);
    register_ioport_read(base, 0x100, 2, rtl8139_ioport_readw, s);
    register_ioport_write(base, 0x100, 4, rtl8139_ioport_writel, s);
    register_ioport_read(base, 0x100, 4, rtl8139_ioport_readl, s);
}

void rtl8139_mmio_map(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    RTL8139State *s = &reinterpret_cast<PCIRTL8139State *>(pci_dev)->rtl8139;
    cpu_register_physical_memory(addr, 0x100, uint32_t(s->rtl8139_mmio_io_addr));
}

// The order and width of these fields are the file format. rtl8139_load reads them back in the
// same sequence, so a change here needs one there and a new version number.
void rtl8139_save(GORFFile *f, void *opaque)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    pci_device_save(s->pci_dev, f);
    gorf_put_buffer(f, s->phys, 6);
    gorf_put_buffer(f, s->mult, 8);
    for (uint32_t v : s->TxStatus)
        gorf_put_be32(f, v);
    for (uint32_t v : s->TxAddr)
        gorf_put_be32(f, v);
    for (uint32_t v : {s->RxBuf, s->RxBufferSize, s->RxBufPtr, s->RxBufAddr})
        gorf_put_be32(f, v);
    gorf_put_be16(f, s->IntrStatus);
    gorf_put_be16(f, s->IntrMask);
    for (uint32_t v : {s->TxConfig, s->RxConfig, s->RxMissed})
        gorf_put_be32(f, v);
    gorf_put_be16(f, s->CSCR);
    for (uint8_t v : {s->Cfg9346, s->Config0, s->Config1, s->Config3, s->Config4, s->Config5,
                      s->clock_enabled, s->bChipCmdState})
        gorf_put_byte(f, v);
    for (uint16_t v : {s->MultiIntr, s->BasicModeCtrl, s->BasicModeStatus, s->NWayAdvert,
                       s->NWayLPAR, s->NWayExpansion, s->CpCmd})
        gorf_put_be16(f, v);
    gorf_put_byte(f, s->TxThresh);
    // Holds a place in the format; the loader reads it and drops it.
    gorf_put_be32(f, 0);
    gorf_put_buffer(f, s->macaddr, 6);
    for (uint32_t v : {uint32_t(s->rtl8139_mmio_io_addr), s->currTxDesc, s->currCPlusRxDesc,
                       s->currCPlusTxDesc, s->RxRingAddrLO, s->RxRingAddrHI})
        gorf_put_be32(f, v);
    prom9346_save(f, &s->eeprom);
    gorf_put_be32(f, s->TCTR);
    gorf_put_be32(f, s->TimerInt);
    gorf_put_be64(f, uint64_t(s->TCTR_base));
    rtl8139_tally_counters_save(f, &s->tally_counters);
}

// Fields are filled in the order listed, so the list at each call has to follow the order in which
// they were saved.
void get_be32s(GORFFile *f, std::initializer_list<uint32_t *> fields)
{
    for (uint32_t *field : fields)
        *field = gorf_get_be32(f);
}

void get_be16s(GORFFile *f, std::initializer_list<uint16_t *> fields)
{
    for (uint16_t *field : fields)
        *field = uint16_t(gorf_get_be16(f));
}

// What a file gives is brought into the ranges the adapter indexes with.
void rtl8139_bound_loaded(RTL8139State *s)
{
    // The size is derived from RxConfig again, whatever the file said, and comes first because the
    // offsets are reduced by it. It is at least 8192, so the divisions are sound; a loaded
    // RxBufPtr of 9000 becomes 808.
    s->RxBufferSize = 8192u << ((s->RxConfig >> 11) & 3);
    s->RxBufPtr %= s->RxBufferSize;
    s->RxBufAddr %= s->RxBufferSize;
    s->currTxDesc &= 3;
    s->currCPlusRxDesc %= CPLUS_RING_SIZE;
    s->currCPlusTxDesc %= CPLUS_RING_SIZE;
}

int rtl8139_load(GORFFile *f, void *opaque, int version_id)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    // Newer formats are refused before anything is read, leaving the adapter as it was.
    if (version_id > 3)
        return -22;
    // Before version 3 the PCI state was not part of this section; the load-only "rtl8139_pci"
    // section takes it instead.
    if (version_id >= 3) {
        int ret = pci_device_load(s->pci_dev, f);
        if (ret < 0)
            return ret;
    }
    gorf_get_buffer(f, s->phys, 6);
    gorf_get_buffer(f, s->mult, 8);
    for (uint32_t &v : s->TxStatus)
        v = gorf_get_be32(f);
    for (uint32_t &v : s->TxAddr)
        v = gorf_get_be32(f);
    get_be32s(f, {&s->RxBuf, &s->RxBufferSize, &s->RxBufPtr, &s->RxBufAddr});
    get_be16s(f, {&s->IntrStatus, &s->IntrMask});
    get_be32s(f, {&s->TxConfig, &s->RxConfig, &s->RxMissed});
    get_be16s(f, {&s->CSCR});
    for (uint8_t *v : {&s->Cfg9346, &s->Config0, &s->Config1, &s->Config3, &s->Config4,
                       &s->Config5, &s->clock_enabled, &s->bChipCmdState})
        *v = uint8_t(gorf_get_byte(f));
    get_be16s(f, {&s->MultiIntr, &s->BasicModeCtrl, &s->BasicModeStatus, &s->NWayAdvert,
                  &s->NWayLPAR, &s->NWayExpansion, &s->CpCmd});
    s->TxThresh = uint8_t(gorf_get_byte(f));
    gorf_get_be32(f);
    gorf_get_buffer(f, s->macaddr, 6);
    gorf_get_be32(f);  // our handler set stays the one we registered
    get_be32s(f, {&s->currTxDesc, &s->currCPlusRxDesc, &s->currCPlusTxDesc, &s->RxRingAddrLO,
                  &s->RxRingAddrHI});
    prom9346_load(f, &s->eeprom);
    // Has to wait until RxConfig and all the indices have been read.
    rtl8139_bound_loaded(s);
    // Files before version 2 end here, without timer or tally data, so both start from zero.
    if (version_id < 2) {
        s->TCTR = 0;
        s->TimerInt = 0;
        s->TCTR_base = 0;
        rtl8139_tally_counters_clear(&s->tally_counters);
        return 0;
    }
    s->TCTR = gorf_get_be32(f);
    s->TimerInt = gorf_get_be32(f);
    s->TCTR_base = int64_t(gorf_get_be64(f));
    // The deadline itself is not saved; it is worked out again from TimerInt and the loaded clock
    // base.
    rtl8139_set_next_tctr_time(s, now());
    rtl8139_tally_counters_load(f, &s->tally_counters);
    return 0;
}

void rtl8139_fill_config(uint8_t *c)
{
    pci_set_word(c + PCI_VENDOR_ID, 0x10EC);
    pci_set_word(c + PCI_DEVICE_ID, 0x8139);
    c[PCI_COMMAND] = 0x05;  // I/O space and bus master
    c[PCI_REVISION] = 0x20;
    // Together with the next byte this is PCI class 0x0200, an Ethernet controller.
    c[PCI_CLASS_DEVICE] = 0x00;
    c[PCI_CLASS_DEVICE + 1] = 0x02;
    c[PCI_HEADER_TYPE] = 0x00;
    c[0x34] = 0xDC;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x6E8B);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x0001);
    // Pin 1 is INTA, which matches the irq[0] that rtl8139_update_irq drives.
    c[PCI_INTERRUPT_PIN] = 1;
}

}  // namespace

// The line is a level worked out from scratch: high while at least one cause is both pending and
// unmasked. Calling it again without a change is therefore harmless.
void rtl8139_update_irq(RTL8139State *s)
{
    int level = (s->IntrStatus & s->IntrMask) != 0;
    gorf_set_irq(s->pci_dev->irq[0], level);
}

// Returns the masked bit itself, so callers should test for nonzero and not compare with 1; the
// three tests below work the same way.
int rtl8139_receiver_enabled(const RTL8139State *s)
{
    return s->bChipCmdState & CmdRxEnb;
}

int rtl8139_transmitter_enabled(const RTL8139State *s)
{
    return s->bChipCmdState & CmdTxEnb;
}

int rtl8139_cp_receiver_enabled(const RTL8139State *s)
{
    return s->CpCmd & CPlusRxEnb;
}

int rtl8139_cp_transmitter_enabled(const RTL8139State *s)
{
    return s->CpCmd & CPlusTxEnb;
}

void pci_rtl8139_init(PCIBus *bus, NICInfo *nd, int devfn)
{
    PCIRTL8139State *d = reinterpret_cast<PCIRTL8139State *>(
        pci_register_device(bus, "RTL8139", sizeof(PCIRTL8139State), devfn, nullptr, nullptr));
    if (!d) {
        fprintf(stderr, "gorf: no free PCI slot for the RTL8139 adapter\n");
        return;
    }
    rtl8139_fill_config(d->dev.config);
    RTL8139State *s = &d->rtl8139;
    s->pci_dev = &d->dev;
    s->rtl8139_mmio_io_addr = cpu_register_io_memory(0, rtl8139_mmio_read, rtl8139_mmio_write, s);
    pci_register_io_region(&d->dev, 0, 0x100, PCI_ADDRESS_SPACE_IO, rtl8139_ioport_map);
    pci_register_io_region(&d->dev, 1, 0x100, PCI_ADDRESS_SPACE_MEM, rtl8139_mmio_map);
    // The address and pci_dev have to be set before the reset, which copies the one into phys and
    // drives the interrupt line through the other.
    memcpy(s->macaddr, nd->macaddr, 6);
    rtl8139_reset(s);
    if (nd->vlan)
        s->vc = gorf_new_vlan_client(nd->vlan, rtl8139_receive, rtl8139_can_receive, s);
    if (s->vc) {
        const uint8_t *m = s->macaddr;
        snprintf(s->vc->info_str, sizeof s->vc->info_str,
                 "rtl8139 pci macaddr=%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
                 m[4], m[5]);
    }
    s->cplus_txbuffer = nullptr;
    s->cplus_txbuffer_len = 0;
    s->cplus_txbuffer_offset = 0;
    // Bus number and devfn together tell several adapters apart in a saved state: bus 1 with devfn
    // 0x18 gives 0x118.
    int instance = pci_bus_num(bus) << 8 | d->dev.devfn;
    register_savevm("rtl8139", instance, 3, rtl8139_save, rtl8139_load, s);
    // Has no save function: it only accepts the separate PCI section of older files.
    register_savevm("rtl8139_pci", instance, 1, nullptr, generic_pci_load, &d->dev);
    // The timer can be created this late because the reset leaves TimerInt at 0 and nothing in the
    // set-up arms it.
    s->timer = gorf_new_timer(vm_clock, rtl8139_timer, s);
}
