/*
 * Keeps one countdown per fault kind: arming stores n, each query takes one off, and the query
 * that moves it from 1 to 0 reports the fault.
 */
#include "platform/kernel/memory_fault_injection.h"

#include <atomic>

namespace platform::kernel {

namespace {

std::atomic<unsigned> faults[4];

}  // namespace

void inject_memory_fault(memory_fault kind, unsigned nth)
{
    faults[unsigned(kind)].store(nth);
}

bool memory_fault_due(memory_fault kind)
{
    std::atomic<unsigned> &f = faults[unsigned(kind)];
    unsigned n = f.load();
    while (n != 0) {
        if (f.compare_exchange_weak(n, n - 1))
            return n == 1;
    }
    return false;
}

}  // namespace platform::kernel
