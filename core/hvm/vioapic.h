// The domain's I/O APIC: 48 pins, each translated by its redirection entry
// into a message to the local APICs, with the remote-IRR handshake of
// level-triggered pins.
#pragma once

#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

constexpr unsigned int VIOAPIC_NUM_PINS = 48;
constexpr u64 VIOAPIC_DEFAULT_BASE_ADDRESS = 0xFEC00000;
constexpr unsigned int VIOAPIC_MEM_LENGTH = 0x100;

enum ioapic_irq_destination_types : u8 {
    dest_Fixed = 0,
    dest_LowestPrio = 1,
    dest_SMI = 2,
    dest__reserved_1 = 3,
    dest_NMI = 4,
    dest_INIT = 5,
    dest__reserved_2 = 6,
    dest_ExtINT = 7,
};

union vioapic_redir_entry {
    u64 bits;
    struct {
        u8 vector;
        u8 delivery_mode : 3;
        u8 dest_mode : 1;  // 1: logical
        u8 delivery_status : 1;
        u8 polarity : 1;
        u8 remote_irr : 1;
        u8 trig_mode : 1;  // 1: level
        u8 mask : 1;
        u8 reserve : 7;
        u8 reserved[4];
        u8 dest_id;
    } fields;
};
static_assert(sizeof(vioapic_redir_entry) == 8);

struct hvm_hw_vioapic {
    u64 base_address;
    u32 ioregsel;
    u32 id;
    vioapic_redir_entry redirtbl[VIOAPIC_NUM_PINS];
};

struct hvm_vioapic {
    hvm_hw_vioapic hw;
    struct domain *domain;
};

[[nodiscard]] int vioapic_init(domain *d);
void vioapic_deinit(domain *d);
void vioapic_reset(domain *d);
// A rising edge on a pin (gsi < 48), with the domain's irq_lock held.
void vioapic_irq_positive_edge(domain *d, unsigned int gsi);
// The local APIC ended a level-triggered vector.
void vioapic_update_EOI(domain *d, int vector);

int vioapic_range(vcpu *v, unsigned long addr);
int vioapic_read(vcpu *v, unsigned long addr, unsigned long length, unsigned long *val);
int vioapic_write(vcpu *v, unsigned long addr, unsigned long length, unsigned long val);

}  // namespace vyr
