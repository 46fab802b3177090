// The cost of the host processor layer's VMX: one VMREAD and one VM exit
// round trip, first trapped, then with the core's accessors and entry sites
// bound to the layer (this program's copy of them, as the layer binds the
// image's at registration). The round trip is the core's shape: the guest
// exits at once (CPUID), the handler does 10 VMREADs and 2 VMWRITEs, and
// the entry site resumes. Then the core's CPUID, which has the bound path
// only, on a thread bound to a virtual CPU.
#include <stdio.h>
#include <time.h>

#include "core/hvm/vmx_insn.h"
#include "include/shared/vmx_binding.h"
#include "platform/cpu/fast_path.h"
#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/vmcs_fields.h"

namespace pc = platform::cpu;
using namespace guest_test;

extern "C" const vmx_binding_table vmx_binding;
extern "C" char __executable_start[], etext[];

namespace {

double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

constexpr uint32_t kHandlerReads[10] = {
    pc::VM_EXIT_REASON,   pc::IDT_VECTORING_INFO, pc::VM_EXIT_INSTRUCTION_LEN,
    pc::GUEST_RIP,        pc::GUEST_RSP,          pc::GUEST_RFLAGS,
    pc::EXIT_QUALIFICATION, pc::GUEST_INTERRUPTIBILITY_INFO, pc::VM_ENTRY_INTR_INFO,
    pc::GUEST_CS_AR_BYTES,
};

// Returns false when an entry fell through.
bool round_trip(guest_machine &m)
{
    m.enter();
    if (m.fell_through)
        return false;
    int failed = 0;
    unsigned long sum = 0;
    for (uint32_t f : kHandlerReads)
        sum += vyr::vmx_vmread_insn(f, &failed);
    vyr::vmx_vmwrite_insn(pc::GUEST_RIP, kCode);  // CPUID again
    vyr::vmx_vmwrite_insn(pc::GUEST_INTERRUPTIBILITY_INFO, 0);
    return !failed && sum != 0;
}

struct figures {
    double vmread_us, round_trip_us;
};

bool measure(guest_machine &m, int reads, int trips, figures *out)
{
    int failed = 0;
    double t0 = now_us();
    for (int i = 0; i < reads; i++)
        (void)vyr::vmx_vmread_insn(pc::GUEST_RIP, &failed);
    double t1 = now_us();
    for (int i = 0; i < trips; i++)
        if (!round_trip(m))
            return false;
    double t2 = now_us();
    out->vmread_us = (t1 - t0) / reads;
    out->round_trip_us = (t2 - t1) / trips;
    return !failed;
}

// Every entry of the image's table is one the layer binds.
int listed_entries(const vmx_binding_table &t)
{
    int n = 0;
    while (n < int(kVmxBindingMaxEntries) && t.entries[n].kind != VMX_BIND_END)
        n++;
    return n;
}

}  // namespace

int main()
{
    guest_machine m;
    const uint8_t cpuid[] = {0x0F, 0xA2};
    m.load(kCode, cpuid, sizeof cpuid);

    figures trapped, fast;
    if (!measure(m, 20000, 2000, &trapped)) {
        fprintf(stderr, "cpu_bench: the trapped path failed\n");
        return 1;
    }
    const uint32_t start = uint32_t(reinterpret_cast<uintptr_t>(__executable_start));
    const uint32_t end = uint32_t(reinterpret_cast<uintptr_t>(etext));
    if (pc::bind_vmx_table(&vmx_binding, start, end) != listed_entries(vmx_binding) ||
        !measure(m, 2000000, 200000, &fast)) {
        fprintf(stderr, "cpu_bench: the fast path failed\n");
        return 1;
    }
    constexpr int kCpuids = 2000000;
    uint32_t regs[4], leaf = 0;
    double t0 = now_us();
    for (int i = 0; i < kCpuids; i++) {
        vyr::cpuid_insn(leaf, 0, regs);
        leaf = (leaf + 1) & 3;  // the leaves the core reads most
    }
    double core_cpuid = (now_us() - t0) / kCpuids;
    printf("trapped_vmread: %.2f us\n", trapped.vmread_us);
    printf("trapped_vm_exit_round_trip: %.2f us\n", trapped.round_trip_us);
    printf("fast_vmread: %.3f us\n", fast.vmread_us);
    printf("vm_exit_round_trip: %.2f us\n", fast.round_trip_us);
    printf("core_cpuid: %.3f us\n", core_cpuid);
    return 0;
}
