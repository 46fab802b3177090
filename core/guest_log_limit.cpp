// The limit on messages a guest can cause: a guest that repeats a bad
// access at its own pace must not flood the host's debug output. Each
// message has its own window, so one flood hides no other message.
#include "core/bug.h"
#include "core/spinlock.h"
#include "core/time.h"

namespace vyr {

namespace {

constexpr s_time_t LOG_INTERVAL = SECONDS(5);
constexpr unsigned int LOG_BURST = 10;

DEFINE_SPINLOCK(log_lock);

}  // namespace

bool guest_log_allowed(guest_log_window *w)
{
    s_time_t now = NOW();
    unsigned int suppressed = 0;
    spin_lock(&log_lock);
    if (w->messages == 0 || now - w->start >= LOG_INTERVAL) {
        w->start = now;
        w->messages = 0;
        suppressed = w->missed;
        w->missed = 0;
    }
    bool allowed = w->messages < LOG_BURST;
    if (allowed)
        w->messages++;
    else
        w->missed++;
    spin_unlock(&log_lock);
    if (suppressed != 0)
        printk("<G>%u messages like the next suppressed\n", suppressed);
    return allowed;
}

}  // namespace vyr
