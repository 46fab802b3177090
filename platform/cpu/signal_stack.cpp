#include "platform/cpu/signal_stack.h"

#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>

namespace platform::cpu {
namespace {

// Room for what runs in a fault handler: a trapped VM entry runs the guest
// there, and a trapped STI may run interrupts. Executable, as every stack
// here: the emulator runs FPU instructions from a buffer on its stack. The
// page below stays inaccessible, so that running out of this stack, too, is
// a fault.
constexpr size_t kStackBytes = 512 * 1024;
constexpr size_t kGuardBytes = 4096;

struct signal_stack {
    void *mapping = nullptr;

    void ensure()
    {
        if (mapping)
            return;
        void *p = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return;  // the thread goes on without one, as before
        mprotect(p, kGuardBytes, PROT_NONE);
        stack_t ss{};
        ss.ss_sp = static_cast<char *>(p) + kGuardBytes;
        ss.ss_size = kStackBytes;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(p, kGuardBytes + kStackBytes);
            return;
        }
        mapping = p;
    }

    ~signal_stack()
    {
        if (!mapping)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mapping, kGuardBytes + kStackBytes);
    }
};

thread_local signal_stack t_stack;

}  // namespace

void ensure_signal_stack()
{
    t_stack.ensure();
}

}  // namespace platform::cpu
