/*
 * Turns the command line into an options value with one getopt_long scan, and cuts the program's
 * name out of its path.
 */
#include "control/zaltctl_options.h"

#include <getopt.h>
#include <string.h>

namespace zaltctl {

options parse_options(int argc, char **argv)
{
    // Each long form returns its short letter, so one switch serves both; a new option needs an
    // entry here, in the short string and in the switch.
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"load", required_argument, nullptr, 'l'},
        {"init", no_argument, nullptr, 'i'},
        {"shutdown", no_argument, nullptr, 's'},
        {"unload", no_argument, nullptr, 'u'},
        {"version", no_argument, nullptr, 'v'},
        {"keys", required_argument, nullptr, 'k'},
        {"load-driver", no_argument, nullptr, 'L'},
        {"reload-driver", no_argument, nullptr, 'R'},
        {"unload-driver", no_argument, nullptr, 'U'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    optind = 0;  // a fresh scan, also when called more than once
    int c;
    while ((c = getopt_long(argc, argv, "hl:isuvk:LRU", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            o.help = true;
            // Options read before -h stay set; those after it are not scanned.
            return o;
        case 'l':
            // Points into argv without copying, so argv's strings must outlive the result.
            o.load_file = optarg;
            break;
        case 'i':
            o.init = true;
            break;
        case 's':
            o.shutdown = true;
            break;
        case 'u':
            o.unload = true;
            break;
        case 'v':
            o.version = true;
            break;
        case 'k':
            o.keys = optarg;
            break;
        case 'L':
            o.load_driver = true;
            break;
        case 'R':
            o.reload_driver = true;
            break;
        case 'U':
            o.unload_driver = true;
            break;
        default:
            // A -l or -k without its argument also ends here and leaves its field unchanged.
            break;  // reported by getopt
        }
    }
    return o;
}

const char *program_name(const char *path)
{
    if (const char *slash = strrchr(path, '/'))
        return slash + 1;
    // Reached only when the path has no '/'.
    if (const char *backslash = strrchr(path, '\\'))
        return backslash + 1;
    return path;
}

}  // namespace zaltctl
