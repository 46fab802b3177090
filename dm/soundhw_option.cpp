// The option -soundhw: enables rows of the board's sound-card table from a
// comma-separated list of name prefixes, "all", or lists them for "?".
#include "dm/soundhw_option.h"

#include "dm/hw/pc/pc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

[[noreturn]] void list_cards(int status)
{
    printf("Valid sound card names (comma separated):\n");
    for (struct soundhw *c = soundhw; c->name; ++c)
        printf("%-11s %s\n", c->name, c->descr);
    printf("\n-soundhw all will enable all of the above\n");
    exit(status);
}

// Enables the first row whose name begins with the item; false for none.
bool enable_item(const char *item, size_t len)
{
    for (struct soundhw *c = soundhw; c->name; ++c) {
        if (!strncmp(c->name, item, len)) {
            c->enabled = 1;
            return true;
        }
    }
    return false;
}

}  // namespace

void select_soundhw(const char *optarg)
{
    if (*optarg == '?')
        list_cards(0);
    if (!strcmp(optarg, "all")) {
        for (struct soundhw *c = soundhw; c->name; ++c)
            c->enabled = 1;
        return;
    }
    bool bad = false;
    for (const char *p = optarg; *p;) {
        const char *e = strchr(p, ',');
        size_t len = e ? size_t(e - p) : strlen(p);
        if (!enable_item(p, len)) {
            if (len > 80)
                fprintf(stderr, "Unknown sound card name (too big to show)\n");
            else
                fprintf(stderr, "Unknown sound card name `%.*s'\n", int(len), p);
            bad = true;
        }
        p += len + (e ? 1 : 0);
    }
    if (bad)
        list_cards(1);
}
