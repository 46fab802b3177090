#include "platform/cpu/host_requirements.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace platform::cpu {
namespace {

int refuse(const char *what)
{
    fprintf(stderr, "zalt: %s; the hypervisor cannot start\n", what);
    return -ENODEV;
}

// Whether the mapping that holds the calling thread's stack is executable,
// from the process's own memory map; a map that cannot be read tells
// nothing, and nothing is refused on a guess.
bool stack_executable()
{
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps)
        return true;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&maps);
    bool executable = true;
    char line[512];
    while (fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        char perms[5];
        if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3 && here >= start && here < end) {
            executable = perms[2] == 'x';
            break;
        }
    }
    fclose(maps);
    return executable;
}

}  // namespace

int check_host_requirements()
{
    return stack_executable() ? 0 : refuse("the host does not let this process run code on its stack");
}

}  // namespace platform::cpu
