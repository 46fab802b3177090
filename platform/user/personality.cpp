/*
 * Sets the 3 GB address limit and runs the same executable again, since addresses already handed
 * out stay where they are.
 */
#include "platform/user/personality.h"

#include <sys/personality.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

void reexec_below_3gb(char **argv)
{
    // The argument 0xffffffff only reads the current value and changes nothing.
    int current = personality(0xffffffff);
    if (current == -1 || (current & ADDR_LIMIT_3GB))
        return;
    if (personality(current | ADDR_LIMIT_3GB) == -1)
        return;
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
}

}  // namespace platform
