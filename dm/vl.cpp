#include "platform/user/personality.h"

#include <cstdio>

int main(int argc, char **argv)
{
    platform::reexec_below_3gb(argv);
    (void)argc;
    std::fprintf(stderr, "usage: %s [options] [disk_image]\n", argv[0]);
    return 1;
}
