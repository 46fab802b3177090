#include "platform/user/process_start.h"

#include <errno.h>
#include <string.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

[[noreturn]] void refuse(const char *what)
{
    std::fprintf(stderr, "zalt: %s; the hypervisor cannot start\n", what);
    std::exit(1);
}

// A refused personality call may not say so, so only a second look tells
// whether it took; -1 is no personality at all.
bool below_3gb()
{
    int current = personality(0xffffffff);
    return current != -1 && (current & ADDR_LIMIT_3GB);
}

}  // namespace

void start_process(char **argv)
{
    if (below_3gb())
        return;
    // Without it, stacks and records would lie above the core's copy limit
    // and every request would fail later, far from its cause.
    personality(personality(0xffffffff) | ADDR_LIMIT_3GB);
    if (!below_3gb())
        refuse("the host refuses the 3 GB address-space personality");
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "zalt: execv /proc/self/exe: %s; the hypervisor cannot start\n",
                 strerror(errno));
    std::exit(1);
}

}  // namespace platform
