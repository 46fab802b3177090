#include "platform/cpu/fast_path.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "include/shared/vmx_binding.h"
#include "platform/cpu/cpu_model.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/processor.h"
#include "platform/cpu/vm_entry.h"
#include "platform/cpu/vmx.h"

namespace platform::cpu {
namespace {

struct held {
    cpu_state &s;
    explicit held(cpu_state &st) : s(st) { pthread_mutex_lock(&s.lock); }
    ~held() { pthread_mutex_unlock(&s.lock); }
};

// The executing CPU, as the trap handler finds it. A thread bound to none
// has no VMX: the accessors report failure, which the core treats as a bug.
cpu_state *this_cpu(unsigned *cpu)
{
    int n = host_cpu_current();
    if (n < 0)
        return nullptr;
    *cpu = unsigned(n);
    return &cpu_state_of(unsigned(n));
}

int failed(const vmx_outcome &o) { return o.what != vmx_outcome::succeed; }

extern "C" unsigned long fast_vmread(unsigned long field, int *failure)
{
    unsigned cpu;
    cpu_state *s = this_cpu(&cpu);
    uint32_t value = 0;
    if (!s) {
        *failure = 1;
        return 0;
    }
    *failure = 0;
    if (vmx_vmread_current(*s, static_cast<uint32_t>(field), &value))
        return value;
    held h(*s);
    *failure = failed(vmx_vmread(*s, static_cast<uint32_t>(field), &value));
    return value;
}

extern "C" int fast_vmwrite(unsigned long field, unsigned long value)
{
    unsigned cpu;
    cpu_state *s = this_cpu(&cpu);
    if (!s)
        return 1;
    if (vmx_vmwrite_current(*s, static_cast<uint32_t>(field), static_cast<uint32_t>(value)))
        return 0;
    held h(*s);
    return failed(vmx_vmwrite(*s, static_cast<uint32_t>(field), static_cast<uint32_t>(value)));
}

extern "C" int fast_vmptrld(uint64_t address)
{
    unsigned cpu;
    cpu_state *s = this_cpu(&cpu);
    if (!s)
        return 1;
    held h(*s);
    return failed(vmx_vmptrld(*s, cpu, address));
}

extern "C" int fast_vmclear(uint64_t address)
{
    unsigned cpu;
    cpu_state *s = this_cpu(&cpu);
    if (!s)
        return 1;
    held h(*s);
    return failed(vmx_vmclear(*s, address));
}

extern "C" int fast_invvpid(uint32_t type, const void *descriptor)
{
    unsigned cpu;
    cpu_state *s = this_cpu(&cpu);
    if (!s)
        return 1;
    uint64_t d[2];
    memcpy(d, descriptor, sizeof d);
    held h(*s);
    return failed(vmx_invvpid(*s, type, d));
}

// The registers at an entry site, as the trampoline below pushes them:
// PUSHAL's frame, then a word (in: 1 for VMLAUNCH; out: EFLAGS) and the
// return address (out: where to continue).
struct entry_frame {
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    uint32_t word;
    uint32_t eip;
};
static_assert(sizeof(entry_frame) == 40);

uint32_t current_flags()
{
    uint32_t f;
    asm volatile("pushfl\n\tpopl %0" : "=r"(f));
    return f;
}

// The interrupt flag, as the trap handler carries it out. A thread bound to
// no CPU has no flag to change.
extern "C" void fast_cli()
{
    unsigned cpu;
    if (this_cpu(&cpu))
        cli_on(cpu);
}

extern "C" void fast_sti()
{
    unsigned cpu;
    if (this_cpu(&cpu))
        sti_on(cpu);
}

// A control register as the trap handler reads it; 0 for a thread bound to
// no CPU. CR3 is read at every guest CR3 load, CR4 at every local TLB flush.
uint32_t read_cr(unsigned cr)
{
    unsigned cpu;
    cpu_state *s = this_cpu(&cpu);
    uint32_t value = 0;
    if (s) {
        held h(*s);
        model_read_cr(*s, cr, &value);
    }
    return value;
}

extern "C" unsigned long fast_read_cr2() { return read_cr(2); }
extern "C" unsigned long fast_read_cr3() { return read_cr(3); }
extern "C" unsigned long fast_read_cr4() { return read_cr(4); }

// CR3 and CR2 loads never fault in the model; a thread bound to no CPU has
// no register to load.
void write_cr(unsigned cr, unsigned long value)
{
    unsigned cpu;
    if (cpu_state *s = this_cpu(&cpu)) {
        held h(*s);
        model_write_cr(*s, cr, static_cast<uint32_t>(value));
    }
}

extern "C" void fast_write_cr2(unsigned long value) { write_cr(2, value); }
extern "C" void fast_load_cr3(unsigned long value) { write_cr(3, value); }

// What the processor is, as the model answers on this thread's CPU.
extern "C" void fast_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    cpuid_regs r = host_cpuid(leaf, subleaf);
    regs[0] = r.eax, regs[1] = r.ebx, regs[2] = r.ecx, regs[3] = r.edx;
}

extern "C" void fast_sgdt(void *to) { *static_cast<pseudo_descriptor *>(to) = model_gdtr(); }
extern "C" void fast_sidt(void *to) { *static_cast<pseudo_descriptor *>(to) = model_idtr(); }
extern "C" unsigned long fast_str() { return model_tr(); }

// Returns the frame the trampoline resumes from: the same one with the
// flags of a failed entry, or one just below HOST_RSP after a VM exit.
extern "C" entry_frame *fast_vm_entry(entry_frame *f)
{
    unsigned cpu;
    cpu_state *s = this_cpu(&cpu);
    const bool launch = f->word != 0;
    if (!s) {
        f->word = vmx_status_flags(current_flags(), {vmx_outcome::fail_invalid, fault::none, 0});
        return f;
    }
    pthread_mutex_lock(&s->lock);
    vmx_outcome o = vmx_vmentry(*s, launch);
    if (o.what != vmx_outcome::enter) {
        pthread_mutex_unlock(&s->lock);
        // Outside VMX operation the instruction would fault; the core has
        // no fix-up for that, so it fails like an entry without a VMCS.
        if (o.what == vmx_outcome::faulted)
            o = {vmx_outcome::fail_invalid, fault::none, 0};
        f->word = vmx_status_flags(current_flags(), o);
        return f;
    }
    vm_entry_request r{};
    r.cpu = cpu;
    r.state = s;
    r.vmcs = current_vmcs_region(*s);
    r.launch = launch;
    r.gprs = {f->eax, f->ebx, f->ecx, f->edx, f->esi, f->edi, f->ebp};
    r.fpstate = nullptr;  // the guest's FPU state is this thread's own
    run_vm_entry(r);
    const uint32_t host_rsp = static_cast<uint32_t>(vmcs_get(r.vmcs, HOST_RSP));
    const uint32_t host_rip = static_cast<uint32_t>(vmcs_get(r.vmcs, HOST_RIP));
    pthread_mutex_unlock(&s->lock);
    // The resume frame lies just below HOST_RSP. The stub sets HOST_RSP to
    // its ESP before the call, which makes that this frame; one lower would
    // lie on the stack this function runs on.
    auto *to = reinterpret_cast<entry_frame *>(uintptr_t(host_rsp) - sizeof(entry_frame));
    if (to < f) {
        fprintf(stderr, "platform/cpu: HOST_RSP %#x lies below the entry stub's stack\n", host_rsp);
        to = f;
    }
    *to = {r.gprs.edi, r.gprs.esi, r.gprs.ebp, 0, r.gprs.ebx, r.gprs.edx, r.gprs.ecx, r.gprs.eax,
           0x202, host_rip};
    return to;
}

extern "C" void fast_launch_site();
extern "C" void fast_resume_site();

asm(R"(
	.text
	.type fast_launch_site, @function
fast_launch_site:
	pushl $1
	jmp 1f
	.type fast_resume_site, @function
fast_resume_site:
	pushl $0
1:	pushal
	movl %esp, %eax
	pushl %eax
	call fast_vm_entry
	movl %eax, %esp
	popal
	popfl
	ret
)");

const void *implementation(uint32_t kind)
{
    switch (kind) {
    case VMX_BIND_VMREAD: return reinterpret_cast<const void *>(&fast_vmread);
    case VMX_BIND_VMWRITE: return reinterpret_cast<const void *>(&fast_vmwrite);
    case VMX_BIND_VMPTRLD: return reinterpret_cast<const void *>(&fast_vmptrld);
    case VMX_BIND_VMCLEAR: return reinterpret_cast<const void *>(&fast_vmclear);
    case VMX_BIND_INVVPID: return reinterpret_cast<const void *>(&fast_invvpid);
    case VMX_BIND_LAUNCH_SITE: return reinterpret_cast<const void *>(&fast_launch_site);
    case VMX_BIND_RESUME_SITE: return reinterpret_cast<const void *>(&fast_resume_site);
    case VMX_BIND_CLI: return reinterpret_cast<const void *>(&fast_cli);
    case VMX_BIND_STI: return reinterpret_cast<const void *>(&fast_sti);
    case VMX_BIND_READ_CR2: return reinterpret_cast<const void *>(&fast_read_cr2);
    case VMX_BIND_WRITE_CR2: return reinterpret_cast<const void *>(&fast_write_cr2);
    case VMX_BIND_READ_CR3: return reinterpret_cast<const void *>(&fast_read_cr3);
    case VMX_BIND_READ_CR4: return reinterpret_cast<const void *>(&fast_read_cr4);
    case VMX_BIND_LOAD_CR3: return reinterpret_cast<const void *>(&fast_load_cr3);
    case VMX_BIND_CPUID: return reinterpret_cast<const void *>(&fast_cpuid);
    case VMX_BIND_SGDT: return reinterpret_cast<const void *>(&fast_sgdt);
    case VMX_BIND_SIDT: return reinterpret_cast<const void *>(&fast_sidt);
    case VMX_BIND_STR: return reinterpret_cast<const void *>(&fast_str);
    default: return nullptr;
    }
}

int make_writable(uint32_t address, uint32_t n)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t start = address & ~(page - 1), end = (address + n + page - 1) & ~(page - 1);
    return mprotect(reinterpret_cast<void *>(start), end - start,
                    PROT_READ | PROT_WRITE | PROT_EXEC) == 0 ? 0 : -errno;
}

void patch_jump(uint32_t at, const void *target)
{
    uint8_t jump[5] = {0xE9};
    int32_t rel = static_cast<int32_t>(reinterpret_cast<uintptr_t>(target) - (at + 5));
    memcpy(jump + 1, &rel, 4);
    memcpy(reinterpret_cast<void *>(uintptr_t(at)), jump, 5);
    __builtin___clear_cache(reinterpret_cast<char *>(uintptr_t(at)),
                            reinterpret_cast<char *>(uintptr_t(at) + 5));
}

}  // namespace

int bind_vmx_table(const void *table, uint32_t image_start, uint32_t image_end)
{
    vmx_binding_table t;
    memcpy(&t, table, sizeof t);
    int bound = 0;
    for (unsigned i = 0; i < kVmxBindingMaxEntries && t.entries[i].kind != VMX_BIND_END; i++) {
        const vmx_binding_entry &e = t.entries[i];
        const void *impl = implementation(e.kind);
        // An entry outside the image is not the image's to offer.
        if (!impl || e.address < image_start || e.address > image_end - 5)
            continue;
        // Left unbound, the instruction would run as the host has it.
        if (int rc = make_writable(e.address, 5); rc != 0)
            return rc;
        patch_jump(e.address, impl);
        bound++;
    }
    return bound;
}

int bind_vmx_accessors(void *image, uint32_t size)
{
    const auto *base = static_cast<const uint8_t *>(image);
    const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image));
    for (uint32_t off = 0; off + sizeof(vmx_binding_table) <= size; off += kVmxBindingAlign) {
        if (memcmp(base + off, VMX_BINDING_SIGNATURE, 16) == 0)
            return bind_vmx_table(base + off, start, start + size);
    }
    return 0;
}

}  // namespace platform::cpu
