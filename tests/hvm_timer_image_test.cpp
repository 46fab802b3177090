// Guest timer interrupts on the real image. First a guest made of exits
// switches its local APIC off, so that the PIC's interrupts reach it, and
// programs the PIC and PIT channel 0 through port instructions in its RAM,
// then halts with interrupts on: the core's own devices serve every access,
// and the PIT's ticks wake the halted guest and come in as vector 0x20 at VM
// entry, one per period of guest time, each ended by the guest's EOI. Then
// real guest code does the same on the processor layer's guest execution
// and counts the interrupts its handler takes.
#include "platform/cpu/host_cpu.h"
#include "platform/kernel/debug_output.h"
#include "tests/support/scripted_guest_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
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

// The same through real guest code on the processor layer's guest
// execution (tests/timer_guest.S): its handler counts the ticks.
extern "C" const uint8_t timer_guest[], timer_guest_end[], timer_guest_ticks[];

void answer(ioreq &p)
{
    p.state = IOREQ_STATE_INPROCESS;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p.state = IOREQ_STATE_IORESP_READY;
}

TEST_F(HvmTimerImage, GuestCountsItsTimerInterruptsOverGuestTime)
{
    create_guest(nullptr, 0, 0);
    set_guest_execution(nullptr);  // the processor layer's own
    memcpy(guest_ram(), timer_guest, static_cast<size_t>(timer_guest_end - timer_guest));
    const uint8_t *ticks = guest_ram() + (timer_guest_ticks - timer_guest);

    ASSERT_EQ(run(), 0) << debug_capture_text();  // 'P': the timers are programmed
    auto programmed = clock_type::now();
    ioreq &p = *request_slot();
    EXPECT_EQ(p.addr, 0x3F8u);
    EXPECT_EQ(p.data, uint64_t('P'));
    answer(p);

    ASSERT_EQ(run(), 0) << debug_capture_text();  // 'D': twenty ticks taken
    double elapsed = std::chrono::duration<double, std::nano>(clock_type::now() - programmed).count();
    EXPECT_EQ(p.data, uint64_t('D'));
    uint32_t n;
    memcpy(&n, ticks, 4);
    EXPECT_EQ(n, 20u);
    int expected = static_cast<int>(elapsed / kPeriodNs);
    EXPECT_LE(std::abs(20 - expected), 1) << elapsed << " ns";
    answer(p);
    EXPECT_EQ(run(), -1);  // HLT with interrupts off switches it off
}

}  // namespace
