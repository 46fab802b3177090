// The host's futex: sleep while a word holds a value, wake its sleepers.
#pragma once

#include <stdint.h>

#include <atomic>

namespace platform::kernel {

// Sleeps while *word == value, at most `max_ns` (negative: no limit). It may
// also return early (a wake, a signal, a changed word): callers look again.
void futex_wait(std::atomic<uint32_t> *word, uint32_t value, int64_t max_ns = -1);
void futex_wake_all(std::atomic<uint32_t> *word);

}  // namespace platform::kernel
