// Test fixture of the guest platform inside the core: a core started once
// on a fake host, an HVM guest with two virtual CPUs on core CPU 0 whose
// devices are reset for each test, a recording local APIC, and guest port
// and MMIO accesses through the in-core handler table.
#pragma once

#include <vector>

#include "core/control_fixture.h"
#include "core/domain.h"

namespace platform_test {

// What the stand-in local APICs do and saw.
struct lapic_irq {
    int vcpu;
    unsigned int vector;
    unsigned int trig;
    bool operator==(const lapic_irq &) const = default;
};
struct lapic_model {
    bool accept_pic = true;          // vCPU 0 takes PIC interrupts
    bool hw_disabled = false;
    unsigned int lvtt = 0;           // LVT timer register
    unsigned int ldr[2] = {1, 2};    // flat logical IDs of vCPUs 0 and 1
    int round_robin = 1;             // the vCPU lowest-priority delivery picks
    std::vector<lapic_irq> irqs;     // vlapic_set_irq calls, in order
    std::vector<unsigned int> round_robin_masks;
};
lapic_model &lapic();

class Platform : public control_test::Control {
protected:
    void SetUp() override;
    void TearDown() override;

    // A guest access; false when no in-core handler served it.
    bool out(unsigned int port, unsigned int val, unsigned int size = 1);
    unsigned int in(unsigned int port, unsigned int size = 1, bool *served = nullptr);
    bool mmio_write(unsigned long addr, unsigned long val, unsigned int size = 4);
    unsigned long mmio_read(unsigned long addr, unsigned int size = 4, bool *served = nullptr);

    // Guest time moves, system time does not.
    void advance_guest_ns(unsigned long long ns);
    // Runs the timers due at the current system time on core CPU 0.
    void run_timers();

    vyr::hvm_domain &hd() { return d->arch.hvm_domain; }

    vyr::domain *d = nullptr;
    vyr::vcpu *v0 = nullptr, *v1 = nullptr;
    vyr::vcpu *saved_current = nullptr;
};

}  // namespace platform_test
