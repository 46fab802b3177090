// Stands in for the monitor's terminal while the block layer is tested
// without it.
#include "dm/block/test_monitor.h"

#include <stdarg.h>
#include <stdio.h>

#include "dm/block/runtime_services.h"
#include "dm/timers.h"

std::string term_output;

void test_event_loop_init()
{
    if (!rt_clock) {
        init_get_clock();
        init_timers();
    }
}

void term_printf(const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    term_output += buf;
}
