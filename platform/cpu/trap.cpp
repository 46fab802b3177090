// Trap and emulate: the signal handlers that carry out the core's privileged
// and VMX instructions on the executing thread's virtual CPU.
#include <asm/ldt.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/decode.h"
#include "platform/cpu/extable.h"
#include "platform/cpu/fast_path.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/processor.h"
#include "platform/cpu/host_requirements.h"
#include "platform/cpu/vm_entry.h"
#include "platform/cpu/vmx.h"

extern "C" {
uint32_t platform_cpu_checked_copy(void *dst, const void *src, uint32_t n);
extern const char __start_platform_cpu_fixups[], __stop_platform_cpu_fixups[];
}

namespace platform::cpu {
namespace {

std::once_flag g_start_once;
int g_start_result = 0;
std::atomic<bool> g_started{false};
struct sigaction g_previous_segv, g_previous_ill;
std::atomic<fault_hook> g_hook{nullptr};
std::atomic<const void *> g_image_ex_table{nullptr};
thread_local unsigned long t_trapped = 0;

constexpr int kGprSlot[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX,
                             REG_ESP, REG_EBP, REG_ESI, REG_EDI};

uint32_t get_gpr(const ucontext_t *u, unsigned r)
{
    return static_cast<uint32_t>(u->uc_mcontext.gregs[kGprSlot[r & 7]]);
}

void set_gpr(ucontext_t *u, unsigned r, uint32_t v)
{
    u->uc_mcontext.gregs[kGprSlot[r & 7]] = static_cast<greg_t>(v);
}

uint32_t gdt_base(uint32_t selector)
{
    user_desc d;
    memset(&d, 0, sizeof d);
    d.entry_number = selector >> 3;
    if (syscall(SYS_get_thread_area, &d) != 0)
        return 0;
    return d.base_addr;
}

uint32_t segment_base(uint32_t selector)
{
    selector &= 0xFFFF;
    int cpu = host_cpu_from_selector(selector);
    if (cpu >= 0)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host_cpu_pcr(cpu)));
    if ((selector & 4) == 0 && (selector >> 3) != 0)
        return gdt_base(selector);  // a TLS entry of the GDT
    return 0;
}

bool has_prefix(const uint8_t *code, uint8_t which)
{
    for (int i = 0; i < 14; i++) {
        uint8_t b = code[i];
        if (b == which)
            return true;
        if (b != 0x66 && b != 0x67 && b != 0xF2 && b != 0xF3 && b != 0xF0 && b != 0x26 &&
            b != 0x2E && b != 0x36 && b != 0x3E && b != 0x64 && b != 0x65)
            return false;
    }
    return false;
}

insn_context context_of(const ucontext_t *u, const uint8_t *code)
{
    insn_context c{};
    for (unsigned r = 0; r < 8; r++)
        c.gpr[r] = get_gpr(u, r);
    const greg_t *g = u->uc_mcontext.gregs;
    // Flat ES, CS, SS and DS; FS is the CPU's control region. GS (glibc's
    // thread pointer) is looked up only for an instruction that names it.
    if (has_prefix(code, 0x64))
        c.seg_base[SEG_FS] = segment_base(static_cast<uint32_t>(g[REG_FS]));
    if (has_prefix(code, 0x65))
        c.seg_base[SEG_GS] = segment_base(static_cast<uint32_t>(g[REG_GS]));
    return c;
}

// Resumes at the fix-up of the faulting instruction, if it has one.
bool fix_up(ucontext_t *u)
{
    uint32_t fixup = find_fixup(static_cast<uint32_t>(u->uc_mcontext.gregs[REG_EIP]));
    if (!fixup)
        return false;
    u->uc_mcontext.gregs[REG_EIP] = static_cast<greg_t>(fixup);
    return true;
}

void advance(ucontext_t *u, const decoded_insn &d)
{
    u->uc_mcontext.gregs[REG_EIP] += d.length;
}

struct state_lock {
    cpu_state &s;
    explicit state_lock(cpu_state &st) : s(st) { pthread_mutex_lock(&s.lock); }
    ~state_lock() { pthread_mutex_unlock(&s.lock); }
};

enum class result { done, faulted, not_mine, operand_faulted };

result finish(ucontext_t *u, const decoded_insn &d, const vmx_outcome &o)
{
    if (o.what == vmx_outcome::faulted)
        return result::faulted;
    greg_t &fl = u->uc_mcontext.gregs[REG_EFL];
    fl = static_cast<greg_t>(vmx_status_flags(static_cast<uint32_t>(fl), o));
    advance(u, d);
    return result::done;
}

result finish(ucontext_t *u, const decoded_insn &d, fault f)
{
    if (f != fault::none)
        return result::faulted;
    advance(u, d);
    return result::done;
}

// MOV from a control or debug register: the register reaches the guest's
// register only when the read succeeds.
result move_from(ucontext_t *u, const decoded_insn &d, const cpu_state &s,
                 fault (*read)(const cpu_state &, unsigned, uint32_t *))
{
    uint32_t v = 0;
    fault f = read(s, d.reg, &v);
    if (f == fault::none)
        set_gpr(u, d.rm_reg, v);
    return finish(u, d, f);
}

// VMLAUNCH/VMRESUME that passed the instruction's checks: enter, run, exit.
void enter_guest(ucontext_t *u, unsigned cpu, cpu_state &s, bool launch)
{
    vm_entry_request r{};
    r.cpu = cpu;
    r.state = &s;
    r.vmcs = current_vmcs_region(s);
    r.launch = launch;
    r.gprs = {get_gpr(u, EAX), get_gpr(u, EBX), get_gpr(u, ECX), get_gpr(u, EDX),
              get_gpr(u, ESI), get_gpr(u, EDI), get_gpr(u, EBP)};
    r.fpstate = u->uc_mcontext.fpregs;
    // RFLAGS is 2 after an exit: the virtual IF is clear (the core's entry
    // path cleared it already); the real one stays set, as user mode needs.
    run_vm_entry(r);
    greg_t *g = u->uc_mcontext.gregs;
    set_gpr(u, EAX, r.gprs.eax);
    set_gpr(u, EBX, r.gprs.ebx);
    set_gpr(u, ECX, r.gprs.ecx);
    set_gpr(u, EDX, r.gprs.edx);
    set_gpr(u, ESI, r.gprs.esi);
    set_gpr(u, EDI, r.gprs.edi);
    set_gpr(u, EBP, r.gprs.ebp);
    g[REG_EIP] = static_cast<greg_t>(vmcs_get(r.vmcs, HOST_RIP));
    g[REG_ESP] = static_cast<greg_t>(vmcs_get(r.vmcs, HOST_RSP));
    g[REG_EFL] = 0x202;
}

// The memory operand of a VMX instruction. It is read before the CPU's lock
// is taken and written after the lock is given back, with a copy that fails
// instead of faulting: a bad operand is a fault of the core's instruction,
// raised with nothing held.
struct operand {
    alignas(8) uint8_t bytes[16] = {};
    uint32_t faulting_address = 0;  // when a copy failed

    uint32_t u32() const
    {
        uint32_t v;
        memcpy(&v, bytes, 4);
        return v;
    }
    uint64_t u64() const
    {
        uint64_t v;
        memcpy(&v, bytes, 8);
        return v;
    }
};

unsigned operand_read_size(const decoded_insn &d)
{
    switch (d.kind) {
    case insn::vmxon:
    case insn::vmclear:
    case insn::vmptrld: return 8;
    case insn::vmwrite: return d.rm_is_reg ? 0 : 4;
    case insn::invvpid:
    case insn::invept: return 16;
    default: return 0;
    }
}

unsigned operand_write_size(const decoded_insn &d)
{
    switch (d.kind) {
    case insn::vmptrst: return 8;
    case insn::vmread: return d.rm_is_reg ? 0 : 4;
    default: return 0;
    }
}

bool copy_operand(void *dst, const void *src, unsigned n, uint32_t operand_addr, operand &op)
{
    uint32_t left = platform_cpu_checked_copy(dst, src, n);
    if (left)
        op.faulting_address = operand_addr + (n - left);
    return left == 0;
}

bool read_operand(const decoded_insn &d, operand &op)
{
    unsigned n = operand_read_size(d);
    return !n || copy_operand(op.bytes, reinterpret_cast<const void *>(uintptr_t(d.rm_addr)), n,
                              d.rm_addr, op);
}

bool write_operand(const decoded_insn &d, operand &op)
{
    unsigned n = operand_write_size(d);
    return !n || copy_operand(reinterpret_cast<void *>(uintptr_t(d.rm_addr)), op.bytes, n,
                              d.rm_addr, op);
}

// Carries out a VMX instruction on the CPU's state (lock held). The result
// for the memory operand is left in `op`; `entered` tells that a VM entry
// and exit already replaced the context.
vmx_outcome emulate_vmx(ucontext_t *u, const decoded_insn &d, unsigned cpu, cpu_state &s,
                        operand &op, bool *entered)
{
    switch (d.kind) {
    case insn::vmxon: return vmx_vmxon(s, op.u64());
    case insn::vmxoff: return vmx_vmxoff(s);
    case insn::vmclear: return vmx_vmclear(s, op.u64());
    case insn::vmptrld: return vmx_vmptrld(s, cpu, op.u64());
    case insn::vmptrst: {
        uint64_t p = 0;
        vmx_outcome o = vmx_vmptrst(s, &p);
        memcpy(op.bytes, &p, 8);
        return o;
    }
    case insn::vmread: {
        uint32_t v = 0;
        vmx_outcome o = vmx_vmread(s, get_gpr(u, d.reg), &v);
        if (o.what == vmx_outcome::succeed && d.rm_is_reg)
            set_gpr(u, d.rm_reg, v);
        memcpy(op.bytes, &v, 4);
        return o;
    }
    case insn::vmwrite:
        return vmx_vmwrite(s, get_gpr(u, d.reg), d.rm_is_reg ? get_gpr(u, d.rm_reg) : op.u32());
    case insn::invvpid:
    case insn::invept: {
        uint64_t desc[2];
        memcpy(desc, op.bytes, 16);
        uint32_t type = get_gpr(u, d.reg);
        return d.kind == insn::invvpid ? vmx_invvpid(s, type, desc) : vmx_invept(s, type, desc);
    }
    case insn::vmcall: return vmx_vmcall(s);
    case insn::vmlaunch:
    case insn::vmresume: {
        bool launch = d.kind == insn::vmlaunch;
        vmx_outcome o = vmx_vmentry(s, launch);
        if (o.what == vmx_outcome::enter) {
            enter_guest(u, cpu, s, launch);
            *entered = true;
        }
        return o;
    }
    default:
        return {vmx_outcome::faulted, fault::ud, 0};
    }
}

bool is_vmx(insn kind)
{
    switch (kind) {
    case insn::vmcall: case insn::vmlaunch: case insn::vmresume: case insn::vmxoff:
    case insn::vmxon: case insn::vmclear: case insn::vmptrld: case insn::vmptrst:
    case insn::vmread: case insn::vmwrite: case insn::invept: case insn::invvpid:
        return true;
    default:
        return false;
    }
}

result emulate_vmx(ucontext_t *u, const decoded_insn &d, unsigned cpu, operand &op)
{
    if (!read_operand(d, op))
        return result::operand_faulted;
    cpu_state &s = cpu_state_of(cpu);
    bool entered = false;
    vmx_outcome o;
    {
        state_lock hold(s);
        o = emulate_vmx(u, d, cpu, s, op, &entered);
    }
    if (entered)
        return result::done;
    if (o.what == vmx_outcome::succeed && !write_operand(d, op))
        return result::operand_faulted;
    return finish(u, d, o);
}

result emulate(ucontext_t *u, const decoded_insn &d, unsigned cpu, operand &op)
{
    if (d.kind == insn::cli) {
        cli_on(cpu);
        advance(u, d);
        return result::done;
    }
    if (d.kind == insn::sti) {
        advance(u, d);  // the window hook, if it runs, sees the next instruction
        sti_on(cpu);
        return result::done;
    }
    if (is_vmx(d.kind))
        return emulate_vmx(u, d, cpu, op);
    cpu_state &s = cpu_state_of(cpu);
    state_lock hold(s);
    switch (d.kind) {
    case insn::rdmsr: {
        uint64_t v = 0;
        fault f = model_rdmsr(s, get_gpr(u, ECX), &v);
        if (f == fault::none) {
            set_gpr(u, EAX, static_cast<uint32_t>(v));
            set_gpr(u, EDX, static_cast<uint32_t>(v >> 32));
        }
        return finish(u, d, f);
    }
    case insn::wrmsr: {
        uint64_t v = uint64_t(get_gpr(u, EDX)) << 32 | get_gpr(u, EAX);
        return finish(u, d, model_wrmsr(s, get_gpr(u, ECX), v));
    }
    case insn::mov_from_cr: return move_from(u, d, s, model_read_cr);
    case insn::mov_to_cr: return finish(u, d, model_write_cr(s, d.reg, get_gpr(u, d.rm_reg)));
    case insn::mov_from_dr: return move_from(u, d, s, model_read_dr);
    case insn::mov_to_dr: return finish(u, d, model_write_dr(s, d.reg, get_gpr(u, d.rm_reg)));
    case insn::clts:
        s.cr0 &= ~kCr0Ts;
        return finish(u, d, fault::none);
    case insn::invlpg:
    case insn::wbinvd:
    case insn::invd:
        return finish(u, d, fault::none);  // no host TLB or cache to act on
    default:
        return result::not_mine;
    }
}

void say(const char *text)
{
    ssize_t rc = write(2, text, strlen(text));
    (void)rc;
}

bool call_previous_handler(int sig, siginfo_t *si, ucontext_t *u)
{
    const struct sigaction &prev = sig == SIGSEGV ? g_previous_segv : g_previous_ill;
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, si, u);
        return true;
    }
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL &&
        prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return true;
    }
    return false;
}

// A fault the layer does not carry out: the hook owns it when there is one
// (it was installed by the layer that handles faults, whose own handler may
// be the previous one: a fault is offered once); else the handler that was
// there before this layer. Nobody taking it ends the process, loudly.
void pass_on(int sig, siginfo_t *si, ucontext_t *u)
{
    if (fault_hook hook = g_hook.load()) {
        if (hook(sig, si, u))
            return;
    } else if (call_previous_handler(sig, si, u)) {
        return;
    }
    char line[128];
    snprintf(line, sizeof line, "platform/cpu: unhandled %s at %08lx (address %08lx)\n",
             sig == SIGSEGV ? "SIGSEGV" : "SIGILL",
             static_cast<unsigned long>(u->uc_mcontext.gregs[REG_EIP]),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(si->si_addr)));
    say(line);
    signal(sig, SIG_DFL);
    raise(sig);
}

// An operand that could not be copied: to the core the instruction took a
// page fault at the operand. Its fix-up applies; else the fault is passed
// on as the core's own, at the instruction.
void operand_fault(ucontext_t *u, const decoded_insn &d, const operand &op)
{
    if (fix_up(u))
        return;
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = SIGSEGV;
    si.si_code = SEGV_MAPERR;
    si.si_addr = reinterpret_cast<void *>(uintptr_t(op.faulting_address));
    u->uc_mcontext.gregs[REG_TRAPNO] = 14;
    u->uc_mcontext.gregs[REG_ERR] = operand_write_size(d) ? 6 : 4;  // user, write or read
    pass_on(SIGSEGV, &si, u);
}

bool handle(int sig, siginfo_t *si, ucontext_t *u)
{
    // A real memory fault has no instruction to emulate, only a fix-up.
    if (sig == SIGSEGV && si->si_code != SI_KERNEL)
        return fix_up(u);
    const auto *code = reinterpret_cast<const uint8_t *>(u->uc_mcontext.gregs[REG_EIP]);
    decoded_insn d;
    if (!decode_insn(code, context_of(u, code), &d))
        return fix_up(u);
    t_trapped++;
    int cpu = host_cpu_from_selector(static_cast<uint32_t>(u->uc_mcontext.gregs[REG_FS]));
    if (cpu < 0)
        return fix_up(u);  // no virtual CPU to carry it out on
    operand op;
    switch (emulate(u, d, unsigned(cpu), op)) {
    case result::done: return true;
    case result::faulted: return fix_up(u);
    case result::not_mine: return fix_up(u);
    case result::operand_faulted:
        operand_fault(u, d, op);
        return true;
    }
    return false;
}

void on_trap(int sig, siginfo_t *si, void *context)
{
    int saved_errno = errno;
    auto *u = static_cast<ucontext_t *>(context);
    if (!handle(sig, si, u))
        pass_on(sig, si, u);
    errno = saved_errno;
}

void start()
{
    (void)cpu_state_of(0);
    if (check_host_requirements() != 0 || host_cpus_init() != 0) {
        g_start_result = -ENODEV;
        return;
    }
    if (register_exception_table(__start_platform_cpu_fixups, __stop_platform_cpu_fixups) != 0) {
        g_start_result = -ENOSPC;
        return;
    }
    // SA_NODEFER: a fault inside a trap (a guest execution running in it, a
    // bad operand) is delivered again, where a blocked one would kill.
    // SA_ONSTACK: a thread that ran out of stack is still heard of
    // (signal_stack.h).
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_trap;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous_segv);
    sigaction(SIGILL, &sa, &g_previous_ill);
    g_started = true;
}

}  // namespace

int processor_start()
{
    std::call_once(g_start_once, start);
    return g_start_result;
}

bool processor_started()
{
    return g_started.load();
}

cpuid_regs host_cpuid(uint32_t leaf, uint32_t subleaf)
{
    int cpu = host_cpu_current();
    return model_cpuid(cpu < 0 ? 0 : unsigned(cpu), leaf, subleaf);
}

void set_fault_hook(fault_hook hook)
{
    g_hook.store(hook);
}

unsigned long instructions_trapped_here()
{
    return t_trapped;
}

int register_core_image(const core_image &image)
{
    int rc = processor_start();
    if (rc != 0)
        return rc;
    if (image.ex_table) {
        rc = register_exception_table(image.ex_table, image.ex_table_end);
        if (rc != 0)
            return rc;
        g_image_ex_table = image.ex_table;
    }
    set_machine_memory(image.info);
    rc = bind_vmx_accessors(const_cast<void *>(image.base), image.size);
    if (rc < 0) {
        fprintf(stderr, "zalt: the host does not let the processor layer bind the core's "
                        "instructions (mprotect: %s); the hypervisor cannot start\n", strerror(-rc));
        unregister_core_image();
        return -ENODEV;
    }
    return 0;
}

void unregister_core_image()
{
    if (const void *t = g_image_ex_table.exchange(nullptr))
        unregister_exception_table(t);
    set_machine_memory(nullptr);
}

}  // namespace platform::cpu
