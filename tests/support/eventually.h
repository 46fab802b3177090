// Waiting in tests for what another thread does: the condition is polled
// every millisecond until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <class Pred>
bool eventually(Pred pred, int ms = 3000)
{
    for (int i = 0; i < ms; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace test_support
