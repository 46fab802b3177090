/*
 * Poses a block of anonymous host memory as machine frames and runs raw instruction bytes natively
 * with chosen registers. The constructor publishes the frame table to the processor layer and the
 * destructor withdraws it. Tests call enter() before run() and leave() afterwards. The code page
 * and exception table are shared by all calls to run(), so calls must not overlap.
 */
#include "platform/cpu/cpu_test_support.h"

#include <string.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/processor.h"

namespace cpu_test {

machine::machine()
{
    void *p = mmap(nullptr, kPages * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    block_ = static_cast<uint8_t *>(p);
    // Entry 0 stays null, so frame 0 has no mapping.
    for (unsigned i = 1; i < kPages; i++)
        table_[i] = block_ + i * 4096;
    info.zi_max_page = kPages;
    info.zi_vmaptable = table_;
    platform::cpu::set_machine_memory(&info);
}

machine::~machine()
{
    platform::cpu::set_machine_memory(nullptr);
    munmap(block_, kPages * 4096);
}

uint64_t machine::vmcs_page(unsigned mfn)
{
    memset(page(mfn), 0, 4096);
    *static_cast<uint32_t *>(page(mfn)) = platform::cpu::kVmcsRevisionId;
    return uint64_t(mfn) << 12;
}

void run(const std::vector<uint8_t> &bytes, cpu_test_regs *r)
{
    static uint8_t *code = static_cast<uint8_t *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0));
    size_t n = bytes.size();
    memcpy(code, bytes.data(), n);
    code[n] = 0xC3;  // ret
    uint8_t *fixup = code + n + 1;
    fixup[0] = 0xB8;  // mov $kFaultMarker, %eax; ret
    memcpy(fixup + 1, &kFaultMarker, 4);
    fixup[5] = 0xC3;
    static uint32_t table[2];
    // The lookup matches exact addresses, so only a fault at the first byte of the code reaches
    // the fix-up.
    table[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code));
    table[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fixup));
    // Registering the same start address again replaces the earlier copy, so repeated runs use one
    // slot.
    ASSERT_EQ(platform::cpu::register_exception_table(table, table + 2), 0);
    cpu_test_run(r, code);
}

void enter()
{
    ASSERT_EQ(platform::cpu::processor_start(), 0);
    ASSERT_EQ(platform::cpu::host_cpu_bind(kCpu), 0);
    platform::cpu::reset_cpu_state(kCpu);
}

void leave()
{
    platform::cpu::reset_cpu_state(kCpu);
    platform::cpu::host_cpu_unbind();
}

}  // namespace cpu_test
