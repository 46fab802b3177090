/*
 * Models a three-channel interval timer without stepping any counter: a channel keeps its count
 * and the virtual time it was loaded, and the current count, output level and next output change
 * are all computed from the ticks elapsed since then. Port writes program a channel and load its
 * count; port reads return a latched status, a latched count or the live count, in that order of
 * preference. A channel that owns a timer also drives an interrupt line, with the timer re-armed
 * for the next output change. The state is one static object, so repeated pit_init calls share it.
 */
#include "dm/hw/pc/i8254.h"

#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <initializer_list>

namespace {

// Input clock in Hz, used both to turn virtual time into ticks and to turn ticks back into timer
// deadlines.
constexpr uint32_t PIT_FREQ = 1193182;

// The first three values equal the access field of a control word, so that field is stored
// unchanged. WORD1 means the low byte of a word has passed and the high byte comes next.
enum { RW_STATE_LSB = 1, RW_STATE_MSB = 2, RW_STATE_WORD0 = 3, RW_STATE_WORD1 = 4 };

PITState pit_state;

int64_t now()
{
    return gorf_get_clock(vm_clock);
}

uint64_t ticks_since_load(const PITChannelState *s, int64_t current_time)
{
    return muldiv64(uint64_t(current_time - s->count_load_time), PIT_FREQ,
                    uint32_t(ticks_per_sec));
}

// The count must not be zero, because the reloading modes divide by it. A full count of 0x10000
// reads as 0 in its low 16 bits at tick 0.
int pit_get_count(PITChannelState *s)
{
    uint64_t d = ticks_since_load(s, now());
    uint64_t count = uint64_t(s->count);
    switch (s->mode) {
    case 0:
    case 1:
    case 4:
    case 5:
        // These modes do not reload: the value wraps through 16 bits, so a count of 0x50 reads
        // 0xFFFF after 0x51 ticks.
        return int((count - d) & 0xFFFF);
    case 3:
        // The count goes down by two each tick.
        return int(count - ((2 * d) % count));
    default:
        return int(count - (d % count));
    }
}

int pit_get_out1(PITChannelState *s, int64_t current_time)
{
    uint64_t d = ticks_since_load(s, current_time);
    uint64_t count = uint64_t(s->count);
    switch (s->mode) {
    default:
    case 0:
        return d >= count;
    case 1:
        return d < count;
    case 2:
        return (d % count) == 0 && d != 0;
    case 3:
        // High for the first half of the period, rounded up: a count of 5 gives three ticks high
        // and two low.
        return (d % count) < ((count + 1) >> 1);
    case 4:
    case 5:
        return d == count;
    }
}

// The next time the output changes, or -1 when it never does.
int64_t pit_get_next_transition_time(PITChannelState *s, int64_t current_time)
{
    uint64_t d = ticks_since_load(s, current_time);
    uint64_t count = uint64_t(s->count);
    uint64_t next_time;
    switch (s->mode) {
    default:
    case 0:
    case 1:
        // Past the count the level in these modes stays as it is, so there is no further change to
        // wait for.
        if (d >= count)
            return -1;
        next_time = count;
        break;
    case 2: {
        uint64_t base = (d / count) * count;
        next_time = (d - base == 0 && d != 0) ? base + count : base + count + 1;
        break;
    }
    case 3: {
        uint64_t base = (d / count) * count;
        uint64_t period2 = (count + 1) >> 1;
        // With a count of 0x10000 the half period is 32768: from tick 100 the next change is at
        // 32768, from tick 40000 it is at 65536.
        next_time = (d - base < period2) ? base + period2 : base + count;
        break;
    }
    case 4:
    case 5:
        // The output is high for the single tick d == count, which makes two changes, at count and
        // at count + 1.
        if (d < count)
            next_time = count;
        else if (d == count)
            next_time = count + 1;
        else
            return -1;
        break;
    }
    int64_t t = s->count_load_time + int64_t(muldiv64(next_time, uint32_t(ticks_per_sec), PIT_FREQ));
    // Converting ticks to time can land on or before the present; the deadline is pushed ahead so
    // that the timer moves forward.
    if (t <= current_time)
        t = current_time + 1;
    return t;
}

// Drives the line to its level at current_time and schedules the next change. pit_init gives a
// timer to channel 0 alone, so the other channels return at once and their output is seen only
// through queries.
void pit_irq_timer_update(PITChannelState *s, int64_t current_time)
{
    if (!s->irq_timer)
        return;
    int64_t expire_time = pit_get_next_transition_time(s, current_time);
    gorf_set_irq(s->irq, pit_get_out1(s, current_time));
    s->next_transition_time = expire_time;
    if (expire_time != -1)
        gorf_mod_timer(s->irq_timer, expire_time);
    else
        gorf_del_timer(s->irq_timer);
}

void pit_irq_timer(void *opaque)
{
    PITChannelState *s = static_cast<PITChannelState *>(opaque);
    // Works from the scheduled time rather than the present, so a late callback still handles the
    // change it was armed for and does not shift the ones after it.
    pit_irq_timer_update(s, s->next_transition_time);
}

void pit_load_count(PITChannelState *s, int val)
{
    // A written zero stands for the largest count, 0x10000, which also keeps the later divisions
    // valid.
    if (val == 0)
        val = 0x10000;
    // The load time is tick 0 for all later calculations, so it is set before the line and timer
    // are updated.
    s->count_load_time = now();
    s->count = val;
    pit_irq_timer_update(s, s->count_load_time);
}

// Freezes the count for reading; a second latch before the first is read out changes nothing.
// count_latched takes the access mode and so records which bytes are still to be read.
void pit_latch_count(PITChannelState *s)
{
    if (!s->count_latched) {
        s->latched_count = uint16_t(pit_get_count(s));
        s->count_latched = s->rw_mode;
    }
}

void pit_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    PITState *pit = static_cast<PITState *>(opaque);
    addr &= 3;
    if (addr != 3) {
        PITChannelState *s = &pit->channels[addr];
        switch (s->write_state) {
        default:
        // A single-byte load leaves the other byte zero: 0x12 in high-byte mode gives 0x1200.
        case RW_STATE_LSB:
            pit_load_count(s, int(val & 0xFF));
            break;
        case RW_STATE_MSB:
            pit_load_count(s, int((val & 0xFF) << 8));
            break;
        // The low byte waits in write_latch while the old count runs on; the load happens with the
        // high byte, so 0x9C then 0x2E loads 0x2E9C.
        case RW_STATE_WORD0:
            s->write_latch = uint8_t(val);
            s->write_state = RW_STATE_WORD1;
            break;
        case RW_STATE_WORD1:
            pit_load_count(s, int(s->write_latch | ((val & 0xFF) << 8)));
            s->write_state = RW_STATE_WORD0;
            break;
        }
        return;
    }
    int channel = int(val >> 6) & 3;
    if (channel == 3) {
        // Read-back: latch the count and/or status of the chosen channels.
        for (channel = 0; channel < 3; ++channel) {
            PITChannelState *s = &pit->channels[channel];
            // Bit channel + 1 selects a channel, while bits 5 and 4 ask for count and status when
            // clear: 0xE2 latches just the status of channel 0.
            if (!(val & (2u << channel)))
                continue;
            if (!(val & 0x20))
                pit_latch_count(s);
            if (!(val & 0x10) && !s->status_latched) {
                // Packs output, access mode, mode and BCD flag: word access in mode 2 with the
                // output low gives 0x34.
                s->status = uint8_t((pit_get_out1(s, now()) << 7) | (s->rw_mode << 4) |
                                    (s->mode << 1) | s->bcd);
                s->status_latched = 1;
            }
        }
        return;
    }
    PITChannelState *s = &pit->channels[channel];
    int access = int(val >> 4) & 3;
    if (access == 0) {
        pit_latch_count(s);
        return;
    }
    // Both byte sequences start over with a new control word. The count and its load time stay
    // until a data write replaces them.
    s->rw_mode = uint8_t(access);
    s->read_state = uint8_t(access);
    s->write_state = uint8_t(access);
    s->mode = uint8_t((val >> 1) & 7);
    s->bcd = uint8_t(val & 1);
}

uint32_t pit_ioport_read(void *opaque, uint32_t addr)
{
    PITState *pit = static_cast<PITState *>(opaque);
    // Reads are registered for three ports, so with a base that is a multiple of 4 the index is at
    // most 2.
    PITChannelState *s = &pit->channels[addr & 3];
    if (s->status_latched) {
        s->status_latched = 0;
        return s->status;
    }
    if (s->count_latched) {
        switch (s->count_latched) {
        default:
        case RW_STATE_LSB:
            s->count_latched = 0;
            return s->latched_count & 0xFF;
        case RW_STATE_MSB:
            s->count_latched = 0;
            return s->latched_count >> 8;
        // After the low byte the latch changes to high-byte state, so the next read gets the other
        // half of the same frozen value.
        case RW_STATE_WORD0:
            s->count_latched = RW_STATE_MSB;
            return s->latched_count & 0xFF;
        }
    }
    // Without a latch the count is computed afresh for each byte, so the two halves of a word can
    // belong to different moments.
    int count = pit_get_count(s);
    switch (s->read_state) {
    default:
    case RW_STATE_LSB:
        return uint32_t(count) & 0xFF;
    case RW_STATE_MSB:
        return (uint32_t(count) >> 8) & 0xFF;
    case RW_STATE_WORD0:
        s->read_state = RW_STATE_WORD1;
        return uint32_t(count) & 0xFF;
    case RW_STATE_WORD1:
        s->read_state = RW_STATE_WORD0;
        return (uint32_t(count) >> 8) & 0xFF;
    }
}

// The order of fields is the section's format and must match pit_load. The timer fields exist only
// for a channel with a timer, so both sides depend on pit_init having created it.
void pit_save(GORFFile *f, void *opaque)
{
    PITState *pit = static_cast<PITState *>(opaque);
    for (PITChannelState &s : pit->channels) {
        gorf_put_be32(f, unsigned(s.count));
        gorf_put_be16(f, s.latched_count);
        for (uint8_t v : {s.count_latched, s.status_latched, s.status, s.read_state,
                          s.write_state, s.write_latch, s.rw_mode, s.mode, s.bcd, s.gate})
            gorf_put_byte(f, v);
        gorf_put_be64(f, uint64_t(s.count_load_time));
        if (s.irq_timer) {
            gorf_put_be64(f, uint64_t(s.next_transition_time));
            gorf_put_timer(f, s.irq_timer);
        }
    }
}

int pit_load(GORFFile *f, void *opaque, int version_id)
{
    PITState *pit = static_cast<PITState *>(opaque);
    if (version_id != 1)
        return -22;
    for (PITChannelState &s : pit->channels) {
        s.count = int(gorf_get_be32(f));
        // The count divides: keep it in the range a guest can load.
        if (s.count < 1 || s.count > 0x10000)
            s.count = 0x10000;
        s.latched_count = uint16_t(gorf_get_be16(f));
        for (uint8_t *v : {&s.count_latched, &s.status_latched, &s.status, &s.read_state,
                           &s.write_state, &s.write_latch, &s.rw_mode, &s.mode, &s.bcd, &s.gate})
            *v = uint8_t(gorf_get_byte(f));
        s.count_load_time = int64_t(gorf_get_be64(f));
        if (s.irq_timer) {
            s.next_transition_time = int64_t(gorf_get_be64(f));
            gorf_get_timer(f, s.irq_timer);
        }
    }
    return 0;
}

void pit_reset(void *opaque)
{
    PITState *pit = static_cast<PITState *>(opaque);
    for (int i = 0; i < 3; ++i) {
        PITChannelState *s = &pit->channels[i];
        // The mode must be set before the count is loaded, because loading evaluates the output in
        // that mode to drive the line and arm the timer.
        s->mode = 3;
        s->gate = (i != 2);
        pit_load_count(s, 0);
    }
}

}  // namespace

// The channel is not checked and must be 0 to 2. The time must not precede the channel's load
// time, since the difference is treated as unsigned.
int pit_get_out(PITState *pit, int channel, int64_t current_time)
{
    return pit_get_out1(&pit->channels[channel], current_time);
}

int pit_get_gate(PITState *pit, int channel)
{
    return pit->channels[channel].gate;
}

int pit_get_initial_count(PITState *pit, int channel)
{
    return pit->channels[channel].count;
}

int pit_get_mode(PITState *pit, int channel)
{
    return pit->channels[channel].mode;
}

void pit_set_gate(PITState *pit, int channel, int val)
{
    PITChannelState *s = &pit->channels[channel];
    switch (s->mode) {
    default:
    case 0:
    case 4:
        break;  // the gate is only stored
    case 1:
    case 2:
    case 3:
    case 5:
        // Compares with the old gate, which is why the new value is stored last. Repeating a level
        // or lowering the gate leaves the count running.
        if (s->gate < val) {
            // A rising gate restarts counting.
            s->count_load_time = now();
            pit_irq_timer_update(s, s->count_load_time);
        }
        break;
    }
    s->gate = uint8_t(val);
}

PITState *pit_init(int base, gorf_irq irq)
{
    PITState *pit = &pit_state;
    PITChannelState *s = &pit->channels[0];
    // The timer and line must be in place before pit_reset below, whose count load uses them.
    s->irq_timer = gorf_new_timer(vm_clock, pit_irq_timer, s);
    s->irq = irq;
    register_savevm("i8254", base, 1, pit_save, pit_load, pit);
    gorf_register_reset(pit_reset, pit);
    register_ioport_write(base, 4, 1, pit_ioport_write, pit);
    register_ioport_read(base, 3, 1, pit_ioport_read, pit);
    pit_reset(pit);
    return pit;
}
