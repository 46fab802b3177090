/*
 * Routes guest port accesses to device handlers by width and port number. The cpu_in and cpu_out
 * functions go through port_read and port_write, which call the registered handler or a default:
 * unclaimed reads give all ones, unclaimed writes vanish, and words are split into two byte
 * accesses. Registration gives a port one owner, known by its opaque or, without one, by the
 * current claim; ports held by another are skipped and logged. Registrations for a claim must lie
 * between ioport_claim_begin and ioport_claim_end, which also writes the held-back log line.
 */
#include "dm/ioport.h"

#include "dm/cpu_record.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

uint32_t default_ioport_readb(void *, uint32_t)
{
    return 0xFF;
}

// A word read where only bytes are claimed reads both bytes.
uint32_t default_ioport_readw(void *, uint32_t address)
{
    uint32_t low = uint32_t(cpu_inb(nullptr, int(address)));
    // The second byte wraps at the end of the port space: a word read at 0xFFFF takes its high
    // byte from port 0.
    uint32_t high = uint32_t(cpu_inb(nullptr, int((address + 1) & 0xFFFF)));
    return low | high << 8;
}

// Unlike a word, a long is not split: where only byte or word handlers exist it still reads all
// ones.
uint32_t default_ioport_readl(void *, uint32_t)
{
    return 0xFFFFFFFFu;
}

void default_ioport_writeb(void *, uint32_t, uint32_t) {}

void default_ioport_writew(void *, uint32_t address, uint32_t data)
{
    // The low byte goes first, which matters for index and data port pairs: 0xABCD written to 0x70
    // puts 0xCD in 0x70, then 0xAB in 0x71.
    cpu_outb(nullptr, int(address), int(data & 0xFF));
    cpu_outb(nullptr, int((address + 1) & 0xFFFF), int((data >> 8) & 0xFF));
}

void default_ioport_writel(void *, uint32_t, uint32_t) {}

IOPortReadFunc *const default_read[3] = {default_ioport_readb, default_ioport_readw,
                                         default_ioport_readl};
IOPortWriteFunc *const default_write[3] = {default_ioport_writeb, default_ioport_writew,
                                           default_ioport_writel};

// The first index is the slot from width_slot; a null entry means the default for that width.
IOPortReadFunc *ioport_read_table[3][MAX_IOPORTS];
IOPortWriteFunc *ioport_write_table[3][MAX_IOPORTS];
void *ioport_opaque[MAX_IOPORTS];
const void *ioport_claim[MAX_IOPORTS];
// Kept apart from the opaque and the claim because both may be null for a port that is taken.
bool ioport_held[MAX_IOPORTS];
const void *current_claim;

// A guest that keeps moving a mapping over other devices' ports must not
// fill the log.
int refusals_logged;
constexpr int max_refusals_logged = 16;

int width_slot(int size)
{
    return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : -1;
}

bool owned_by(int port, void *opaque, const void *claim)
{
    if (!ioport_held[port])
        return true;
    if (ioport_opaque[port] != opaque)
        return false;
    // A non-null opaque is enough to recognise the owner, even under another claim. Two null
    // opaques look alike, so there the claim decides.
    return opaque || ioport_claim[port] == claim;
}

// The ports refused since the last line; a claim's refusals make one line.
int refused_first = -1, refused_last = -1;

// Widens one range to cover all refusals, gaps included: refusing 0x60 and 0x64 is logged as
// 0x60-0x64.
void refuse(int first, int last)
{
    if (refused_first < 0 || first < refused_first)
        refused_first = first;
    if (last > refused_last)
        refused_last = last;
}

void log_refusals()
{
    if (refused_first < 0)
        return;
    if (refusals_logged < max_refusals_logged) {
        // Fifteen refusals get their own line; the sixteenth prints the closing notice instead,
        // and later ones print nothing.
        if (++refusals_logged == max_refusals_logged)
            fprintf(logfile, "ioport: further refused ports not logged\n");
        else
            fprintf(logfile, "ioport: ports 0x%x-0x%x belong to another device, not taken\n",
                    refused_first, refused_last);
    }
    // Cleared even when nothing is printed, or old ports would widen the next range.
    refused_first = refused_last = -1;
}

template <typename Func>
int register_ioport(Func *(&table)[3][MAX_IOPORTS], const char *what, int start, int length,
                    int size, Func *func, void *opaque)
{
    int slot = width_slot(size);
    // The table index below relies on hw_error not returning, as slot is -1 here.
    if (slot < 0)
        hw_error("%s: invalid size", what);
    if (start < 0 || length < 0 || start + length > MAX_IOPORTS)
        hw_error("%s: invalid range", what);
    // Only every size-th port is entered. Word handlers for 8 ports from 0x1F0 fill 0x1F0, 0x1F2,
    // 0x1F4 and 0x1F6; a word access at 0x1F1 finds no handler and is split into bytes.
    for (int port = start; port < start + length; port += size) {
        if (!owned_by(port, opaque, current_claim)) {
            refuse(port, port + size - 1);
            continue;
        }
        table[slot][port] = func;
        // The claim that first took the port is kept when the same owner registers again, since
        // that claim is the one able to give it back.
        if (!ioport_held[port])
            ioport_claim[port] = current_claim;
        ioport_opaque[port] = opaque;
        ioport_held[port] = true;
    }
    // Under a claim the line waits for ioport_claim_end, so that read and write registrations
    // share it.
    if (!current_claim)
        log_refusals();
    return 0;
}

// All widths and both directions go together: they share one opaque, and a handler left behind
// would be called with the next owner's.
void give_back(int port)
{
    for (int slot = 0; slot < 3; ++slot) {
        ioport_read_table[slot][port] = nullptr;
        ioport_write_table[slot][port] = nullptr;
    }
    ioport_opaque[port] = nullptr;
    ioport_claim[port] = nullptr;
    ioport_held[port] = false;
}

uint32_t port_read(int slot, int addr)
{
    // MAX_IOPORTS is a power of two, so the mask wraps any address into the tables: 0x10000
    // becomes 0.
    addr &= MAX_IOPORTS - 1;
    IOPortReadFunc *f = ioport_read_table[slot][addr];
    return f ? f(ioport_opaque[addr], uint32_t(addr)) : default_read[slot](nullptr, uint32_t(addr));
}

void port_write(int slot, int addr, uint32_t val)
{
    addr &= MAX_IOPORTS - 1;
    IOPortWriteFunc *f = ioport_write_table[slot][addr];
    if (f)
        f(ioport_opaque[addr], uint32_t(addr), val);
    else
        default_write[slot](nullptr, uint32_t(addr), val);
}

}  // namespace

int register_ioport_read(int start, int length, int size, IOPortReadFunc *func, void *opaque)
{
    return register_ioport(ioport_read_table, "register_ioport_read", start, length, size, func,
                           opaque);
}

int register_ioport_write(int start, int length, int size, IOPortWriteFunc *func, void *opaque)
{
    return register_ioport(ioport_write_table, "register_ioport_write", start, length, size, func,
                           opaque);
}

void isa_unassign_ioport(int start, int length)
{
    // The owner goes too, so that another device may claim the ports
    // (a guest moving one device's range onto another's former one).
    for (int port = start < 0 ? 0 : start; port < start + length && port < MAX_IOPORTS; ++port)
        give_back(port);
}

// Claims do not nest: a second begin replaces the first, and an end leaves none.
void ioport_claim_begin(const void *claim)
{
    current_claim = claim;
}

void ioport_claim_end(void)
{
    log_refusals();
    current_claim = nullptr;
}

void isa_unassign_ioport_claim(int start, int length, const void *claim)
{
    for (int port = start < 0 ? 0 : start; port < start + length && port < MAX_IOPORTS; ++port)
        if (ioport_held[port] && ioport_claim[port] == claim)
            give_back(port);
}

// Ports outside the port space are ignored, and an empty range counts as free.
bool ioport_range_free(int start, int length, const void *claim)
{
    for (int port = start < 0 ? 0 : start; port < start + length && port < MAX_IOPORTS; ++port)
        if (ioport_held[port] && ioport_claim[port] != claim)
            return false;
    return true;
}

void cpu_outb(CPUX86State *, int addr, int val)
{
    port_write(0, addr, uint32_t(val) & 0xFF);
}

void cpu_outw(CPUX86State *, int addr, int val)
{
    port_write(1, addr, uint32_t(val) & 0xFFFF);
}

void cpu_outl(CPUX86State *, int addr, int val)
{
    port_write(2, addr, uint32_t(val));
}

// A handler's value is cut to the access width, so a byte read never
// carries bits into the neighbouring byte of a combined access.
int cpu_inb(CPUX86State *, int addr)
{
    return int(port_read(0, addr) & 0xFF);
}

int cpu_inw(CPUX86State *, int addr)
{
    return int(port_read(1, addr) & 0xFFFF);
}

int cpu_inl(CPUX86State *, int addr)
{
    // All ones comes back as -1; do_inp casts it back to 0xFFFFFFFF.
    return int(port_read(2, addr));
}

uint32_t do_inp(CPUX86State *env, uint64_t addr, uint64_t size)
{
    switch (size) {
    case 1:
        return uint32_t(cpu_inb(env, int(addr)));
    case 2:
        return uint32_t(cpu_inw(env, int(addr)));
    case 4:
        return uint32_t(cpu_inl(env, int(addr)));
    }
    fprintf(logfile, "inp: bad size: %lx %lx\n", (unsigned long)addr, (unsigned long)size);
    // A bad size ends the whole process. Requests checked by ioreq_fault do not get here, as it
    // turns away other sizes for port I/O.
    exit(-1);
}

void do_outp(CPUX86State *env, uint64_t addr, uint64_t size, uint32_t val)
{
    switch (size) {
    case 1:
        return cpu_outb(env, int(addr), int(val));
    case 2:
        return cpu_outw(env, int(addr), int(val));
    case 4:
        return cpu_outl(env, int(addr), int(val));
    }
    fprintf(logfile, "outp: bad size: %lx %lx\n", (unsigned long)addr, (unsigned long)size);
    exit(-1);
}
