/*
 * Thin wrappers over the raw futex system call with which threads of one process sleep on a 32-bit
 * word and wake each other.
 */
#include "platform/kernel/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace platform::kernel {

// The plain futex call of a 32-bit process takes a 32-bit time.
static_assert(sizeof(timespec) == 8);

void futex_wait(std::atomic<uint32_t> *word, uint32_t value, int64_t max_ns)
{
    timespec limit{};
    timespec *timeout = nullptr;
    if (max_ns >= 0) {
        // For example, 1500000000 ns becomes 1 s and 500000000 ns. A limit of zero is passed as a
        // zero timeout, not as none.
        limit.tv_sec = time_t(max_ns / 1000000000);
        limit.tv_nsec = long(max_ns % 1000000000);
        timeout = &limit;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, value, timeout,
            nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace platform::kernel
