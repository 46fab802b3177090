#include "dm/console_exit.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

namespace {

constexpr int kConsoleExitStatus = int(0xC000013A);

// Held by an event's thread while it ends the process itself, so that the
// main thread cannot go on into the machine's build meanwhile.
std::mutex hand_over_lock;
bool by_main_loop;   // under hand_over_lock
std::atomic<bool> requested{false};

}  // namespace

BOOL gorf_ctrl_handler(DWORD)
{
    hand_over_lock.lock();
    if (!by_main_loop)
        exit(kConsoleExitStatus);
    requested = true;
    hand_over_lock.unlock();
    return TRUE;
}

void console_exit_by_main_loop(void)
{
    std::lock_guard<std::mutex> g(hand_over_lock);
    by_main_loop = true;
}

void console_exit_take(void)
{
    if (requested)
        exit(kConsoleExitStatus);
}
