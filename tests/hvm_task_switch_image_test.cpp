// Hardware task switches on the real image: the scripted guest exits with
// task-switch exits over descriptor tables and TSSs this test writes into
// its RAM, and the core carries the switches out.
#include "platform/kernel/debug_output.h"
#include "tests/support/scripted_guest_test.h"

#include <string.h>

#include <string>

using namespace platform::cpu;
using namespace platform::kernel;
using namespace scripted_guest;

namespace {

constexpr uint32_t kGdt = 0x1000;
constexpr uint32_t kOldTss = 0x3000, kNewTss = 0x3100, kShortTss = 0x3200;
constexpr uint16_t kOldSel = 0x18, kNewSel = 0x20, kShortSel = 0x28;
constexpr uint32_t kExitTaskSwitch = 9;
constexpr uint32_t kViaGate = 3u << 30, kJmp = 2u << 30;

// A 32-bit TSS descriptor: available (type 9) or busy (type 0xB).
uint64_t tss_descriptor(uint32_t base, uint32_t limit, bool busy)
{
    uint64_t type = busy ? 0xB : 0x9;
    return (limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | (0x80 | type) << 40 |
           uint64_t(limit & 0xF0000) << 32 | uint64_t(base >> 24) << 56;
}

uint32_t word_at(const uint8_t *ram, uint32_t gpa)
{
    uint32_t v;
    memcpy(&v, ram + gpa, 4);
    return v;
}

void set_tr_and_gdt(vm_entry_request &r)
{
    vmcs_set(r.vmcs, GUEST_GDTR_BASE, kGdt);
    vmcs_set(r.vmcs, GUEST_GDTR_LIMIT, 0x2F);
    vmcs_set(r.vmcs, GUEST_TR_SELECTOR, kOldSel);
    vmcs_set(r.vmcs, GUEST_TR_BASE, kOldTss);
    vmcs_set(r.vmcs, GUEST_TR_LIMIT, 103);
    vmcs_set(r.vmcs, GUEST_TR_AR_BYTES, 0x8B);
}

// clang-format off
const exit_case task_cases[] = {
    {"an exception through a task gate",
     [](vm_entry_request &r) {
         set_tr_and_gdt(r);
         vmcs_set(r.vmcs, GUEST_RIP, 0x4444);
         r.gprs = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x99};
         exit_with(r, kExitTaskSwitch, kViaGate | kNewSel);
         vmcs_set(r.vmcs, IDT_VECTORING_INFO, 0x80000B0D);  // #GP with an error code
         vmcs_set(r.vmcs, IDT_VECTORING_ERROR_CODE, 0x1234);
     },
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.rip, 0x5000u);
         EXPECT_EQ(n.gprs.eax, 1u);
         EXPECT_EQ(n.gprs.ebx, 2u);
         EXPECT_EQ(n.gprs.ecx, 3u);
         EXPECT_EQ(n.gprs.edx, 4u);
         EXPECT_EQ(n.gprs.esi, 5u);
         EXPECT_EQ(n.gprs.edi, 6u);
         EXPECT_EQ(n.gprs.ebp, 7u);
         EXPECT_EQ(n.rflags & 0x4000u, 0x4000u);  // NT: the new task was called
         EXPECT_EQ(n.cs_sel, 0x08u);
         EXPECT_EQ(n.cr0_shadow & 8u, 8u);  // TS
         EXPECT_EQ(n.intr_info & 0x80000000u, 0u);
     }},
    {"JMP to a busy TSS raises #GP",
     [](vm_entry_request &r) { exit_with(r, kExitTaskSwitch, kJmp | kNewSel); },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, 0x80000B0Du);
         EXPECT_EQ(n.intr_error, kNewSel);
     }},
    {"a TSS of limit 102 raises #TS",
     [](vm_entry_request &r) { exit_with(r, kExitTaskSwitch, kJmp | kShortSel); },
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.intr_info, 0x80000B0Au);
         EXPECT_EQ(n.intr_error, kShortSel);
     }},
};
// clang-format on

using HvmTaskSwitchImage = Image;

TEST_F(HvmTaskSwitchImage, TaskGateLandsInTheNewTask)
{
    create_guest(task_cases, 3, 15);
    uint8_t *ram = guest_ram();
    const uint64_t gdt[] = {0,
                            0x00CF9A000000FFFF,
                            0x00CF92000000FFFF,
                            tss_descriptor(kOldTss, 103, true),
                            tss_descriptor(kNewTss, 103, false),
                            tss_descriptor(kShortTss, 102, false)};
    memcpy(ram + kGdt, gdt, sizeof(gdt));
    // The new task: EIP, EFLAGS, the general registers, its selectors.
    const uint32_t regs[] = {0x5000, 0x2, 1, 3, 4, 2, 0x6000, 7, 5, 6};
    memcpy(ram + kNewTss + 32, regs, sizeof(regs));
    const uint32_t sels[] = {0x10, 0x08, 0x10, 0x10, 0x10, 0x10, 0};
    memcpy(ram + kNewTss + 72, sels, sizeof(sels));

    EXPECT_EQ(run(), -1);
    std::string debug = debug_capture_text();
    ASSERT_EQ(entries(), 4u) << debug;
    check_cases();

    EXPECT_EQ(entry(1).gprs.eax, 1u);
    EXPECT_EQ(ram[kNewTss] | ram[kNewTss + 1] << 8, kOldSel);  // back link
    EXPECT_EQ(word_at(ram, 0x6000 - 4), 0x1234u);  // the error code on the new stack
    // The outgoing task's state went into its TSS.
    EXPECT_EQ(word_at(ram, kOldTss + 32), 0x4444u);
    EXPECT_EQ(word_at(ram, kOldTss + 40), 0xA0u);
    // Both TSSs are busy after a call through a gate.
    EXPECT_EQ(ram[kGdt + kOldSel + 5] & 0xF, 0xB);
    EXPECT_EQ(ram[kGdt + kNewSel + 5] & 0xF, 0xB);
}

}  // namespace
