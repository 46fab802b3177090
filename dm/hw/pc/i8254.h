// The 8254 interval timer, built but not attached: the hypervisor core
// models the PC's timer. Other devices (the PC speaker) query its channels.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct GORFTimer;

struct PITChannelState {
    int count;  // 1 to 0x10000
    uint16_t latched_count;
    uint8_t count_latched;
    uint8_t status_latched;
    uint8_t status;
    uint8_t read_state;
    uint8_t write_state;
    uint8_t write_latch;
    uint8_t rw_mode;
    uint8_t mode;
    uint8_t bcd;  // stored only
    uint8_t gate;
    int64_t count_load_time;
    int64_t next_transition_time;
    GORFTimer *irq_timer;  // channel 0 only
    gorf_irq irq;          // channel 0 only
};

struct PITState {
    PITChannelState channels[3];
};

PITState *pit_init(int base, gorf_irq irq);
int pit_get_out(PITState *pit, int channel, int64_t current_time);
int pit_get_gate(PITState *pit, int channel);
int pit_get_initial_count(PITState *pit, int channel);
int pit_get_mode(PITState *pit, int channel);
void pit_set_gate(PITState *pit, int channel, int val);
