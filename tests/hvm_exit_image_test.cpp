// VM exits of the real image's guest, one case per exit reason, through a
// scripted guest (tests/support/scripted_guest.h) until the processor layer
// runs guest code.
#include "include/shared/version.h"
#include "platform/kernel/debug_output.h"
#include "tests/support/scripted_guest_test.h"

#include <string>

using namespace platform::cpu;
using namespace platform::kernel;
using namespace scripted_guest;

namespace {

// CR access qualifications: type 0 MOV to, 1 MOV from, 2 CLTS.
constexpr uint32_t mov_to_cr(unsigned cr, unsigned gpr)
{
    // The qualification has the control register number in bits 0-3, the access type in bits 4-5
    // and the general register in bits 8-11: mov_to_cr(4, ECX) is 4 | 1 << 8 = 0x104.
    return cr | gpr << 8;
}
constexpr uint32_t mov_from_cr(unsigned cr, unsigned gpr)
{
    // The same layout with access type 1 in bits 4-5: mov_from_cr(3, EDX) is 3 | 0x10 | 0x200 =
    // 0x213.
    return cr | 1u << 4 | gpr << 8;
}
// The processor's own register numbering, in which EBX comes last of the four.
constexpr unsigned EAX = 0, ECX = 1, EDX = 2, EBX = 3;
// Bit 31 is valid, bit 11 asks for an error code, bits 8-10 are the type (3, hardware exception)
// and the low byte is the vector, here 13.
constexpr uint32_t GP0 = 0x80000B0D;  // valid, hardware exception, error code, #GP
// #UD pushes no error code, so bit 11 stays clear: 0x3 in the second byte where the others have
// 0xB.
constexpr uint32_t UD = 0x80000306;
constexpr uint32_t PF = 0x80000B0E;
constexpr uint32_t DF = 0x80000B08;

// clang-format off
const exit_case exit_cases[] = {
    {"CPUID hypervisor leaf",
     [](vm_entry_request &r) {
         // The last three values are marks in ESI, EDI and EBP, which CPUID does not write; the
         // check looks for them unchanged.
         r.gprs = {0x40000000, 7, 0, 7, 0x11111111, 0x22222222, 0x33333333};
         // Exit reason 10 is CPUID. The last argument is the instruction length, by which the core
         // must move RIP on.
         exit_with(r, 10, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 2);
         EXPECT_EQ(n.gprs.eax, 0x40000002u);
         EXPECT_EQ(n.gprs.ebx, 0x56727956u);  // "VyrV"
         EXPECT_EQ(n.gprs.ecx, 0x79564d4du);  // "MMVy"
         EXPECT_EQ(n.gprs.edx, 0x4d4d5672u);  // "rVMM"
         // The exit stub keeps the registers the core does not touch.
         EXPECT_EQ(n.gprs.esi, 0x11111111u);
         EXPECT_EQ(n.gprs.edi, 0x22222222u);
         EXPECT_EQ(n.gprs.ebp, 0x33333333u);
     }},
    {"CPUID leaf 1 gives the virtual CPU's APIC id",
     [](vm_entry_request &r) {
         r.gprs.eax = 1;
         r.gprs.ecx = 0;
         exit_with(r, 10, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 2);
         // Leaf 1 gives the initial APIC id in bits 24-31 of EBX; the guest's first virtual CPU
         // has id 0.
         EXPECT_EQ(n.gprs.ebx >> 24, 0u);
     }},
    {"MOV to CR0 with TS and NE",
     [](vm_entry_request &r) {
         r.gprs.eax = 0x29;  // PE, TS, NE
         exit_with(r, 28, mov_to_cr(0, EAX), 3);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 3);
         EXPECT_EQ(n.cr0_shadow, 0x39u);  // ET forced
         EXPECT_EQ(n.cr0, 0x80010039u);  // + PG, WP for the shadow tables
         EXPECT_EQ(n.intr_info & 0x80000000u, 0u);
     }},
    {"MOV to CR0 of PG without PE raises #GP",
     [](vm_entry_request &r) {
         // PG and ET with PE clear, a combination the architecture forbids.
         r.gprs.eax = 0x80000010;
         exit_with(r, 28, mov_to_cr(0, EAX), 3);
     },
     [](const snapshot &p, const snapshot &n) {
         // An instruction that faults is not completed, so RIP still points at it when the
         // exception is delivered.
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, GP0);
         EXPECT_EQ(n.intr_error, 0u);
         // The value the case before left. The cases run in table order on one guest, so a refused
         // write must change nothing, and moving a case can break the ones after it.
         EXPECT_EQ(n.cr0_shadow, 0x39u);
     }},
    {"MOV to CR4 of a reserved bit raises #GP",
     [](vm_entry_request &r) {
         r.gprs.ecx = 0x800;
         exit_with(r, 28, mov_to_cr(4, ECX), 3);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, GP0);
         EXPECT_EQ(n.cr4_shadow, 0u);
     }},
    {"MOV to CR4 of PSE",
     [](vm_entry_request &r) {
         r.gprs.ecx = 0x10;
         exit_with(r, 28, mov_to_cr(4, ECX), 3);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 3);
         EXPECT_EQ(n.cr4_shadow, 0x10u);
         EXPECT_EQ(n.cr4 & 0x10u, 0x10u);
         EXPECT_EQ(n.cr4 & 0x2000u, 0x2000u);  // VMXE stays on
     }},
    {"MOV to CR3 with paging off",
     [](vm_entry_request &r) {
         // With paging off the core only has to keep this value; the next case reads it back.
         r.gprs.ebx = 0x12345000;
         exit_with(r, 28, mov_to_cr(3, EBX), 3);
     },
     [](const snapshot &p, const snapshot &n) { EXPECT_EQ(n.rip, p.rip + 3); }},
    {"MOV from CR3 gives the guest's value",
     [](vm_entry_request &r) {
         r.gprs.edx = 0;
         exit_with(r, 28, mov_from_cr(3, EDX), 3);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 3);
         EXPECT_EQ(n.gprs.edx, 0x12345000u);
     }},
    {"MOV to CR8 sets the TPR, MOV from CR8 reads it",
     [](vm_entry_request &r) {
         // CR8 carries the upper four bits of the TPR, so 5 stands for priority 0x50. The next
         // case expects 5 again.
         r.gprs.eax = 5;
         exit_with(r, 28, mov_to_cr(8, EAX), 4);
     },
     [](const snapshot &p, const snapshot &n) { EXPECT_EQ(n.rip, p.rip + 4); }},
    {"MOV from CR8",
     [](vm_entry_request &r) {
         r.gprs.ecx = 0;
         exit_with(r, 28, mov_from_cr(8, ECX), 4);
     },
     [](const snapshot &, const snapshot &n) { EXPECT_EQ(n.gprs.ecx, 5u); }},
    {"#NM hands the FPU to the guest",
     [](vm_entry_request &r) { exit_with(r, 0, 0, 0, 0x80000307); },
     [](const snapshot &p, const snapshot &n) {
         // Bit 7 intercepts #NM. It must be set before the exit and clear after it, or each later
         // #NM would leave the guest again.
         EXPECT_EQ(p.exception_bitmap & 0x80u, 0x80u);
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.exception_bitmap & 0x80u, 0u);
         // Bit 3 is TS, in the CR0 value that a VM exit loads.
         EXPECT_EQ(n.host_cr0 & 8u, 0u);
         EXPECT_EQ(n.cr0 & 8u, 8u);  // the guest's own TS stays
         // Nothing is injected: RIP has not moved, so the instruction runs again, and the guest's
         // own TS then raises #NM without an exit.
         EXPECT_EQ(n.intr_info & 0x80000000u, 0u);
     }},
    {"CLTS clears TS in the guest's CR0",
     [](vm_entry_request &r) { exit_with(r, 28, 2u << 4, 2); },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 2);
         // 0x39 from the earlier CR0 write, less TS (8).
         EXPECT_EQ(n.cr0_shadow, 0x31u);
         EXPECT_EQ(n.cr0 & 8u, 0u);
     }},
    {"RDMSR of SYSENTER_CS comes from the VMCS",
     [](vm_entry_request &r) {
         // Written straight to the VMCS field, so the core can find 0x1234 only by reading that
         // field.
         vmcs_set(r.vmcs, GUEST_SYSENTER_CS, 0x1234);
         r.gprs.ecx = 0x174;
         // Both halves start as ones, so the zero in EDX shows that the handler wrote the high
         // half too.
         r.gprs.eax = r.gprs.edx = 0xFFFFFFFF;
         exit_with(r, 31, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 2);
         EXPECT_EQ(n.gprs.eax, 0x1234u);
         EXPECT_EQ(n.gprs.edx, 0u);
     }},
    {"WRMSR of SYSENTER_EIP goes to the VMCS",
     [](vm_entry_request &r) {
         r.gprs.ecx = 0x176;
         r.gprs.eax = 0xC0DE0000;
         r.gprs.edx = 0;
         exit_with(r, 32, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 2);
         EXPECT_EQ(n.sysenter_eip, 0xC0DE0000u);
     }},
    {"RDMSR of the microcode revision reads none loaded",
     [](vm_entry_request &r) {
         // MSR 0x8B reports the revision in its high half, hence the check on EDX; the read must
         // succeed rather than raise #GP.
         r.gprs.ecx = 0x8B;
         r.gprs.eax = r.gprs.edx = 0xFFFFFFFF;
         exit_with(r, 31, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 2);
         EXPECT_EQ(n.intr_info & 0x80000000u, 0u);
         EXPECT_EQ(n.gprs.edx, 0u);
     }},
    {"RDMSR of an unknown MSR raises #GP",
     [](vm_entry_request &r) {
         r.gprs.ecx = 0x0BADCAFE;
         exit_with(r, 31, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, GP0);
     }},
    {"RDMSR of a VMX capability MSR raises #GP",
     [](vm_entry_request &r) {
         // 0x480 is the first of the VMX capability MSRs. A guest that cannot use VMX must see it
         // as absent.
         r.gprs.ecx = 0x480;
         exit_with(r, 31, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, GP0);
     }},
    {"WRMSR of EFER.LME raises #GP",
     [](vm_entry_request &r) {
         r.gprs.ecx = 0xC0000080;
         // Bit 8 of EFER is LME; the guest is refused long mode.
         r.gprs.eax = 0x100;
         r.gprs.edx = 0;
         exit_with(r, 32, 0, 2);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, GP0);
     }},
    {"INVLPG advances",
     [](vm_entry_request &r) { exit_with(r, 14, 0x400000, 3); },
     [](const snapshot &p, const snapshot &n) { EXPECT_EQ(n.rip, p.rip + 3); }},
    {"VMCALL of an empty slot",
     [](vm_entry_request &r) {
         // EAX carries the hypercall number and takes the result.
         r.gprs.eax = 64;
         exit_with(r, 18, 0, 3);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 3);
         // -38 is -ENOSYS. An unknown call is an answer and not a fault, so RIP moves past the
         // VMCALL.
         EXPECT_EQ(n.gprs.eax, uint32_t(-38));
     }},
    {"VMCALL of the version hypercall",
     [](vm_entry_request &r) {
         r.gprs.eax = 17;
         r.gprs.ebx = VYRVER_version;
         exit_with(r, 18, 0, 3);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 3);
         EXPECT_EQ(n.gprs.eax, 0x30003u);
     }},
    {"VMXON raises #UD",
     [](vm_entry_request &r) { exit_with(r, 27, 0, 4); },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, UD);
     }},
    {"An event being delivered at the exit is delivered again",
     [](vm_entry_request &r) {
         // Reason 1 is an external interrupt, which has nothing to do with the #PF that was being
         // delivered when it arrived.
         exit_with(r, 1);
         // The processor reports the interrupted event here and does not retry it. Unless the core
         // copies it and its error code to the entry fields, the guest loses the fault.
         vmcs_set(r.vmcs, IDT_VECTORING_INFO, PF);
         vmcs_set(r.vmcs, IDT_VECTORING_ERROR_CODE, 6);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip);
         EXPECT_EQ(n.intr_info, PF);
         EXPECT_EQ(n.intr_error, 6u);
     }},
    // With guest paging on over an empty table, a fault is the guest's own.
    {"MOV to CR3 of an empty table",
     [](vm_entry_request &r) {
         r.gprs.ebx = 0x10000;
         exit_with(r, 28, mov_to_cr(3, EBX), 3);
     },
     [](const snapshot &p, const snapshot &n) { EXPECT_EQ(n.rip, p.rip + 3); }},
    {"MOV to CR0 turning paging on",
     [](vm_entry_request &r) {
         // PG, NE, ET and PE; TS stays clear, as CLTS left it.
         r.gprs.eax = 0x80000031;
         exit_with(r, 28, mov_to_cr(0, EAX), 3);
     },
     [](const snapshot &p, const snapshot &n) {
         EXPECT_EQ(n.rip, p.rip + 3);
         EXPECT_EQ(n.intr_info & 0x80000000u, 0u);
     }},
    {"A #PF while a #PF is delivered becomes #DF",
     [](vm_entry_request &r) {
         // For a #PF the qualification is the faulting address.
         exit_with(r, 0, 0xDEAD000, 0, 0x80000B0E);
         // Error code 2 is a supervisor write to a page that is not present.
         vmcs_set(r.vmcs, VM_EXIT_INTR_ERROR_CODE, 2);
         vmcs_set(r.vmcs, IDT_VECTORING_INFO, PF);
         vmcs_set(r.vmcs, IDT_VECTORING_ERROR_CODE, 2);
     },
     [](const snapshot &, const snapshot &n) {
         // A second #PF during the delivery of the first turns vector 14 into vector 8, whose
         // error code is zero; the code 2 of either fault must not be carried over.
         EXPECT_EQ(n.intr_info, DF);
         EXPECT_EQ(n.intr_error, 0u);
     }},
    {"MOV to CR0 turning paging off",
     [](vm_entry_request &r) {
         // PG goes off again, so the cases below no longer run over the empty table.
         r.gprs.eax = 0x31;
         exit_with(r, 28, mov_to_cr(0, EAX), 3);
     },
     [](const snapshot &p, const snapshot &n) { EXPECT_EQ(n.rip, p.rip + 3); }},
    {"HLT with an event queued does not block",
     [](vm_entry_request &r) {
         exit_with(r, 12, 0, 1);
         vmcs_set(r.vmcs, VM_ENTRY_INTR_INFO, UD);  // still to be delivered
     },
     [](const snapshot &p, const snapshot &n) {
         // HLT counts as completed, and the queued #UD must survive to the next entry; blocking
         // here would leave it undelivered.
         EXPECT_EQ(n.rip, p.rip + 1);
         EXPECT_EQ(n.intr_info, UD);
     }},
    {"STI blocking ends with the instruction that exited",
     [](vm_entry_request &r) {
         // Bit 0 is blocking by STI, which covers one instruction. The core completes that CPUID
         // by moving RIP itself, so it must also clear the bit, or interrupts would stay blocked
         // for one instruction too many.
         vmcs_set(r.vmcs, GUEST_INTERRUPTIBILITY_INFO, 1);
         r.gprs.eax = 0x40000000;
         exit_with(r, 10, 0, 2);
     },
     [](const snapshot &, const snapshot &n) { EXPECT_EQ(n.interruptibility & 3u, 0u); }},
};
// clang-format on

constexpr size_t kCases = sizeof(exit_cases) / sizeof(exit_cases[0]);

using HvmExitImage = Image;

TEST_F(HvmExitImage, EachExitReasonReachesItsHandler)
{
    // The third argument is the exit reason the script gives once the table is used up.
    create_guest(exit_cases, kCases, 15);  // RDPMC: not handled
    EXPECT_EQ(run(), -1);
    std::string debug = debug_capture_text();
    // One entry for each case and one for the closing exit. Each check compares the entry before
    // its exit with the one after it, so the last case needs that extra entry.
    EXPECT_EQ(entries(), kCases + 1) << debug;
    check_cases();
    // The unhandled exit ends only the domain: the core still answers.
    EXPECT_NE(debug.find("Bad vmexit (reason f)\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("domain_crash called from"), std::string::npos);
    EXPECT_EQ(debug.find("BUG "), std::string::npos) << debug;
    // The same hypercall as in the VMCALL case, now made from the host side after the domain has
    // crashed; the answer must be the same.
    zalt_hypercall_desc version{17, {VYRVER_version, 0, 0, 0, 0}};
    EXPECT_EQ(call(ZALTHYPERCALL, &version, sizeof version), 0x30003);
}

TEST_F(HvmExitImage, HltWithInterruptsOffSwitchesTheGuestOff)
{
    // Reason 12 is HLT. With no cases the closing exit is the first one, so the guest halts with
    // its starting flags.
    create_guest(nullptr, 0, 12);  // the first entry exits at once
    // A crashed domain gives -1 as well, so the debug text below has to tell the power-off from a
    // crash.
    EXPECT_EQ(run(), -1);
    std::string debug = debug_capture_text();
    EXPECT_EQ(entries(), 1u);
    EXPECT_NE(debug.find("All CPUs offline -- powering off.\n"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("domain_crash"), std::string::npos) << debug;
}

}  // namespace
