// The 8254 programmable interval timer of an HVM guest: three counters
// computed from guest time, channel 0's interrupt on ISA line 0, and the
// speaker-control port with channel 2's gate.
#pragma once

#include "core/hvm/periodic_time.h"
#include "core/spinlock.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

constexpr u32 PIT_FREQ = 1193182;

struct hvm_hw_pit_channel {
    u32 count;  // 1-65536
    u16 latched_count;
    u8 count_latched;  // 0 none, else the read sequence of the latch
    u8 status_latched;
    u8 status;
    u8 read_state;
    u8 write_state;
    u8 write_latch;
    u8 rw_mode;
    u8 mode;  // 0-5; 0xFF after reset
    u8 bcd;
    u8 gate;
};
static_assert(sizeof(hvm_hw_pit_channel) == 16);

struct hvm_hw_pit {
    hvm_hw_pit_channel channels[3];
    u32 speaker_data_on;
    u32 pad0;
};

struct PITState {
    hvm_hw_pit hw;
    s64 count_load_time[3];  // guest time of each channel's count load
    periodic_time pt0;       // channel 0's interrupt source
    spinlock_t lock;
};

void pit_init(vcpu *v, unsigned long cpu_khz);
void pit_reset(domain *d);
void pit_deinit(domain *d);
// Channel 0's interrupt source is running.
bool pit_channel0_enabled(domain *d);

// Port handlers (0x40-0x43 and 0x61).
int handle_pit_io(int dir, u32 port, u32 bytes, u32 *val);
int handle_speaker_io(int dir, u32 port, u32 bytes, u32 *val);

}  // namespace vyr
