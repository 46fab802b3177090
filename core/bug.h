// Stop, assertion and warning conventions of the core.
#pragma once

#include "core/console.h"

namespace vyr {

struct domain;

// A condition the core does not support: print where, then stop the call in
// progress with an invalid-opcode trap that the host's exception handling
// takes over.
[[noreturn]] inline void bug_stop(const char *func, const char *file, int line)
{
    printk("BUG %s %s:%d\n", func, file, line);
    for (;;)
        asm volatile("ud2");
}

// Crashes only the domain; the record's life cycle lives with the domains.
void __domain_crash(domain *d);

}  // namespace vyr

#define BUG() ::vyr::bug_stop(__func__, __FILE__, __LINE__)

#define BUG_ON(cond)                       \
    do {                                   \
        if (__builtin_expect(!!(cond), 0)) \
            BUG();                         \
    } while (0)

#define ASSERT(p)                                                              \
    do {                                                                       \
        if (__builtin_expect(!(p), 0)) {                                       \
            ::vyr::printk("Assertion '%s' failed, line %d, file %s\n", #p,     \
                          __LINE__, __FILE__);                                 \
            BUG();                                                             \
        }                                                                      \
    } while (0)

// A warning is a start-up diagnostic; execution continues.
#define WARN() ::vyr::zalt_printk("WARN %s %s:%d\n", __func__, __FILE__, __LINE__)

#define WARN_ON(cond)                      \
    do {                                   \
        if (__builtin_expect(!!(cond), 0)) \
            WARN();                        \
    } while (0)

#define domain_crash(d)                                                        \
    do {                                                                       \
        ::vyr::printk("domain_crash called from %s:%d\n", __FILE__, __LINE__); \
        ::vyr::__domain_crash(d);                                              \
    } while (0)

// Messages about a guest: the tag "<G>", a level "<0>" (errors) to "<3>"
// (debug), then the source position and the domain concerned.
#define GLOG_ERR "<0>"
#define GLOG_WARNING "<1>"
#define GLOG_INFO "<2>"
#define GLOG_DEBUG "<3>"
// A guest can cause them at will: each message at most ten times in five
// seconds (the count of those left out is printed when its next window
// opens).
namespace vyr {
struct guest_log_window {
    s64 start;
    unsigned int messages, missed;
};
bool guest_log_allowed(guest_log_window *w);
}  // namespace vyr
#define guest_printk(lvl, domid, fmt, ...)                                         \
    do {                                                                           \
        static ::vyr::guest_log_window guest_log_window_;                          \
        if (::vyr::guest_log_allowed(&guest_log_window_))                          \
            ::vyr::printk("<G>" lvl "%s:%d:d%d " fmt, __FILE__, __LINE__,          \
                          static_cast<int>(domid), ##__VA_ARGS__);                 \
    } while (0)
