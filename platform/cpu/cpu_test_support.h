// Test fixture of the processor layer: a thread bound to a virtual CPU with
// the layer started, fake machine memory behind a vmap table, and a runner
// that executes instruction bytes with chosen registers.
#pragma once

#include <stdint.h>

#include <vector>

#include "include/shared/zalt_info.h"

extern "C" {
struct cpu_test_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, eflags;
};
void cpu_test_run(cpu_test_regs *r, const void *code);
int cpu_test_vm_roundtrip(int launch, uint32_t guest_eax, uint32_t *exit_eax);
}

namespace cpu_test {

constexpr uint32_t kCpu = 1;           // the test thread's virtual CPU
constexpr unsigned kPages = 64;        // machine frames 1..63 are backed
constexpr uint32_t kFaultMarker = 0xFA57FA57;

// Machine memory: frame n (n >= 1) is host page n of a block.
class machine {
public:
    machine();
    ~machine();
    void *page(unsigned mfn) { return block_ + mfn * 4096; }
    // A region stamped with the model's revision identifier.
    uint64_t vmcs_page(unsigned mfn);
    zalt_info_t info{};

private:
    uint8_t *block_;
    void *table_[kPages] = {};
};

// Executes `bytes` (then ret) on the calling thread. A fault with no
// emulation resumes at a fix-up that loads kFaultMarker into EAX.
void run(const std::vector<uint8_t> &bytes, cpu_test_regs *r);

// Binds the thread to kCpu, starts the layer and resets the CPU's state.
void enter();
void leave();

}  // namespace cpu_test
