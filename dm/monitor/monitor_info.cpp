// The "info" subcommands of the monitor.
#include <string.h>

#include "dm/audio_capture.h"
#include "dm/block/block.h"
#include "dm/cpu_record.h"
#include "dm/hw/pc/pci.h"
#include "dm/input.h"
#include "dm/ioreq_service.h"
#include "dm/monitor/monitor.h"
#include "dm/monitor/monitor_registers.h"
#include "dm/net.h"
#include "dm/pcmcia.h"
#include "dm/monitor/readline.h"
#include "dm/savevm.h"
#include "dm/settings.h"
#include "dm/usb_ports.h"

// Start-up sets the name (-name); a monitor without start-up has none.
__attribute__((weak)) const char *gorf_name;

// Runs the subcommand whose name matches exactly. A missing or unknown one ends in the list of
// subcommands instead.
void do_info(const char *item)
{
    if (item) {
        for (const term_cmd_t *cmd = info_cmds; cmd->name; cmd++) {
            if (!strcmp(item, cmd->name)) {
                // Restores the type that H dropped. The call passes no arguments, so a handler in
                // info_cmds must take none.
                reinterpret_cast<void (*)(void)>(cmd->handler)();
                return;
            }
        }
    }
    do_help("info");
}

static void do_info_version(void)
{
    term_printf("%s\n", GORF_VERSION);
}

static void do_info_name(void)
{
    // The name is null unless something set it, and then nothing is printed.
    if (gorf_name)
        term_printf("%s\n", gorf_name);
}

static void do_info_registers(void)
{
    monitor_print_registers();
}

static void do_info_cpus(void)
{
    // Called for its effect: it settles mon_cpu, so that the list can mark the current CPU even if
    // no command has used one yet.
    mon_get_cpu();
    for (CPUState *env = first_cpu; env; env = env->next_cpu) {
        term_printf("%c CPU #%d:", env == mon_cpu ? '*' : ' ', env->cpu_index);
        term_printf("\n");
    }
}

static void do_info_history(void)
{
    // The loop has no bound of its own. It ends when readline_get_history returns null for an
    // index.
    for (unsigned i = 0;; i++) {
        const char *str = readline_get_history(i);
        if (!str)
            break;
        term_printf("%d: '%s'\n", int(i), str);
    }
}

// Prints nothing, but having a handler keeps the subcommand known to do_info.
static void do_info_jit(void) {}

static void do_info_kgorf(void)
{
    term_printf("kgorf support: not compiled\n");
}

static void do_info_profile(void)
{
    term_printf("Internal profiler not compiled\n");
}

static void do_info_capture(void)
{
    // Counts from the head just as do_stop_capture does, so the number shown is the one to give to
    // "stopcapture". It holds only until a capture is added or stopped.
    int i = 0;
    for (CaptureState *s = capture_head; s; s = s->next, i++) {
        term_printf("[%d]: ", i);
        s->ops.info(s->opaque);
    }
}

// Stores every handler in the same untyped field; do_info casts it back before the call.
#define H(f) reinterpret_cast<void *>(f)

// The argument strings are all empty, because do_info calls the handlers directly and parses
// nothing for them. A new row needs a function without parameters. The closing row of nulls ends
// the search in do_info and the listing in help_cmd1.
const term_cmd_t info_cmds[] = {
    {"version", "", H(do_info_version), "", "show the version of gorf"},
    {"network", "", H(do_info_network), "", "show the network state"},
    {"block", "", H(bdrv_info), "", "show the block devices"},
    {"blockstats", "", H(bdrv_info_stats), "", "show block device statistics"},
    {"registers", "", H(do_info_registers), "", "show the cpu registers"},
    {"cpus", "", H(do_info_cpus), "", "show infos for each CPU"},
    {"history", "", H(do_info_history), "", "show the command line history"},
    {"irq", "", H(irq_info), "", "show the interrupts statistics (if available)"},
    {"pic", "", H(pic_info), "", "show i8259 (PIC) state"},
    {"pci", "", H(pci_info), "", "show PCI info"},
    {"jit", "", H(do_info_jit), "", "show dynamic compiler info"},
    {"kgorf", "", H(do_info_kgorf), "", "show kgorf information"},
    {"usb", "", H(usb_info), "", "show guest USB devices"},
    {"usbhost", "", H(usb_host_info), "", "show host USB devices"},
    {"profile", "", H(do_info_profile), "", "show profiling information"},
    {"capture", "", H(do_info_capture), "", "show capture information"},
    {"snapshots", "", H(do_info_snapshots), "", "show the currently saved VM snapshots"},
    {"pcmcia", "", H(pcmcia_info), "", "show guest PCMCIA status"},
    {"mice", "", H(do_info_mice), "", "show which guest mouse is receiving events"},
    {"name", "", H(do_info_name), "", "show the current VM name"},
    {"ioreq", "", H(sp_info), "", "show ioreq statistics"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// 21 subcommands and the closing row, to be changed together with the table.
static_assert(sizeof(info_cmds) / sizeof(info_cmds[0]) == 21 + 1);
