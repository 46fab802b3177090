#include "platform/cpu/guest_fpu.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <stdint.h>
#include <string.h>
#include <ucontext.h>

#include <mutex>

namespace platform::cpu {
namespace {

// The i386 signal frame's FPU state: the FNSAVE image (108 bytes), a
// status word, the magic (0: an FXSAVE image follows at 112), then the
// FXSAVE image, whose software bytes announce an XSAVE header at 512.
constexpr unsigned kFxOffset = 112, kMagicOffset = 110;
constexpr uint32_t kXstateMagic1 = 0x46505853;

struct armed {
    void (*handler)(void *, vyr::cpu_user_regs *);
    void *arg;
};
thread_local armed t_armed;
std::once_flag g_once;
struct sigaction g_previous;

bool has_fxsave(const uint8_t *fp)
{
    uint16_t magic;
    memcpy(&magic, fp + kMagicOffset, 2);
    return magic == 0;
}

void on_fpe(int sig, siginfo_t *si, void *context)
{
    auto *u = static_cast<ucontext_t *>(context);
    armed a = t_armed;
    if (!a.handler) {
        if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, si, context);
            return;
        }
        char line[96];
        int n = snprintf(line, sizeof line, "platform/cpu: arithmetic fault at %08lx\n",
                         static_cast<unsigned long>(u->uc_mcontext.gregs[REG_EIP]));
        ssize_t rc = write(2, line, size_t(n));
        (void)rc;
        sigaction(SIGFPE, &g_previous, nullptr);
        return;  // the default action, as the instruction faults again
    }
    vyr::cpu_user_regs regs{};
    regs.eip = static_cast<uint32_t>(u->uc_mcontext.gregs[REG_EIP]);
    a.handler(a.arg, &regs);
    u->uc_mcontext.gregs[REG_EIP] = static_cast<greg_t>(regs.eip);
    // The exception is taken: its flags would raise it again at once.
    auto *fp = reinterpret_cast<uint8_t *>(u->uc_mcontext.fpregs);
    if (fp) {
        fp[4] &= 0x00;          // legacy status word, low byte
        fp[5] &= 0x7F;          // and B
        if (has_fxsave(fp)) {
            fp[kFxOffset + 2] = 0;
            fp[kFxOffset + 3] &= 0x7F;
        }
    }
}

void install()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fpe;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGFPE, &sa, &g_previous);
}

struct alignas(16) fx_area {
    uint8_t bytes[512];
};

}  // namespace

void guest_fpu_enter(void *fpstate)
{
    std::call_once(g_once, install);
    auto *fp = static_cast<uint8_t *>(fpstate);
    if (!fp)
        return;
    if (has_fxsave(fp)) {
        fx_area a;
        memcpy(a.bytes, fp + kFxOffset, sizeof a.bytes);
        asm volatile("fxrstor %0" : : "m"(a));
    } else {
        asm volatile("frstor %0" : : "m"(*reinterpret_cast<uint8_t(*)[108]>(fp)));
    }
}

void guest_fpu_leave(void *fpstate)
{
    auto *fp = static_cast<uint8_t *>(fpstate);
    if (!fp)
        return;
    if (has_fxsave(fp)) {
        fx_area a;
        asm volatile("fxsave %0" : "=m"(a));
        // Keep the software bytes the kernel wrote there.
        memcpy(fp + kFxOffset, a.bytes, 464);
        uint32_t magic1;
        memcpy(&magic1, fp + kFxOffset + 464, 4);
        if (magic1 == kXstateMagic1) {
            uint64_t bv;
            memcpy(&bv, fp + kFxOffset + 512, 8);
            bv |= 3;  // x87 and SSE come from this image
            memcpy(fp + kFxOffset + 512, &bv, 8);
        }
    }
    // The kernel takes the environment and registers from the FNSAVE image.
    asm volatile("fnsave %0" : "=m"(*reinterpret_cast<uint8_t(*)[108]>(fp)));
}

void guest_fpu_arm(void (*handler)(void *, vyr::cpu_user_regs *), void *arg)
{
    t_armed = {handler, arg};
}

void guest_fpu_disarm()
{
    t_armed = {nullptr, nullptr};
}

}  // namespace platform::cpu
