/*
 * Runs a callback under a filter and turns a processor fault or a raised status into a search
 * through the filters active on that thread. KeTryExcept links a frame on its own stack into a
 * per-thread list; the signal handler, the processor layer's hook and ExRaiseStatus all feed one
 * search that asks the innermost frame first. A frame that accepts is reached by a long jump, so
 * the code between the fault and that frame never resumes.
 */
#include "platform/kernel/exceptions.h"
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/processors.h"
#include "platform/kernel/preemption.h"
#include "platform/cpu/processor.h"

#include <setjmp.h>
#include <string.h>
#include <unistd.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::kernel {

namespace {

// Lives on the stack of a running KeTryExcept call, so a pointer to it is valid only until that
// call returns.
struct seh_frame {
    sigjmp_buf env;
    seh_frame *prev;
    PEXCEPTION_FILTER filter;
    void *filter_context;
    KIRQL irql;
    NTSTATUS code;
};

// Per thread because a jump may only land on the thread's own stack; null outside KeTryExcept.
thread_local seh_frame *top_frame;

// Without siginfo the general code of the signal is used. SIGSEGV and SIGBUS both take the default
// branch.
NTSTATUS code_for_signal(int sig, const siginfo_t *info)
{
    switch (sig) {
    case SIGILL:
        return info && (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                   ? STATUS_PRIVILEGED_INSTRUCTION
                   : STATUS_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        return info && info->si_code == FPE_INTDIV ? STATUS_INTEGER_DIVIDE_BY_ZERO
                                                   : STATUS_FLOAT_INVALID_OPERATION;
    case SIGTRAP:
        return info && info->si_code == TRAP_TRACE ? STATUS_SINGLE_STEP : STATUS_BREAKPOINT;
    default:
        return STATUS_ACCESS_VIOLATION;
    }
}

// Takes the frame off the list before the jump, so a later fault goes to the next frame out. The 1
// is what sigsetjmp then returns, which selects the unwound branch in KeTryExcept.
[[noreturn]] void unwind_to(seh_frame *frame, NTSTATUS code)
{
    frame->code = code;
    top_frame = frame->prev;
    siglongjmp(frame->env, 1);
}

bool dispatch(NTSTATUS code, EXCEPTION_RECORD *record, void *context)
{
    EXCEPTION_POINTERS pointers{record, context};
    for (seh_frame *frame = top_frame; frame; frame = frame->prev) {
        // A filter that faults itself is searched from the next frame out.
        top_frame = frame->prev;
        // A frame without a filter takes everything. A verdict other than
        // EXCEPTION_EXECUTE_HANDLER only moves the search one frame outward.
        long verdict = frame->filter ? frame->filter(code, &pointers, frame->filter_context)
                                     : EXCEPTION_EXECUTE_HANDLER;
        top_frame = frame;
        if (verdict == EXCEPTION_EXECUTE_HANDLER)
            unwind_to(frame, code);
    }
    return false;
}

void fault_handler(int sig, siginfo_t *info, void *ucontext)
{
    if (dispatch_fault(sig, info, ucontext))
        return;
    // Unhandled: say so, then die of the signal as the process would have.
    char line[96];
    auto *uc = static_cast<ucontext_t *>(ucontext);
    int n = std::snprintf(line, sizeof line, "kernel: unhandled SIG%s at %08lx\n",
                          sigabbrev_np(sig) ? sigabbrev_np(sig) : "?",
                          static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_EIP]));
    ssize_t rc = write(2, line, size_t(n));
    (void)rc;
    // The handler runs with its own signal unblocked (SA_NODEFER), so with the default action back
    // in place raise ends the process at once.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

bool dispatch_fault(int sig, siginfo_t *info, void *ucontext)
{
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code_for_signal(sig, info);
    auto *uc = static_cast<ucontext_t *>(ucontext);
    record.ExceptionAddress = uc ? reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_EIP]) : nullptr;
    if (sig == SIGSEGV || sig == SIGBUS) {
        record.NumberParameters = 2;
        // Bit 1 of the x86 page-fault error code marks a write: code 6 gives 1, code 4 (a read)
        // gives 0.
        record.ExceptionInformation[0] = uc && (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
        record.ExceptionInformation[1] = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    }
    return dispatch(record.ExceptionCode, &record, ucontext);
}

namespace {

bool processor_fault_hook(int sig, siginfo_t *info, ucontext_t *context)
{
    return dispatch_fault(sig, info, context);
}

}  // namespace

void install_fault_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Faults the processor layer does not carry out come here first.
        platform::cpu::set_fault_hook(processor_fault_hook);
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
            struct sigaction old{};
            if (sigaction(sig, nullptr, &old) != 0)
                continue;
            // An ignored signal counts as handled too: only SIG_DFL is replaced.
            if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL)
                continue;
            if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction)
                continue;
            struct sigaction sa{};
            sa.sa_sigaction = fault_handler;
            // On the thread's alternate stack where it has one
            // (platform/cpu/signal_stack.h): a stack overflow is reported too.
            sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
            // With SA_NODEFER and an empty mask, a filter that faults enters the handler again; a
            // fault on a blocked signal would kill the process instead.
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    });
}

// A filter that calls this does not see its own frame counted, since the search has stepped past
// it.
unsigned exception_frame_depth()
{
    unsigned n = 0;
    for (seh_frame *f = top_frame; f; f = f->prev)
        ++n;
    return n;
}

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

// A null base withdraws the image, and the other arguments are then ignored.
NTSTATUS KeRegisterCodeImage(const void *base, ULONG size, const void *fault_table,
                             const void *fault_table_end, const void *services)
{
    install_fault_handlers();
    if (!base) {
        preemption_set_image(nullptr, 0);
        platform::cpu::unregister_core_image();
        return STATUS_SUCCESS;
    }
    preemption_set_image(base, size);
    platform::cpu::core_image image{base, size, fault_table, fault_table_end,
                                    static_cast<const zalt_info_t *>(services)};
    return platform::cpu::register_core_image(image) == 0 ? STATUS_SUCCESS
                                                           : STATUS_NOT_IMPLEMENTED;
}

// Returns 0 when the body ran to its end and 1 when a fault unwound it; only then is the optional
// code written.
BOOLEAN KeTryExcept(void (*body)(void *), void *body_context, PEXCEPTION_FILTER filter,
                    void *filter_context, NTSTATUS *code)
{
    install_fault_handlers();
    // volatile: read after siglongjmp.
    seh_frame frame;
    frame.prev = top_frame;
    frame.filter = filter;
    frame.filter_context = filter_context;
    frame.irql = KeGetCurrentIrql();
    frame.code = STATUS_SUCCESS;
    seh_frame *volatile self = &frame;
    // The second argument saves the signal mask, which the jump out of a signal handler has to
    // restore.
    if (sigsetjmp(frame.env, 1) == 0) {
        // Linked only once env is filled: a fault before that would jump through an unset buffer.
        top_frame = &frame;
        // The body is kernel code: a DPC that took the processor while the
        // frame was set up must end before it runs.
        preemption_point();
        body(body_context);
        top_frame = frame.prev;
        return 0;
    }
    // Unwound here by a fault: give back a processor the body left raised,
    // so that the processor's DPCs are not blocked for ever.
    restore_irql_after_exception(self->irql);
    if (code)
        *code = self->code;
    return 1;
}

// Never returns: a frame takes the status or the process aborts. The filter sees the caller's
// address as the place of the exception.
void ExRaiseStatus(NTSTATUS code)
{
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionAddress = __builtin_return_address(0);
    ucontext_t context;
    getcontext(&context);
    if (!dispatch(code, &record, &context)) {
        std::fprintf(stderr, "unhandled kernel exception 0x%08X\n", unsigned(code));
        std::abort();
    }
}

}  // extern "C"
