// The virtual 8254: counters computed from guest time since their count
// was loaded, the command port with its latches and read-back, channel 0's
// interrupt source and the speaker port with channel 2's gate.
#include "core/arch/div64.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/io.h"
#include "core/hvm/pit.h"
#include "core/time.h"

namespace vyr {

namespace {

// Read and write sequences of a channel.
enum : u8 {
    // The first three values equal the access field of a command byte, so pit_write_command stores
    // that field directly as the start state. WORD1 is entered only after the low byte of a word
    // has passed.
    RW_STATE_LSB = 1,
    RW_STATE_MSB = 2,
    RW_STATE_WORD0 = 3,
    RW_STATE_WORD1 = 4,
};

// Lies outside modes 0-5, so each switch on the mode takes its default branch: the counter runs as
// in mode 2, the output behaves as in mode 0, and loading a count leaves channel 0's source
// stopped.
constexpr u8 MODE_RESET = 0xFF;

PITState *vpit_of(domain *d)
{
    return &d->arch.hvm_domain.pl_time.vpit;
}

// The port handlers are passed no domain, so they act on that of the vCPU now running.
domain *pit_domain()
{
    return current->domain;
}

// All three channels share vCPU 0's guest time, whichever vCPU does the access. Without a vCPU 0
// the clock reads 0.
s64 pit_now(domain *d)
{
    vcpu *v = d->vcpu[0];
    return v != nullptr ? static_cast<s64>(hvm_get_guest_time(v)) : 0;
}

// Input clock ticks since the channel's count was loaded.
u64 pit_elapsed(domain *d, int channel)
{
    s64 delta = pit_now(d) - vpit_of(d)->count_load_time[channel];
    // Whole ticks only: 500000 ns is 596.59 ticks and gives 596.
    return muldiv64(static_cast<u64>(delta), PIT_FREQ, 1000000000);
}

u32 mod_count(u64 ticks, u32 count)
{
    // do_div leaves the quotient in ticks, here a by-value copy, and returns the remainder. The
    // count must not be 0, which pit_load_count ensures by turning 0 into 65536.
    return do_div(ticks, count);
}

int pit_get_count(domain *d, int channel)
{
    const hvm_hw_pit_channel &c = vpit_of(d)->hw.channels[channel];
    u64 ticks = pit_elapsed(d, channel);
    switch (c.mode) {
    case 0:
    case 1:
    case 4:
    case 5:
        // These modes do not reload but wrap through 16 bits: count 1000 after 1193 ticks is -193,
        // read as 65343.
        return static_cast<int>((c.count - ticks) & 0xFFFF);
    case 3:
        // The square wave counts down by two per tick, passing through the count twice per period:
        // 1000 after 596 ticks gives 1000 - 192 = 808.
        return static_cast<int>(c.count - mod_count(2 * ticks, c.count));
    default:  // mode 2 and the reset mode
        // The result runs from the full count down to 1 and is never 0: 1000 after 1193 ticks
        // gives 807, after exactly 1000 ticks 1000 again.
        return static_cast<int>(c.count - mod_count(ticks, c.count));
    }
}

int pit_get_out(domain *d, int channel)
{
    const hvm_hw_pit_channel &c = vpit_of(d)->hw.channels[channel];
    u64 ticks = pit_elapsed(d, channel);
    switch (c.mode) {
    case 1:
        return ticks < c.count;
    case 2:
        return mod_count(ticks, c.count) == 0 && ticks != 0;
    case 3:
        // High for the first half of the period; an odd count gives the extra tick to the high
        // half, so 5 is high for 3 ticks and low for 2.
        return mod_count(ticks, c.count) < (c.count + 1) / 2;
    case 4:
    case 5:
        return ticks == c.count;
    default:  // mode 0 and the reset mode
        return ticks >= c.count;
    }
}

// Each tick the guest takes restarts channel 0's count.
void pit_time_fired(vcpu *v, void *priv)
{
    *static_cast<s64 *>(priv) = static_cast<s64>(hvm_get_guest_time(v));
}

// Starts a new counting period and, for channel 0, rebuilds or stops the interrupt source. The
// source follows the mode in force at this moment, so the mode must be set before the count.
void pit_load_count(domain *d, int channel, u32 val)
{
    PITState *pit = vpit_of(d);
    ASSERT(spin_is_locked(&pit->lock));
    if (val == 0)
        val = 0x10000;
    pit->count_load_time[channel] = pit_now(d);
    pit->hw.channels[channel].count = val;

    // Rounded to the nearest nanosecond.
    u64 period = static_cast<u64>(val) * 1000000000ull + PIT_FREQ / 2;
    // For example, 11932 ticks give a period of 10000151 ns.
    do_div(period, PIT_FREQ);

    vcpu *v = d->vcpu[0];
    if (channel != 0 || v == nullptr)
        return;
    switch (pit->hw.channels[0].mode) {
    case 2:
    case 3:
        // The callback receives the address of channel 0's load time, so each tick moves the base
        // that pit_elapsed measures from.
        create_periodic_time(v, &pit->pt0, period, period, 0, pit_time_fired,
                             &pit->count_load_time[0]);
        break;
    case 1:
    case 4:
        // A repeat period of 0 makes the source one-shot.
        create_periodic_time(v, &pit->pt0, period, 0, 0, pit_time_fired,
                             &pit->count_load_time[0]);
        break;
    default:
        destroy_periodic_time(&pit->pt0);
        break;
    }
}

void pit_latch_count(domain *d, int channel)
{
    hvm_hw_pit_channel &c = vpit_of(d)->hw.channels[channel];
    // An unread latch keeps its value; further latch commands are ignored until the guest has read
    // it out.
    if (c.count_latched)
        return;
    c.latched_count = static_cast<u16>(pit_get_count(d, channel));
    // The access mode doubles as the bytes still owed: a word latch starts at 3, drops to 2 after
    // the low byte and to 0 after the high one.
    c.count_latched = c.rw_mode;
}

void pit_latch_status(domain *d, int channel)
{
    hvm_hw_pit_channel &c = vpit_of(d)->hw.channels[channel];
    if (c.status_latched)
        return;
    // Output in bit 7, access in bits 5-4, mode in bits 3-1, BCD in bit 0: output low, word access
    // and mode 2 give 0x34.
    c.status = static_cast<u8>((pit_get_out(d, channel) << 7) | (c.rw_mode << 4) | (c.mode << 1) |
                               c.bcd);
    c.status_latched = 1;
}

void pit_set_gate(domain *d, int channel, u8 level)
{
    PITState *pit = vpit_of(d);
    ASSERT(spin_is_locked(&pit->lock));
    hvm_hw_pit_channel &c = pit->hw.channels[channel];
    switch (c.mode) {
    case 1:
    case 2:
    case 3:
    case 5:
        if (c.gate < level)  // a rising gate restarts counting
            pit->count_load_time[channel] = pit_now(d);
        break;
    default:
        break;
    }
    // Stored last, since the edge test above needs the former level.
    c.gate = level;
}

void pit_write_command(domain *d, u8 val)
{
    unsigned int channel = val >> 6;
    if (channel == 3) {  // read-back
        for (int i = 0; i < 3; i++) {
            // Bit 1 selects channel 0, bit 2 channel 1, bit 3 channel 2. Bits 5 and 4 are active
            // low: 0xC2 latches count and status of channel 0, 0xE2 its status alone.
            if (!(val & (2 << i)))
                continue;
            if (!(val & 0x20))
                pit_latch_count(d, i);
            if (!(val & 0x10))
                pit_latch_status(d, i);
        }
        return;
    }
    hvm_hw_pit_channel &c = vpit_of(d)->hw.channels[channel];
    u8 access = (val >> 4) & 3;
    // Access 0 is the counter latch command; the mode and BCD bits are ignored and the channel's
    // programming stays.
    if (access == 0) {
        pit_latch_count(d, static_cast<int>(channel));
        return;
    }
    // Both byte sequences restart, dropping a half-written word. The old count and channel 0's
    // source stay until the next count is loaded.
    c.rw_mode = access;
    c.read_state = access;
    c.write_state = access;
    c.mode = (val >> 1) & 7;
    if (c.mode > 5)  // 6 and 7 are 2 and 3
        c.mode -= 4;
    c.bcd = val & 1;
}

void pit_write_data(domain *d, int channel, u8 val)
{
    hvm_hw_pit_channel &c = vpit_of(d)->hw.channels[channel];
    switch (c.write_state) {
    case RW_STATE_MSB:
        pit_load_count(d, channel, static_cast<u32>(val) << 8);
        break;
    case RW_STATE_WORD0:
        // The low byte only waits here; the old count keeps running until the high byte arrives.
        c.write_latch = val;
        c.write_state = RW_STATE_WORD1;
        break;
    case RW_STATE_WORD1:
        pit_load_count(d, channel, c.write_latch | (static_cast<u32>(val) << 8));
        c.write_state = RW_STATE_WORD0;
        break;
    default:
        pit_load_count(d, channel, val);
        break;
    }
}

// A latched status goes out first, then a latched count, then the live counter. Latched reads
// leave read_state alone, so they do not disturb a live word read in progress.
u8 pit_read_data(domain *d, int channel)
{
    hvm_hw_pit_channel &c = vpit_of(d)->hw.channels[channel];
    if (c.status_latched) {
        c.status_latched = 0;
        return c.status;
    }
    if (c.count_latched) {
        switch (c.count_latched) {
        case RW_STATE_MSB:
            c.count_latched = 0;
            return static_cast<u8>(c.latched_count >> 8);
        case RW_STATE_WORD0:
            c.count_latched = RW_STATE_MSB;
            return static_cast<u8>(c.latched_count);
        default:
            c.count_latched = 0;
            return static_cast<u8>(c.latched_count);
        }
    }
    // Computed anew for each byte, so the two halves of a live word may come from different
    // moments; a latch avoids that.
    int count = pit_get_count(d, channel);
    switch (c.read_state) {
    case RW_STATE_MSB:
        return static_cast<u8>(count >> 8);
    case RW_STATE_WORD0:
        c.read_state = RW_STATE_WORD1;
        return static_cast<u8>(count);
    case RW_STATE_WORD1:
        c.read_state = RW_STATE_WORD0;
        return static_cast<u8>(count >> 8);
    default:
        return static_cast<u8>(count);
    }
}

}  // namespace

void pit_init(vcpu *v, unsigned long cpu_khz)
{
    domain *d = v->domain;
    // Must precede pit_reset, which takes this lock.
    spin_lock_init(&vpit_of(d)->lock);
    register_portio_handler(d, 0x40, 4, handle_pit_io);
    register_portio_handler(d, 0x61, 1, handle_speaker_io);
    d->arch.hvm_domain.tsc_frequency = static_cast<u64>(cpu_khz) * 1000;
    pit_reset(d);
}

void pit_reset(domain *d)
{
    PITState *pit = vpit_of(d);
    destroy_periodic_time(&pit->pt0);
    pit->pt0.source = pt_source_isa;
    spin_lock(&pit->lock);
    for (int i = 0; i < 3; i++) {
        hvm_hw_pit_channel &c = pit->hw.channels[i];
        c.mode = MODE_RESET;
        // Only channel 2's gate can be changed, through port 0x61; it starts low, the others stay
        // high.
        c.gate = i != 2;
        pit_load_count(d, i, 0);
    }
    spin_unlock(&pit->lock);
}

void pit_deinit(domain *d)
{
    destroy_periodic_time(&vpit_of(d)->pt0);
}

bool pit_channel0_enabled(domain *d)
{
    // Read without the lock, so the answer is only a snapshot.
    return __atomic_load_n(&vpit_of(d)->pt0.on_list, __ATOMIC_RELAXED);
}

int handle_pit_io(int dir, u32 port, u32 bytes, u32 *val)
{
    domain *d = pit_domain();
    // Wider accesses are dropped and reads give 0, yet the access still counts as handled.
    if (bytes != 1) {
        guest_printk(GLOG_WARNING, d->domain_id, "PIT bad access\n");
        if (dir == IOREQ_DIR_READ)
            *val = 0;
        return X86EMUL_RC_OK;
    }
    unsigned int reg = port & 3;
    if (dir == IOREQ_DIR_READ && reg == 3) {
        guest_printk(GLOG_WARNING, d->domain_id, "PIT: read A1:A0=3!\n");
        *val = 0;
        return X86EMUL_RC_OK;
    }

    PITState *pit = vpit_of(d);
    spin_lock(&pit->lock);
    if (dir == IOREQ_DIR_WRITE) {
        if (reg == 3)
            pit_write_command(d, static_cast<u8>(*val));
        else
            pit_write_data(d, static_cast<int>(reg), static_cast<u8>(*val));
    } else {
        *val = pit_read_data(d, static_cast<int>(reg));
    }
    spin_unlock(&pit->lock);
    return X86EMUL_RC_OK;
}

int handle_speaker_io(int dir, u32, u32 bytes, u32 *val)
{
    domain *d = pit_domain();
    PITState *pit = vpit_of(d);
    if (bytes != 1) {
        if (dir == IOREQ_DIR_READ)
            *val = 0;
        return X86EMUL_RC_OK;
    }
    spin_lock(&pit->lock);
    if (dir == IOREQ_DIR_WRITE) {
        // Bit 1 is the speaker data, bit 0 channel 2's gate. The lock is held because a rising
        // gate rewrites the channel's load time.
        pit->hw.speaker_data_on = (*val >> 1) & 1;
        pit_set_gate(d, 2, *val & 1);
    } else {
        // Bit 4 toggles every 16.384 us, as the refresh signal does.
        u32 refresh = static_cast<u32>(NOW() >> 14) & 1;
        *val = (pit->hw.speaker_data_on << 1) | pit->hw.channels[2].gate |
               (static_cast<u32>(pit_get_out(d, 2)) << 5) | (refresh << 4);
    }
    spin_unlock(&pit->lock);
    return X86EMUL_RC_OK;
}

}  // namespace vyr
