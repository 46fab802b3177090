// VM entry through VMLAUNCH/VMRESUME: the checks of controls, host and guest
// state, the failure forms the core sees, and the round trip through the
// guest execution back to HOST_RIP on HOST_RSP.
#include <string.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/cpu_test_support.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/processor.h"
#include "platform/cpu/vm_entry.h"
#include "platform/cpu/vm_entry_checks.h"
#include "platform/cpu/vmcs.h"
#include "platform/cpu/vmx.h"

namespace pc = platform::cpu;
using namespace cpu_test;

namespace {

// This comes to 0xA681E7FA: bit 25 (I/O bitmaps) is set, so the bitmap addresses get checked,
// while bit 1 is set and bits 21 and 22 are clear, so the cases that flip those bits differ from
// the baseline in one bit each.
constexpr uint32_t kPrimary = 0x2681E7FA | 1u << 31;  // the core's choice + secondary

// SetUp brings the CPU into VMX operation with page 1 as the VMXON region and page 2 as the
// current VMCS, then fills in a state that passes every check. Tests change single fields from
// there. Page n lies at machine address n * 0x1000, which is why VMCLEAR below names page 2 as
// 0x2000.
struct VmEntryTest : ::testing::Test {
    machine m;
    pc::cpu_state &s = pc::cpu_state_of(kCpu);
    pc::vmcs_region *v = nullptr;

    void SetUp() override
    {
        enter();
        // VMXON needs CR4.VMXE, so the bit must be set before it.
        s.cr4 |= pc::kCr4Vmxe;
        ASSERT_EQ(pc::vmx_vmxon(s, m.vmcs_page(1)).what, pc::vmx_outcome::succeed);
        ASSERT_EQ(pc::vmx_vmptrld(s, kCpu, m.vmcs_page(2)).what, pc::vmx_outcome::succeed);
        // The processor keeps the VMCS data in the region itself, so this pointer sees and changes
        // the same fields that VMREAD and VMWRITE use.
        v = static_cast<pc::vmcs_region *>(m.page(2));
        memset(m.page(6), 0, 4096);  // the guest's PDPTEs, none present
        baseline();
    }
    void TearDown() override
    {
        // The guest execution is set process-wide, so it is put back here or the next test would
        // run this one's function.
        pc::set_guest_execution(nullptr);
        leave();
    }

    // Goes straight to the slot, past VMWRITE's access rules, so it can also reset read-only
    // fields such as VM_EXIT_REASON.
    void set(uint32_t f, uint64_t val) { pc::vmcs_set(v, f, val); }
    uint64_t get(uint32_t f) { return pc::vmcs_get(v, f); }

    // What the core's VMCS construction and entry path leave for an entry.
    void baseline()
    {
        set(pc::PIN_BASED_VM_EXEC_CONTROL, 0x1F);
        set(pc::CPU_BASED_VM_EXEC_CONTROL, kPrimary);
        set(pc::SECONDARY_VM_EXEC_CONTROL, 0x20);
        set(pc::VIRTUAL_PROCESSOR_ID, 33);
        set(pc::VM_EXIT_CONTROLS, 0x36DFF);
        set(pc::VM_ENTRY_CONTROLS, 0x11FF);
        set(pc::IO_BITMAP_A, 0x4000);
        set(pc::IO_BITMAP_B, 0x5000);
        set(pc::VM_ENTRY_MSR_LOAD_ADDR, 0x7008);  // unused while the count is 0
        set(pc::EXCEPTION_BITMAP, 0x44080);
        set(pc::HOST_CR0, 0x8001003B);
        set(pc::HOST_CR3, 0x39000);
        set(pc::HOST_CR4, 0x26F0);
        set(pc::HOST_CS_SELECTOR, 0x23);
        set(pc::HOST_TR_SELECTOR, 0x40);
        set(pc::HOST_SYSENTER_EIP, 0x5E5E5E5E);
        set(pc::GUEST_CR0, 0x80010031);
        set(pc::GUEST_CR3, 0x6000);
        set(pc::GUEST_CR4, 0x2020);
        // Encodings of the six segments are two apart, from ES to GS. All get a flat,
        // page-granular, writable data segment (0xC093); CS is then overwritten with a code type
        // (0xC09B), so that store must follow the loop.
        for (unsigned i = 0; i < 6; i++) {
            set(pc::GUEST_ES_LIMIT + 2 * i, 0xFFFFFFFF);
            set(pc::GUEST_ES_AR_BYTES + 2 * i, 0xC093);
        }
        set(pc::GUEST_CS_AR_BYTES, 0xC09B);
        set(pc::GUEST_LDTR_AR_BYTES, 0x82);
        set(pc::GUEST_TR_AR_BYTES, 0x8B);
        set(pc::GUEST_TR_LIMIT, 0xFF);
        set(pc::GUEST_RFLAGS, 2);
        set(pc::VMCS_LINK_POINTER, ~0ull);
    }
};

// The first two fall through the VMLAUNCH or VMRESUME with VM_INSTRUCTION_ERROR 7 or 8. The last
// two both arrive at HOST_RIP and are told apart by bit 31 of the exit reason.
enum class expect { fail7, fail8, bad_guest, enters };

// One field changed from the baseline and the outcome expected. The qualification is compared only
// for bad_guest.
struct entry_case {
    const char *name;
    uint32_t field;
    uint64_t value;
    expect result;
    uint32_t qualification = 0;
};

// Each value breaks one rule. For example, pin-based 0x37 is 0x1F with bit 3 (NMI exiting) cleared
// and bit 5 (virtual NMIs) set. 0x80000300 | 13 is a valid hardware exception on vector 13 with
// bit 11, deliver error code, left clear. An MSR-load count of 1 brings the baseline's address
// 0x7008 into use, which is not 16-byte aligned.
const entry_case kCases[] = {
    {"the baseline", pc::GUEST_RIP, 0, expect::enters},
    {"virtual NMIs without NMI exiting", pc::PIN_BASED_VM_EXEC_CONTROL, 0x37, expect::fail7},
    {"a must-be-one pin-based bit clear", pc::PIN_BASED_VM_EXEC_CONTROL, 0x0F, expect::fail7},
    {"a primary control not offered (TPR shadow)", pc::CPU_BASED_VM_EXEC_CONTROL,
     kPrimary | 1u << 21, expect::fail7},
    {"a must-be-one primary bit clear", pc::CPU_BASED_VM_EXEC_CONTROL, kPrimary & ~2u,
     expect::fail7},
    {"a secondary control not offered (EPT)", pc::SECONDARY_VM_EXEC_CONTROL, 0x22,
     expect::fail7},
    {"VPID 0 with VPID enabled", pc::VIRTUAL_PROCESSOR_ID, 0, expect::fail7},
    {"NMI window without virtual NMIs", pc::CPU_BASED_VM_EXEC_CONTROL, kPrimary | 1u << 22,
     expect::fail7},
    {"five CR3 targets", pc::CR3_TARGET_COUNT, 5, expect::fail7},
    {"an unaligned I/O bitmap", pc::IO_BITMAP_B, 0x5010, expect::fail7},
    {"#GP injected without its error code", pc::VM_ENTRY_INTR_INFO, 0x80000300 | 13,
     expect::fail7},
    {"an NMI on vector 3", pc::VM_ENTRY_INTR_INFO, 0x80000203, expect::fail7},
    {"a reserved event type", pc::VM_ENTRY_INTR_INFO, 0x80000100 | 32, expect::fail7},
    {"an unaligned MSR-load area", pc::VM_ENTRY_MSR_LOAD_COUNT, 1, expect::fail7},
    {"host CR4 without VMXE", pc::HOST_CR4, 0x6F0, expect::fail8},
    {"host CR0 without paging", pc::HOST_CR0, 0x0001003B, expect::fail8},
    {"host CS null", pc::HOST_CS_SELECTOR, 0, expect::fail8},
    {"guest CR0 without NE", pc::GUEST_CR0, 0x80010011, expect::bad_guest},
    {"guest CR4 without VMXE", pc::GUEST_CR4, 0x20, expect::bad_guest},
    {"RFLAGS bit 1 clear", pc::GUEST_RFLAGS, 0, expect::bad_guest},
    {"a data segment in CS", pc::GUEST_CS_AR_BYTES, 0xC093, expect::bad_guest},
    {"SS RPL unlike CS RPL", pc::GUEST_SS_SELECTOR, 3, expect::bad_guest},
    {"an available TSS in TR", pc::GUEST_TR_AR_BYTES, 0x89, expect::bad_guest},
    {"TR unusable", pc::GUEST_TR_AR_BYTES, 0x1008B, expect::bad_guest},
    {"a page-granular limit not ending in FFF", pc::GUEST_DS_LIMIT, 0xFFFFF000,
     expect::bad_guest},
    {"STI blocking with IF clear", pc::GUEST_INTERRUPTIBILITY_INFO, 1, expect::bad_guest},
    {"an external interrupt into IF clear", pc::VM_ENTRY_INTR_INFO, 0x80000020,
     expect::bad_guest},
    {"the HLT activity state", pc::GUEST_ACTIVITY_STATE, 1, expect::bad_guest},
    {"a VMCS link pointer that is not all ones", pc::VMCS_LINK_POINTER, 0,
     expect::bad_guest, 4},
};

// Each case on a fresh VMCS, and again written by VMWRITE after an entry
// that passed every check: the checks an entry skips are only those whose
// fields kept their values.
TEST_F(VmEntryTest, ChecksOfControlsHostAndGuestState)
{
    for (bool after_entry : {false, true}) {
        for (const entry_case &c : kCases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(after_entry ? "written after an entry" : "on a fresh VMCS");
            // Starts the region over. baseline() does not write every field the cases change
            // (CR3_TARGET_COUNT, for one), and an earlier case may have left the VMCS launched.
            m.vmcs_page(2);
            baseline();
            uint32_t exit_eax = 0;
            if (after_entry) {
                // This entry records the passed checks and leaves the VMCS launched, so the entry
                // under test has to be a VMRESUME.
                ASSERT_EQ(cpu_test_vm_roundtrip(1, 0, &exit_eax), 0);
                ASSERT_EQ(get(pc::VM_EXIT_REASON), 0u) << "the baseline enters";
                // A VM exit leaves the virtual IF clear, so it is set again before going on.
                pc::sti_on(kCpu);
                // Uses VMWRITE, unlike the fresh pass, so that the instruction's own write path is
                // what must drop the remembered checks.
                ASSERT_EQ(pc::vmx_vmwrite(s, c.field, uint32_t(c.value)).what,
                          pc::vmx_outcome::succeed);
            } else {
                set(c.field, c.value);
            }
            set(pc::VM_EXIT_REASON, 0);
            const uint32_t launch_state = v->launch_state;
            // The first argument picks VMLAUNCH (1) or VMRESUME (0), the second is the guest's
            // EAX. The result is 1 when the instruction fell through and 0 when control came back
            // at HOST_RIP.
            int fell_through = cpu_test_vm_roundtrip(!after_entry, 0x600D, &exit_eax);
            switch (c.result) {
            case expect::fail7:
            case expect::fail8:
                EXPECT_EQ(fell_through, 1);
                EXPECT_EQ(get(pc::VM_INSTRUCTION_ERROR), c.result == expect::fail7 ? 7u : 8u);
                break;
            case expect::bad_guest:
                EXPECT_EQ(fell_through, 0);
                // No guest instruction ran, so EAX comes back as it went in.
                EXPECT_EQ(exit_eax, 0x600Du);
                // Bit 31 marks a failed entry, and 0x21 is reason 33, invalid guest state.
                EXPECT_EQ(get(pc::VM_EXIT_REASON), 0x80000021u);
                EXPECT_EQ(get(pc::EXIT_QUALIFICATION), c.qualification);
                EXPECT_EQ(v->launch_state, launch_state) << "a failed entry launches nothing";
                break;
            case expect::enters:
                // The guest's first fetch finds no PDPTE present: a #PF exit.
                EXPECT_EQ(fell_through, 0);
                EXPECT_EQ(exit_eax, 0x600Du);
                EXPECT_EQ(get(pc::VM_EXIT_REASON), 0u);
                // Valid (bit 31), error code present (bit 11), type 3 for a hardware exception,
                // vector 14. The #PF exits because the baseline's exception bitmap 0x44080 has bit
                // 14 set.
                EXPECT_EQ(get(pc::VM_EXIT_INTR_INFO), 0x80000B0Eu);
                EXPECT_EQ(get(pc::VM_EXIT_INTR_ERROR_CODE), 0x10u) << "a fetch, NX on";
                EXPECT_EQ(v->launch_state, pc::kLaunched);
                break;
            }
            pc::sti_on(kCpu);
        }
    }
}

struct check_results {
    bool controls, host, guest;
    uint32_t qualification;
    bool operator==(const check_results &) const = default;
};

// Runs all three checks whatever the earlier ones say, so a comparison covers each verdict. The
// qualification starts at 0, the value expected with a pass.
check_results run_checks(pc::vmcs_region *r)
{
    check_results c{};
    c.controls = pc::entry_controls_valid(r);
    c.host = pc::entry_host_state_valid(r);
    c.guest = pc::entry_guest_state_valid(r, &c.qualification);
    return c;
}

// Every field, changed in many ways after the checks passed, gives the
// checks' verdict on a VMCS that has passed none: a field missing from the
// lists the write path goes by would keep a stale pass. In protected mode
// and in virtual-8086 mode, whose segment checks differ.
TEST_F(VmEntryTest, AChangedFieldIsCheckedAgainAtTheNextEntry)
{
    // Single bits to XOR into a field's baseline value. With the literal values 0 and all ones
    // that makes 18 tries per field.
    static const uint64_t kFlips[] = {1, 2, 4, 8, 0x10, 0x20, 0x80, 0x100, 0x200, 0x800,
                                      0x1000, 0x4000, 0x8000, 0x10000, 0x20000, 1u << 31};
    // Never made current; the checks work on any region they are handed.
    auto *fresh = static_cast<pc::vmcs_region *>(m.page(3));
    for (bool vm86 : {false, true}) {
        SCOPED_TRACE(vm86 ? "virtual-8086 mode" : "protected mode");
        unsigned rechecked = 0;
        for (unsigned slot = 0; slot < pc::vmcs_field_count(); slot++) {
            const pc::vmcs_field_info &f = pc::vmcs_table::kTable[slot];
            SCOPED_TRACE(testing::Message() << "field " << std::hex << f.encoding);
            std::vector<uint64_t> values{0, ~0ull};
            for (uint64_t flip : kFlips)
                values.push_back(flip);
            for (size_t i = 0; i < values.size(); i++) {
                m.vmcs_page(2);
                baseline();
                if (vm86) {
                    set(pc::GUEST_RFLAGS, 0x20002);
                    // Virtual-8086 segments need base = selector * 16, limit 0xFFFF and access
                    // rights 0xF3. CS, for instance, gets selector 0x1001 and base 0x10010.
                    for (unsigned s = 0; s < 6; s++) {
                        set(pc::GUEST_ES_SELECTOR + 2 * s, 0x1000 + s);
                        set(pc::GUEST_ES_BASE + 2 * s, (0x1000 + s) << 4);
                        set(pc::GUEST_ES_LIMIT + 2 * s, 0xFFFF);
                        set(pc::GUEST_ES_AR_BYTES + 2 * s, 0xF3);
                    }
                }
                // More than a precondition: this run leaves the passes recorded in v, and the run
                // after the change relies on them.
                ASSERT_EQ(run_checks(v), (check_results{true, true, true, 0})) << "the baseline";
                // The first two values are stored as they are, the rest flip a bit of the current
                // value: RFLAGS 2 with flip 2 gives 0.
                uint64_t value = i < 2 ? values[i] : get(f.encoding) ^ values[i];
                set(f.encoding, value);
                // Copied after the change, so both regions hold the same fields. Clearing
                // checks_passed in the copy then forces every check to run there.
                memcpy(fresh, v, 4096);
                fresh->checks_passed = 0;
                check_results cached = run_checks(v), full = run_checks(fresh);
                EXPECT_EQ(cached, full) << "value " << std::hex << value;
                // Counts the changes that fail some check. Without it the test would also pass if
                // no change ever affected a verdict.
                rechecked += !(full == check_results{true, true, true, 0});
            }
        }
        EXPECT_GT(rechecked, 100u) << "the changes reach the checks";
    }
}

TEST_F(VmEntryTest, ReservedBitsInAPresentPdpteFailWithQualificationTwo)
{
    auto *pdpte = static_cast<uint64_t *>(m.page(6));
    // Present (bit 0) with bit 5 set, which is reserved in a PAE PDPTE. The other three entries
    // stay not present, and their reserved bits do not matter.
    pdpte[2] = 0x7000 | 1 | 1u << 5;
    uint32_t exit_eax = 0;
    EXPECT_EQ(cpu_test_vm_roundtrip(1, 0, &exit_eax), 0);
    EXPECT_EQ(get(pc::VM_EXIT_REASON), 0x80000021u);
    EXPECT_EQ(get(pc::EXIT_QUALIFICATION), 2u);
    pc::sti_on(kCpu);
}

// VMREAD and VMWRITE without the state lock succeed exactly where the
// instructions would, on the current VMCS as the machine memory finds it now.
TEST_F(VmEntryTest, UnlockedVmreadAndVmwriteFollowTheCurrentVmcs)
{
    uint32_t value = 0;
    EXPECT_TRUE(pc::vmx_vmwrite_current(s, pc::GUEST_RIP, 0x1234));
    EXPECT_TRUE(pc::vmx_vmread_current(s, pc::GUEST_RIP, &value));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(get(pc::GUEST_RIP), 0x1234u);
    // 0x7777 is odd, which asks for a high half, but its width bits (13-14) are 3, natural width,
    // and only 64-bit fields have one.
    EXPECT_FALSE(pc::vmx_vmread_current(s, 0x7777, &value)) << "no such field";
    EXPECT_FALSE(pc::vmx_vmwrite_current(s, pc::VM_EXIT_REASON, 1)) << "read-only";

    EXPECT_EQ(pc::vmx_vmclear(s, 0x2000).what, pc::vmx_outcome::succeed);
    // VMCLEAR of the current VMCS leaves none current, so even a valid field cannot be read.
    EXPECT_FALSE(pc::vmx_vmread_current(s, pc::GUEST_RIP, &value)) << "no current VMCS";
    ASSERT_EQ(pc::vmx_vmptrld(s, kCpu, 0x2000).what, pc::vmx_outcome::succeed);
    set(pc::GUEST_RIP, 0x5678);
    EXPECT_TRUE(pc::vmx_vmread_current(s, pc::GUEST_RIP, &value));

    // Machine memory given again: the region is found anew.
    pc::set_machine_memory(&m.info);
    // The unlocked read gives up here while the locked VMREAD below still finds the region and its
    // value; after VMPTRLD the unlocked one works again.
    EXPECT_FALSE(pc::vmx_vmread_current(s, pc::GUEST_RIP, &value));
    EXPECT_EQ(pc::vmx_vmread(s, pc::GUEST_RIP, &value).what, pc::vmx_outcome::succeed);
    EXPECT_EQ(value, 0x5678u);
    ASSERT_EQ(pc::vmx_vmptrld(s, kCpu, 0x2000).what, pc::vmx_outcome::succeed);
    EXPECT_TRUE(pc::vmx_vmread_current(s, pc::GUEST_RIP, &value));

    EXPECT_EQ(pc::vmx_vmxoff(s).what, pc::vmx_outcome::succeed);
    EXPECT_FALSE(pc::vmx_vmread_current(s, pc::GUEST_RIP, &value)) << "outside VMX operation";
}

// Globals, since the guest execution is a plain function that gets nothing of the test but the
// request.
pc::vm_entry_request g_seen;
bool g_pending_seen;

// Plays a guest that adds one to EAX and leaves with an external-interrupt exit. The request is
// copied first, so g_seen keeps the EAX at entry (41) and the host gets 42.
void fake_guest(pc::vm_entry_request &r)
{
    g_seen = r;
    g_pending_seen = pc::interrupt_pending(r.cpu);
    r.gprs.eax = r.gprs.eax + 1;
    pc::record_vm_exit(r.vmcs, pc::kExitReasonExternalInterrupt, 0);
}

TEST_F(VmEntryTest, RoundTripThroughTheGuestExecution)
{
    pc::set_guest_execution(fake_guest);
    set(pc::VM_ENTRY_INTR_INFO, 0x80000000 | 0x20);
    set(pc::GUEST_RFLAGS, 0x202);
    uint32_t exit_eax = 0;
    // The injected external interrupt passes the checks only because RFLAGS 0x202 has IF set; the
    // same event with RFLAGS 2 is a failing case in the table.
    ASSERT_EQ(cpu_test_vm_roundtrip(1, 41, &exit_eax), 0);
    EXPECT_EQ(exit_eax, 42u);
    EXPECT_EQ(g_seen.gprs.eax, 41u);
    EXPECT_TRUE(g_seen.launch);
    EXPECT_EQ(g_seen.cpu, kCpu);
    EXPECT_EQ(v->launch_state, pc::kLaunched);
    EXPECT_EQ(get(pc::VM_EXIT_REASON), 1u);
    EXPECT_EQ(get(pc::VM_ENTRY_INTR_INFO) & 0x80000000, 0u) << "valid bit cleared at exit";
    // The host state is loaded from the VMCS; the virtual IF is clear.
    EXPECT_EQ(s.cr4, 0x26F0u);
    EXPECT_EQ(s.sysenter_eip, 0x5E5E5E5Eu);
    // A VM exit sets DR7 to 0x400 whatever it held before.
    EXPECT_EQ(s.dr[7], 0x400u);
    EXPECT_FALSE(pc::interrupts_enabled(kCpu));
    pc::sti_on(kCpu);

    // Launched: VMLAUNCH refuses, VMRESUME enters.
    EXPECT_EQ(cpu_test_vm_roundtrip(1, 0, &exit_eax), 1);
    // Error 4 is VMLAUNCH with a VMCS that is not clear; error 5, below, is VMRESUME with one that
    // is not launched.
    EXPECT_EQ(get(pc::VM_INSTRUCTION_ERROR), 4u);
    ASSERT_EQ(cpu_test_vm_roundtrip(0, 7, &exit_eax), 0);
    EXPECT_FALSE(g_seen.launch);
    EXPECT_EQ(exit_eax, 8u);
    pc::sti_on(kCpu);

    // VMCLEAR makes it launchable again.
    EXPECT_EQ(pc::vmx_vmclear(s, 0x2000).what, pc::vmx_outcome::succeed);
    // VMCLEAR also dropped the current VMCS, so it must be loaded again before the next entry can
    // fail on its launch state.
    EXPECT_EQ(pc::vmx_vmptrld(s, kCpu, 0x2000).what, pc::vmx_outcome::succeed);
    EXPECT_EQ(cpu_test_vm_roundtrip(0, 0, &exit_eax), 1);
    EXPECT_EQ(get(pc::VM_INSTRUCTION_ERROR), 5u);
}

TEST_F(VmEntryTest, AWaitingInterruptShowsAsPendingInTheGuest)
{
    pc::set_guest_execution(fake_guest);
    ASSERT_TRUE(pc::interrupts_enabled(kCpu));
    pc::cli_on(kCpu);  // the core's entry path runs the guest with IF clear
    std::thread dpc([] {
        pc::interrupt_begin(kCpu);
        pc::interrupt_end(kCpu);
    });
    // Waits until the other thread's interrupt is posted; an entry made earlier could find nothing
    // pending.
    while (!pc::interrupt_pending(kCpu))
        std::this_thread::yield();
    uint32_t exit_eax = 0;
    ASSERT_EQ(cpu_test_vm_roundtrip(1, 0, &exit_eax), 0);
    EXPECT_TRUE(g_pending_seen);
    pc::sti_on(kCpu);  // the exit handler's STI lets the interrupt in
    // Join only after the STI, because the thread cannot finish its interrupt while IF is clear.
    dpc.join();
    EXPECT_FALSE(pc::interrupt_pending(kCpu));
}

// A guest execution that meets an instruction the model does not have,
// inside the trap of the VMLAUNCH that entered it.
void faulting_guest(pc::vm_entry_request &r)
{
    asm volatile("ud2");
    pc::record_vm_exit(r.vmcs, pc::kExitReasonExternalInterrupt, 0);
}

int g_guest_faults;
// Claims only a SIGILL raised by ud2 (bytes 0F 0B) and returns false for anything else. EIP still
// points at the instruction, so adding its two bytes resumes just behind it.
bool skip_guest_ud2(int signo, siginfo_t *, ucontext_t *u)
{
    const auto *code = reinterpret_cast<const uint8_t *>(u->uc_mcontext.gregs[REG_EIP]);
    if (signo != SIGILL || code[0] != 0x0F || code[1] != 0x0B)
        return false;
    g_guest_faults++;
    u->uc_mcontext.gregs[REG_EIP] += 2;
    return true;
}

TEST_F(VmEntryTest, AFaultInGuestExecutionReachesTheFaultHook)
{
    pc::set_guest_execution(faulting_guest);
    pc::set_fault_hook(skip_guest_ud2);
    g_guest_faults = 0;
    uint32_t exit_eax = 0;
    int fell_through = cpu_test_vm_roundtrip(1, 5, &exit_eax);
    // Removed before the expectations, so a later fault is not swallowed by this hook.
    pc::set_fault_hook(nullptr);
    EXPECT_EQ(fell_through, 0);
    EXPECT_EQ(g_guest_faults, 1);
    EXPECT_EQ(get(pc::VM_EXIT_REASON), 1u);
    // faulting_guest leaves the registers alone, so 5 coming back shows the guest state survived
    // the nested fault.
    EXPECT_EQ(exit_eax, 5u);
    pc::sti_on(kCpu);
}

}  // namespace
