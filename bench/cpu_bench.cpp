// The cost of the host processor layer: one trapped VMREAD, and one VM exit
// round trip (VMRESUME, the exit back to HOST_RIP, and the STI after it),
// with a guest execution that exits at once.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/processor.h"
#include "platform/cpu/vm_entry.h"
#include "platform/cpu/vmx.h"

namespace pc = platform::cpu;

extern "C" int bench_vm_roundtrip();

// VMRESUME with HOST_RSP/HOST_RIP pointing back here; returns 0 after the
// exit (and its STI), 1 when VMRESUME fell through.
asm(R"(
	.text
	.globl bench_vm_roundtrip
	.type bench_vm_roundtrip, @function
bench_vm_roundtrip:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl $0x6C14, %eax
	vmwrite %esp, %eax
	call 1f
1:	popl %ecx
	addl $(2f - 1b), %ecx
	movl $0x6C16, %eax
	vmwrite %ecx, %eax
	cli
	vmresume
	movl $1, %eax
	jmp 3f
2:	sti
	xorl %eax, %eax
3:	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size bench_vm_roundtrip, . - bench_vm_roundtrip
)");

namespace {

double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

void exit_at_once(pc::vm_entry_request &r)
{
    pc::record_vm_exit(r.vmcs, pc::kExitReasonExternalInterrupt, 0);
}

uint8_t *g_pages;
void *g_table[8];
zalt_info_t g_info;

void set(pc::vmcs_region *v, uint32_t f, uint64_t x) { pc::vmcs_set(v, f, x); }

// A VMCS that passes every entry check, as the core leaves it.
void prepare(pc::vmcs_region *v)
{
    set(v, pc::PIN_BASED_VM_EXEC_CONTROL, 0x1F);
    set(v, pc::CPU_BASED_VM_EXEC_CONTROL, 0x2681E7FA);
    set(v, pc::VM_EXIT_CONTROLS, 0x36DFF);
    set(v, pc::VM_ENTRY_CONTROLS, 0x11FF);
    set(v, pc::HOST_CR0, 0x8001003B);
    set(v, pc::HOST_CR4, 0x26F0);
    set(v, pc::HOST_CS_SELECTOR, 0x23);
    set(v, pc::HOST_TR_SELECTOR, 0x40);
    set(v, pc::GUEST_CR0, 0x80010031);
    set(v, pc::GUEST_CR4, 0x2000);
    for (unsigned i = 0; i < 6; i++) {
        set(v, pc::GUEST_ES_LIMIT + 2 * i, 0xFFFFFFFF);
        set(v, pc::GUEST_ES_AR_BYTES + 2 * i, 0xC093);
    }
    set(v, pc::GUEST_CS_AR_BYTES, 0xC09B);
    set(v, pc::GUEST_LDTR_AR_BYTES, 0x82);
    set(v, pc::GUEST_TR_AR_BYTES, 0x8B);
    set(v, pc::GUEST_TR_LIMIT, 0xFF);
    set(v, pc::GUEST_RFLAGS, 2);
    set(v, pc::VMCS_LINK_POINTER, ~0ull);
}

}  // namespace

int main()
{
    if (pc::processor_start() != 0 || pc::host_cpu_bind(1) != 0)
        return 1;
    g_pages = static_cast<uint8_t *>(mmap(nullptr, 8 * 4096, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (int i = 1; i < 8; i++)
        g_table[i] = g_pages + i * 4096;
    g_info.zi_max_page = 8;
    g_info.zi_vmaptable = g_table;
    pc::set_machine_memory(&g_info);
    for (int i = 1; i <= 2; i++)
        *reinterpret_cast<uint32_t *>(g_pages + i * 4096) = pc::kVmcsRevisionId;

    // The core's own path into VMX operation, trapped.
    uint32_t cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    cr4 |= pc::kCr4Vmxe;
    asm volatile("mov %0, %%cr4" : : "r"(cr4));
    uint64_t vmxon = 0x1000, vmcs = 0x2000;
    asm volatile("vmxon %0" : : "m"(vmxon) : "cc");
    asm volatile("vmptrld %0" : : "m"(vmcs) : "cc");
    auto *v = reinterpret_cast<pc::vmcs_region *>(g_pages + 2 * 4096);
    prepare(v);
    v->launch_state = pc::kLaunched;
    pc::set_guest_execution(exit_at_once);

    constexpr int kReads = 20000;
    uint32_t field = pc::GUEST_RIP, value = 0;
    double t0 = now_us();
    for (int i = 0; i < kReads; i++)
        asm volatile("vmread %1, %0" : "=r"(value) : "r"(field) : "cc");
    double t1 = now_us();

    constexpr int kTrips = 10000;
    int failed = 0;
    for (int i = 0; i < kTrips; i++)
        failed += bench_vm_roundtrip();
    double t2 = now_us();

    constexpr int kCpuids = 20000;
    for (int i = 0; i < kCpuids; i++) {
        uint32_t a = 0, b, c = 0, d;
        asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    }
    double t3 = now_us();

    if (failed) {
        fprintf(stderr, "cpu_bench: %d VM entries failed\n", failed);
        return 1;
    }
    printf("trapped_vmread: %.2f us\n", (t1 - t0) / kReads);
    printf("vm_exit_round_trip: %.2f us\n", (t2 - t1) / kTrips);
    printf("trapped_cpuid: %.2f us\n", (t3 - t2) / kCpuids);
    return 0;
}
