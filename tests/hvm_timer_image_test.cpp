// Guest timer interrupts on the real image: a guest made of exits programs
// the PIC and PIT channel 0 through port instructions in its RAM, then
// halts with interrupts on. The core's own devices serve every access; the
// PIT's ticks wake the halted guest and come in as vector 0x20 at VM entry,
// one per period of guest time, each ended by the guest's EOI. The guest
// first switches its local APIC off, so that the PIC's interrupts reach it.
#include "platform/cpu/host_cpu.h"
#include "platform/kernel/debug_output.h"
#include "tests/support/scripted_guest_test.h"

#include <atomic>
#include <chrono>
#include <string>

using namespace platform::cpu;
using namespace platform::kernel;
using namespace scripted_guest;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t kExitIo = 30;
constexpr uint32_t kExitHlt = 12;
constexpr uint32_t kExitExternalInterrupt = 1;
constexpr uint32_t kExitEnd = 15;  // not handled: the guest is crashed
constexpr uint32_t kExitWrmsr = 32;
constexpr uint32_t kOutAtDx = 0x10000;
constexpr uint32_t kHlt = 0x10010;
constexpr double kPeriodNs = 10000151;  // count 11932 at 1 193 182 Hz

// The guest's set-up: port, value.
constexpr uint8_t kSetup[][2] = {
    {0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01},  // master: vectors 0x20-0x27
    {0xA0, 0x11}, {0xA1, 0x28}, {0xA1, 0x02}, {0xA1, 0x01},  // slave: 0x28-0x2F
    {0x21, 0xFE}, {0xA1, 0xFF},                              // only IRQ 0
    {0x43, 0x34}, {0x40, 0x9C}, {0x40, 0x2E},                // channel 0: mode 2, 11932
};
constexpr size_t kSetupSteps = sizeof(kSetup) / sizeof(kSetup[0]);

struct timer_guest {
    size_t step = 0;
    bool lapic_off = false;
    bool halted = false;  // the last exit was a HLT
    bool done = false;
    int ticks = 0;
    int other_events = 0;
    clock_type::time_point programmed;
    double elapsed_ns = 0;
} g;

void out(vm_entry_request &r, uint8_t port, uint8_t value)
{
    vmcs_set(r.vmcs, GUEST_RIP, kOutAtDx);
    r.gprs.eax = value;
    r.gprs.edx = port;
    exit_with(r, kExitIo, 0, 1);
}

void run_timer_guest(vm_entry_request &r)
{
    vmcs_set(r.vmcs, GUEST_RFLAGS, 0x202);
    if (g.done) {
        exit_with(r, kExitEnd, 0, 1);
        return;
    }
    if (!g.lapic_off) {  // APIC base MSR with the global enable bit clear
        g.lapic_off = true;
        r.gprs.ecx = 0x1B;
        r.gprs.eax = 0xFEE00100;
        r.gprs.edx = 0;
        exit_with(r, kExitWrmsr, 0, 2);
        return;
    }
    if (g.step < kSetupSteps) {
        out(r, kSetup[g.step][0], kSetup[g.step][1]);
        if (++g.step == kSetupSteps)
            g.programmed = clock_type::now();
        return;
    }

    uint64_t event = vmcs_get(r.vmcs, VM_ENTRY_INTR_INFO);
    double elapsed = std::chrono::duration<double, std::nano>(clock_type::now() - g.programmed).count();
    bool woke = g.halted;
    g.halted = false;
    if (event & 0x80000000u) {
        if ((event & 0x7FF) == 0x20)  // external interrupt, vector 0x20
            g.ticks++;
        else
            g.other_events++;
        // Idle before this tick: nothing was left over, the count is current.
        if ((woke && elapsed >= 150e6) || elapsed >= 5e9) {
            g.elapsed_ns = elapsed;
            g.done = true;
        }
        out(r, 0x20, 0x20);  // EOI
        return;
    }
    if (interrupt_pending(r.cpu)) {
        exit_with(r, kExitExternalInterrupt);
        return;
    }
    g.halted = true;
    vmcs_set(r.vmcs, GUEST_RIP, kHlt);
    exit_with(r, kExitHlt, 0, 1);
}

using HvmTimerImage = Image;

TEST_F(HvmTimerImage, PitTicksReachTheHaltedGuestOncePerPeriod)
{
    create_guest(nullptr, 0, kExitEnd);
    guest_ram()[kOutAtDx] = 0xEE;  // out %al, %dx
    guest_ram()[kHlt] = 0xF4;      // hlt
    uint64_t requests = request_slot()->io_count;
    set_guest_execution(run_timer_guest);

    EXPECT_EQ(run(), -1);  // only in-core devices: the run ends with the guest
    std::string debug = debug_capture_text();
    ASSERT_TRUE(g.done) << debug;
    EXPECT_EQ(g.other_events, 0);
    // Every access was the core's; each filled the slot without a request.
    EXPECT_EQ(request_slot()->io_count - requests, kSetupSteps + g.ticks);
    EXPECT_EQ(request_slot()->state, IOREQ_STATE_NONE);
    int expected = static_cast<int>(g.elapsed_ns / kPeriodNs);
    EXPECT_GE(g.ticks, 15);
    EXPECT_LE(std::abs(g.ticks - expected), 1)
        << g.ticks << " ticks in " << g.elapsed_ns << " ns\n"
        << debug;
}

}  // namespace
