/*
 * Models the controllers' registers and runs device transfers through callbacks. The guest
 * programs addresses, counts and masks through ports, and a device raises its request; DMA_run
 * then calls the handler of each channel that is requested and unmasked. The handler moves data
 * with DMA_read_memory or DMA_write_memory and returns its new position, which the guest sees in
 * the address and count registers. Both sides work on dma_controllers. DMA_init must precede
 * DMA_register_channel, because it puts the placeholder handler on every channel.
 */
#include "dm/hw/pc/dma.h"

#include "dm/cpu_record.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/savevm.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

namespace {

// Indexes now and base, and equals bit 0 of the decoded register number.
enum { ADDR = 0, COUNT = 1 };

struct dma_regs {
    // now[ADDR] is the block's start in bytes, without the page, and stays put during a transfer;
    // now[COUNT] is the number of bytes moved so far, counting up.
    int now[2];
    // As the guest wrote them: in words on the second controller, with the count one less than the
    // length.
    uint16_t base[2];
    uint8_t mode;
    uint8_t page;
    uint8_t pageh;
    uint8_t dack;
    uint8_t eop;
    DMA_transfer_handler transfer_handler;
    void *opaque;
};

struct dma_cont {
    // Bits 4-7 are the requests of channels 0-3.
    uint8_t status;
    uint8_t command;
    // A set bit stops its channel.
    uint8_t mask;
    uint8_t flip_flop;
    // 0 on the first controller, 1 on the second: both the spacing of its ports and the shift from
    // its units to bytes.
    int dshift;
    dma_regs regs[4];
};

dma_cont dma_controllers[2];

constexpr uint8_t MODE_DECREMENT = 0x20;
constexpr int page_portnum[4] = {1, 2, 3, 7};

// The channel of a page register, by port AND 7.
int channel_of_page_port(uint32_t nport)
{
    // The opaque pointer picks the controller, so 0x81 and 0x89 both give 2 here, meaning channels
    // 2 and 6. Entries of -1 belong to no channel.
    static const int channels[8] = {-1, 2, 3, 1, -1, -1, -1, 0};
    return channels[nport & 7];
}

void write_page(void *opaque, uint32_t nport, uint32_t data)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    int ichan = channel_of_page_port(nport);
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel %#x %#x\n", nport, data);
        return;
    }
    d->regs[ichan].page = uint8_t(data);
}

void write_pageh(void *opaque, uint32_t nport, uint32_t data)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    int ichan = channel_of_page_port(nport);
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel %#x %#x\n", nport, data);
        return;
    }
    d->regs[ichan].pageh = uint8_t(data);
}

uint32_t read_page(void *opaque, uint32_t nport)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    int ichan = channel_of_page_port(nport);
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel read %#x\n", nport);
        return 0;
    }
    return d->regs[ichan].page;
}

uint32_t read_pageh(void *opaque, uint32_t nport)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    int ichan = channel_of_page_port(nport);
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel read %#x\n", nport);
        return 0;
    }
    return d->regs[ichan].pageh;
}

// Runs after the second byte of either register, so writing just the count also rewinds the
// transfer to its start. On the second controller base 0x1234 becomes byte address 0x2468.
void init_chan(dma_cont *d, int ichan)
{
    dma_regs *r = &d->regs[ichan];
    r->now[ADDR] = r->base[ADDR] << d->dshift;
    r->now[COUNT] = 0;
}

// Returns 0 for the low byte and 1 for the high byte, then flips. All channels of a controller
// share it, for reads and writes alike, so the guest clears it before a sequence.
int getff(dma_cont *d)
{
    int ff = d->flip_flop;
    d->flip_flop = uint8_t(!ff);
    return ff;
}

uint32_t read_chan(void *opaque, uint32_t nport)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    // Port 0xC8 shifted by 1 gives 0x64, so register 4: the address of this controller's channel
    // 2, which is channel 6 overall.
    int iport = (nport >> d->dshift) & 0x0F;
    dma_regs *r = &d->regs[iport >> 1];
    int ff = getff(d);
    int val;
    if (iport & 1)
        val = (r->base[COUNT] << d->dshift) - r->now[COUNT];
    else if (r->mode & MODE_DECREMENT)
        val = r->now[ADDR] - r->now[COUNT];
    else
        val = r->now[ADDR] + r->now[COUNT];
    // Undoes the byte scaling, then picks the half. With base count 0x1FF and 0x100 bytes moved on
    // the first controller, the value is 0xFF and reads as 0xFF, then 0x00.
    return (uint32_t(val) >> (d->dshift + (ff << 3))) & 0xFF;
}

void write_chan(void *opaque, uint32_t nport, uint32_t data)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    int iport = (nport >> d->dshift) & 0x0F;
    int ichan = iport >> 1;
    int nreg = iport & 1;
    dma_regs *r = &d->regs[ichan];
    // The low byte only changes base; the high byte completes the pair and restarts the channel.
    if (getff(d)) {
        r->base[nreg] = uint16_t((r->base[nreg] & 0x00FF) | ((data << 8) & 0xFF00));
        init_chan(d, ichan);
    } else {
        r->base[nreg] = uint16_t((r->base[nreg] & 0xFF00) | (data & 0xFF));
    }
}

void write_cont(void *opaque, uint32_t nport, uint32_t data)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    int iport = (nport >> d->dshift) & 0x0F;
    int ichan = int(data & 3);
    switch (iport) {
    case 0x08:  // command
        // A value with other bits than 0x04 is dropped whole, and the earlier command stays.
        if (data && (data & ~0x04u)) {
            fprintf(stderr, "dma: command %#x not supported\n", data);
            return;
        }
        d->command = uint8_t(data);
        break;
    case 0x09:  // request
        // Bit 2 selects set or clear: 0x05 raises channel 1's request, status bit 5, and 0x01
        // drops it.
        if (data & 4)
            d->status |= uint8_t(1 << (ichan + 4));
        else
            d->status &= uint8_t(~(1 << (ichan + 4)));
        d->status &= uint8_t(~(1 << ichan));
        break;
    case 0x0A:  // single mask
        if (data & 4)
            d->mask |= uint8_t(1 << ichan);
        else
            d->mask &= uint8_t(~(1 << ichan));
        break;
    case 0x0B:  // mode
        // The channel bits are kept too, so DMA_get_channel_mode gives back the exact byte
        // written.
        d->regs[ichan].mode = uint8_t(data);
        break;
    case 0x0C:  // clear flip-flop
        d->flip_flop = 0;
        break;
    case 0x0D:  // master clear
        d->flip_flop = 0;
        // Every channel stays stopped until the guest unmasks it; its base, mode and page survive.
        d->mask = 0xFF;
        d->status = 0;
        d->command = 0;
        break;
    case 0x0E:  // clear mask
        d->mask = 0;
        break;
    case 0x0F:  // write mask
        d->mask = uint8_t(data);
        break;
    }
}

uint32_t read_cont(void *opaque, uint32_t nport)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    switch ((nport >> d->dshift) & 0x0F) {
    case 0x08: {
        uint32_t val = d->status;
        // Reading clears bits 0-3 but leaves the requests pending.
        d->status &= 0xF0;
        return val;
    }
    case 0x0F:
        return d->mask;
    }
    return 0;
}

// Builds a port number that write_cont decodes back to 0x0D, so dshift must already be set.
void dma_reset(void *opaque)
{
    write_cont(opaque, uint32_t(0x0D << static_cast<dma_cont *>(opaque)->dshift), 0);
}

int dma_phony_handler(void *, int nchan, int dma_pos, int dma_len)
{
    fprintf(stderr, "dma: unregistered DMA channel used nchan=%d dma_pos=%d dma_len=%d\n", nchan,
            dma_pos, dma_len);
    // An unchanged position means that nothing was transferred.
    return dma_pos;
}

void channel_run(int ncont, int ichan)
{
    dma_regs *r = &dma_controllers[ncont].regs[ichan];
    if (!r->transfer_handler)
        return;
    // The handler gets the channel number 0-7, the position reached and the total length in bytes,
    // and returns the new absolute position, not an increment. A base count of 15 means 16 bytes
    // on channel 1 but 32 on channel 5, as ncont equals the controller's dshift.
    r->now[COUNT] = r->transfer_handler(r->opaque, ichan + (ncont << 2), r->now[COUNT],
                                        (r->base[COUNT] + 1) << ncont);
}

// The field order is the file format and must match dma_load: 7 bytes for the controller, then 17
// for each channel, 75 in all.
void dma_save(GORFFile *f, void *opaque)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    gorf_put_byte(f, d->command);
    gorf_put_byte(f, d->mask);
    gorf_put_byte(f, d->flip_flop);
    gorf_put_be32(f, unsigned(d->dshift));
    for (dma_regs &r : d->regs) {
        gorf_put_be32(f, unsigned(r.now[0]));
        gorf_put_be32(f, unsigned(r.now[1]));
        gorf_put_be16(f, r.base[0]);
        gorf_put_be16(f, r.base[1]);
        gorf_put_byte(f, r.mode);
        gorf_put_byte(f, r.page);
        gorf_put_byte(f, r.pageh);
        gorf_put_byte(f, r.dack);
        gorf_put_byte(f, r.eop);
    }
}

int dma_load(GORFFile *f, void *opaque, int version_id)
{
    dma_cont *d = static_cast<dma_cont *>(opaque);
    // Refused before anything is read, so the current state is untouched.
    if (version_id != 1)
        return -22;
    d->command = uint8_t(gorf_get_byte(f));
    d->mask = uint8_t(gorf_get_byte(f));
    // Kept to one bit because read_chan turns it into a shift of 0 or 8.
    d->flip_flop = uint8_t(gorf_get_byte(f) & 1);
    // The shift is the controller's own (0 or 1); a file cannot change it.
    (void)gorf_get_be32(f);
    // Handlers and their opaque pointers are not in the file; those registered in this process
    // stay.
    for (dma_regs &r : d->regs) {
        r.now[0] = int(gorf_get_be32(f));
        r.now[1] = int(gorf_get_be32(f));
        r.base[0] = uint16_t(gorf_get_be16(f));
        r.base[1] = uint16_t(gorf_get_be16(f));
        r.mode = uint8_t(gorf_get_byte(f));
        r.page = uint8_t(gorf_get_byte(f));
        r.pageh = uint8_t(gorf_get_byte(f));
        r.dack = uint8_t(gorf_get_byte(f));
        r.eop = uint8_t(gorf_get_byte(f));
    }
    return 0;
}

void dma_init2(dma_cont *d, int base, int dshift, int page_base, int pageh_base)
{
    d->dshift = dshift;
    for (int i = 0; i < 8; ++i) {
        register_ioport_write(base + (i << dshift), 1, 1, write_chan, d);
        register_ioport_read(base + (i << dshift), 1, 1, read_chan, d);
    }
    for (int port : page_portnum) {
        register_ioport_write(page_base + port, 1, 1, write_page, d);
        register_ioport_read(page_base + port, 1, 1, read_page, d);
        if (pageh_base >= 0) {
            register_ioport_write(pageh_base + port, 1, 1, write_pageh, d);
            register_ioport_read(pageh_base + port, 1, 1, read_pageh, d);
        }
    }
    for (int i = 0; i < 8; ++i) {
        register_ioport_write(base + ((i + 8) << dshift), 1, 1, write_cont, d);
        register_ioport_read(base + ((i + 8) << dshift), 1, 1, read_cont, d);
    }
    gorf_register_reset(dma_reset, d);
    dma_reset(d);
    for (dma_regs &r : d->regs) {
        r.transfer_handler = dma_phony_handler;
        r.opaque = nullptr;
    }
}

dma_regs *channel(int nchan)
{
    return &dma_controllers[(nchan >> 2) & 1].regs[nchan & 3];
}

// Joins 7 bits of high page, 8 of page and the start offset: page 0x07 with 0x1234 gives 0x71234.
// The offset is ORed in, so nothing carries into the page.
uint32_t channel_address(const dma_regs *r)
{
    return (uint32_t(r->pageh & 0x7F) << 24) | (uint32_t(r->page) << 16) | uint32_t(r->now[ADDR]);
}

}  // namespace

void DMA_init(int high_page_enable)
{
    dma_init2(&dma_controllers[0], 0x00, 0, 0x80, high_page_enable ? 0x480 : -1);
    dma_init2(&dma_controllers[1], 0xC0, 1, 0x88, high_page_enable ? 0x488 : -1);
    register_savevm("dma", 0, 1, dma_save, dma_load, &dma_controllers[0]);
    register_savevm("dma", 1, 1, dma_save, dma_load, &dma_controllers[1]);
}

void DMA_register_channel(int nchan, DMA_transfer_handler transfer_handler, void *opaque)
{
    dma_regs *r = channel(nchan);
    r->transfer_handler = transfer_handler;
    r->opaque = opaque;
}

int DMA_get_channel_mode(int nchan)
{
    return channel(nchan)->mode;
}

// Only records the request; the handler runs at a later DMA_run, and again on each pass until the
// request is dropped or the channel masked.
void DMA_hold_DREQ(int nchan)
{
    dma_controllers[(nchan >> 2) & 1].status |= uint8_t(1 << ((nchan & 3) + 4));
}

void DMA_release_DREQ(int nchan)
{
    dma_controllers[(nchan >> 2) & 1].status &= uint8_t(~(1 << ((nchan & 3) + 4)));
}

void DMA_run(void)
{
    for (int icont = 0; icont < 2; ++icont) {
        dma_cont *d = &dma_controllers[icont];
        for (int ichan = 0; ichan < 4; ++ichan) {
            int mask = 1 << ichan;
            if (!(d->mask & mask) && (d->status & (mask << 4)))
                channel_run(icont, ichan);
        }
    }
}

// pos counts from the start of the block, not from the last call, and the result is len whatever
// the memory access did.
int DMA_read_memory(int nchan, void *buf, int pos, int len)
{
    dma_regs *r = channel(nchan);
    uint32_t addr = channel_address(r);
    uint8_t *p = static_cast<uint8_t *>(buf);
    if (r->mode & MODE_DECREMENT) {
        // Memory runs downwards here: with address 0x9010, pos 2 and len 4 this reads 0x900A to
        // 0x900D, and the reversal puts the byte from 0x900D first. Below address 0 the 32-bit sum
        // wraps to the top of the range.
        cpu_physical_memory_read(uint32_t(addr - uint32_t(pos) - uint32_t(len)), p, len);
        if (len > 0)
            std::reverse(p, p + len);
    } else {
        cpu_physical_memory_read(uint32_t(addr + uint32_t(pos)), p, len);
    }
    return len;
}

int DMA_write_memory(int nchan, void *buf, int pos, int len)
{
    dma_regs *r = channel(nchan);
    uint32_t addr = channel_address(r);
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (r->mode & MODE_DECREMENT) {
        // The first byte goes highest; the caller's buffer stays as it is.
        std::vector<uint8_t> reversed(p, p + (len > 0 ? len : 0));
        std::reverse(reversed.begin(), reversed.end());
        cpu_physical_memory_write(uint32_t(addr - uint32_t(pos) - uint32_t(len)), reversed.data(),
                                  len);
    } else {
        cpu_physical_memory_write(uint32_t(addr + uint32_t(pos)), p, len);
    }
    return len;
}

// Runs no transfer itself; it only raises an exit interrupt on the current CPU, and does nothing
// when there is none.
void DMA_schedule(int)
{
    if (cpu_single_env)
        cpu_interrupt(cpu_single_env, CPU_INTERRUPT_EXIT);
}
