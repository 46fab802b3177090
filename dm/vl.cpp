// gorf-dm's start-up: the command line against the option table, the
// host-side objects the machine needs, the machine's init (which brings the
// hypervisor up and builds the guest and its board), then the main loop.
#include "control/zaltctllib.h"
#include "dm/audio/audio.h"
#include "dm/monitor/monitor.h"
#include "dm/cpu_record.h"
#include "dm/block/block.h"
#include "dm/channel/char_channel.h"
#include "dm/console_exit.h"
#include "dm/cutils.h"
#include "dm/display_state.h"
#include "dm/neighbour_services.h"
#include "dm/net/net_client.h"
#include "dm/drive_setup.h"
#include "dm/drive_table.h"
#include "dm/event_loop.h"
#include "dm/host_socket.h"
#include "dm/guest_memory.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/pc/pci_emulation.h"
#include "dm/input.h"
#include "dm/ioreq_service.h"
#include "dm/machine.h"
#include "dm/osdep.h"
#include "dm/privsep.h"
#include "dm/run_state.h"
#include "dm/runner.h"
#include "dm/savevm.h"
#include "dm/settings.h"
#include "dm/timers.h"
#include "dm/ui/console.h"
#include "dm/ui/sdl.h"
#include "dm/soundhw_option.h"
#include "dm/ui/vnc.h"
#include "dm/usage.h"
#include "dm/usb_ports.h"
#include "dm/vyrstore.h"
#include "dm/zalt_win.h"
#include "platform/user/console_control.h"
#include "platform/user/process_start.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <string>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// -domain-name replaces this text, and start_vnc_display hands it to the VNC server.
char domain_name[128] = "Morvak2-Vyr";
const char *gorf_name;

namespace {

constexpr int max_net_clients = 32;
constexpr int max_option_roms = 16;

// One option: its name without the dash, HAS_ARG if the next word belongs to it, and the number
// run_option switches on. Names may share a number, as d and domid do with 57.
struct GORFOption {
    const char *name;
    int flags;
    int index;
};
constexpr int HAS_ARG = 1;

// The option table; the index selects the action.
const GORFOption gorf_options[] = {
    {"h", 0, 0},           {"help", 0, 0},         {"M", HAS_ARG, 1},
    {"cpu", HAS_ARG, 2},   {"fda", HAS_ARG, 3},    {"fdb", HAS_ARG, 4},
    {"hda", HAS_ARG, 5},   {"hdb", HAS_ARG, 6},    {"hdc", HAS_ARG, 7},
    {"hdd", HAS_ARG, 8},   {"drive", HAS_ARG, 9},  {"cdrom", HAS_ARG, 10},
    {"mtdblock", HAS_ARG, 11}, {"sd", HAS_ARG, 12}, {"pflash", HAS_ARG, 13},
    {"boot", HAS_ARG, 14}, {"snapshot", 0, 15},    {"no-fd-bootchk", 0, 16},
    {"m", HAS_ARG, 17},    {"nographic", 0, 18},   {"portrait", 0, 19},
    {"k", HAS_ARG, 37},    {"audio-help", 0, 20},  {"soundhw", HAS_ARG, 21},
    {"net", HAS_ARG, 22},  {"kernel", HAS_ARG, 27}, {"append", HAS_ARG, 28},
    {"initrd", HAS_ARG, 29}, {"S", 0, 30},         {"s", 0, 31},
    {"p", HAS_ARG, 32},    {"d", HAS_ARG, 57},     {"domid", HAS_ARG, 57},
    {"hdachs", HAS_ARG, 34}, {"L", HAS_ARG, 35},   {"bios", HAS_ARG, 36},
    {"localtime", 0, 38},  {"std-vga", 0, 42},     {"cirrusvga", 0, 39},
    {"vmwarevga", 0, 40},  {"videoram", HAS_ARG, 43}, {"echr", HAS_ARG, 44},
    {"monitor", HAS_ARG, 45}, {"domain-name", HAS_ARG, 46}, {"serial", HAS_ARG, 47},
    {"parallel", HAS_ARG, 48}, {"loadvm", HAS_ARG, 49}, {"full-screen", 0, 50},
    {"no-frame", 0, 51},   {"alt-grab", 0, 52},    {"no-quit", 0, 53},
    {"nograb", 0, 54},     {"sdl", 0, 55},         {"geometry", HAS_ARG, 56},
    {"vcpus", HAS_ARG, 61}, {"acpi", 0, 62},       {"direct_pci", HAS_ARG, 59},
    {"pciemulation", HAS_ARG, 60}, {"pidfile", HAS_ARG, 63}, {"win2k-hack", 0, 66},
    {"usbdevice", HAS_ARG, 68}, {"smp", HAS_ARG, 69}, {"vnc", HAS_ARG, 70},
    {"vncunused", 0, 71},  {"vnclisten", HAS_ARG, 72}, {"usb", 0, 67},
    {"no-acpi", 0, 73},    {"no-reboot", 0, 75},   {"no-shutdown", 0, 76},
    {"show-cursor", 0, 77}, {"daemonize", 0, 78},  {"option-rom", HAS_ARG, 79},
    {"name", HAS_ARG, 81}, {"clock", HAS_ARG, 84}, {"startdate", HAS_ARG, 85},
    {"dumpdir", HAS_ARG, 86}, {"dumpquota", HAS_ARG, 87}, {nullptr, 0, 0},
};
// The count includes the closing null entry, which stops the search in parse_command_line; adding
// an option must raise it by one.
static_assert(sizeof gorf_options / sizeof gorf_options[0] == 78);

// Settings of start-up itself.
const char *boot_devices = "";
char boot_devices_buffer[33];
int autostart = 1;
int nographic;
int sdl_enabled;
const char *vnc_display;
int vncunused;
// Any address until -vnclisten changes it; vnc_listen_address narrows a copy of it to loopback
// when no password is set.
sockaddr_in vnclisten_addr = {AF_INET, 0, {INADDR_ANY}, {}};
// Whether -vnclisten named a host; without one and without a password the
// server stays on the loopback address.
int vnclisten_host_named;
int full_screen;
int no_frame;
int daemonize;
const char *pid_file;
const char *cpu_model;
const char *kernel_filename;
const char *kernel_cmdline = "";
const char *initrd_filename;
const char *direct_pci;
const char *bios_dir = ".";
const char *bios_name;
// These point into argv, which lasts as long as the process, so the strings need no copy.
const char *net_clients[max_net_clients];
int nb_net_clients;
int nb_option_roms;
constexpr int MAX_PCI_EMULATION = 32;
constexpr int PCI_EMULATION_TEXT_SIZE = 256;
char pci_emulation_config_text[MAX_PCI_EMULATION][PCI_EMULATION_TEXT_SIZE];
int nb_pci_emulation;
// Channels of the monitor and the ports, as device strings.
const char default_monitor[] = "vc:800x600";
// The defaults are named arrays because text_console_default compares addresses, not text.
const char default_serial[] = "vc:80Cx24C";
const char default_parallel[] = "vc:640x480";
const char *monitor_device = default_monitor;
// Only slot 0 has a default, and nb_serial_devices does not count it, so the first -serial
// replaces it and a second one takes slot 1.
const char *serial_devices[MAX_SERIAL_PORTS] = {default_serial};
const char *parallel_devices[MAX_PARALLEL_PORTS] = {default_parallel};
int nb_serial_devices;
int nb_parallel_devices;
const char *loadvm;
GORFMachine *machine;
#define MAX_USB_CMDLINE 8
const char *usb_devices[MAX_USB_CMDLINE];
int nb_usb_devices;

// An option whose subsystem this build lacks is refused rather than
// silently dropped: a guest started without what was asked for would look
// like one that has it.
[[noreturn]] void not_built(const char *option, const char *subsystem)
{
    fprintf(stderr, "gorf: option -%s is not available: this build has no %s yet\n", option,
            subsystem);
    exit(1);
}

// -geometry WxH: the window's size, both positive decimals.
void set_display_geometry(const char *arg)
{
    char *end;
    long w = strtol(arg, &end, 10);
    long h = 0;
    // Demanding a digit after the x keeps out blanks and signs, which strtol would accept. Without
    // a second part h stays 0, so "1024" alone fails the check below, while "1024x768" gives 1024
    // and 768.
    if (end != arg && *end == 'x' && isdigit((unsigned char)end[1])) {
        const char *p = end + 1;
        h = strtol(p, &end, 10);
    }
    // The width needs a leading digit for the same reason, and *end catches text after the height,
    // as in "800x600z".
    if (!isdigit((unsigned char)*arg) || w <= 0 || h <= 0 || *end || w > 0xffff || h > 0xffff) {
        fprintf(stderr, "gorf: invalid display geometry\n");
        exit(1);
    }
    display_width = int(w);
    display_height = int(h);
}

// -vnclisten host:display, or a bare host on display 0.
void set_vnc_listen_address(const char *arg)
{
    if (parse_host_port(&vnclisten_addr, arg) < 0) {
        // Text that does not parse as it stands gets one more try with ":0" appended, which turns
        // a bare host into display 0.
        std::string bare = std::string(arg) + ":0";
        if (parse_host_port(&vnclisten_addr, bare.c_str()) < 0) {
            fprintf(stderr, "gorf: invalid VNC listen address\n");
            exit(1);
        }
    }
    // An argument such as ":1" chooses a display but no host, so the loopback rule of
    // vnc_listen_address still applies to it.
    vnclisten_host_named = arg[0] != ':' && arg[0] != '\0';
    // -vnclisten alone is enough to bring the server up, as SDL_main tests vnc_display only for
    // being non-null.
    vnc_display = "1";
}

// Without a password any peer that reaches the server drives the guest, so
// unless the user named an address it listens on the loopback address only.
sockaddr_in vnc_listen_address(void)
{
    // Working on a copy keeps vnclisten_addr as the user gave it, and the port is left alone.
    // vncpasswd must have been read by now, which SDL_main does before it opens a display.
    sockaddr_in address = vnclisten_addr;
    if (!vncpasswd[0] && !vnclisten_host_named) {
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fprintf(stderr, "VNC server: no password is set, so it listens on 127.0.0.1 only "
                        "(-vnclisten names another address)\n");
    }
    return address;
}

// The VNC server, beside the window or alone.
void start_vnc_display(DisplayState *ds)
{
    ds->kbd_put_keycode = kbd_put_keycode;
    ds->kbd_put_keysym = kbd_put_keysym;
    // With -sdl as well, the window is set up first and the server then shares its DisplayState;
    // without it the window's hooks are null.
    if (sdl_enabled) {
        sdl_display_init(ds, full_screen, no_frame, 0);
    } else {
        ds->data = nullptr;
        ds->dpy_update_sdl = nullptr;
        ds->dpy_resize_sdl = nullptr;
        ds->dpy_refresh_sdl = nullptr;
    }
    sockaddr_in address = vnc_listen_address();
    // The port published in vyrstore is the one vnc_display_init returns, not the one asked for on
    // the command line.
    vyrstore_write_vncport(vnc_display_init(ds, &address, vncunused, domain_name, nullptr));
    ds->mouse_opaque = nullptr;
    ds->mouse_is_absolute = kbd_mouse_is_absolute;
    ds->mouse_event = kbd_mouse_event;
    ds->hw_refresh = set_color_table;
}

void set_progname(const char *argv0)
{
    const char *name = strrchr(argv0, '/');
    if (!name)
        name = strrchr(argv0, '\\');
    zalt_set_progname(name ? name : argv0);
}

// The process runs on the lowest processor it may use; the others are kept
// for the runner, which the driver takes off the main thread's processor.
void pin_to_lowest_processor()
{
    // If the mask cannot be read, or none of processors 0 to 31 is allowed, the affinity stays as
    // it was and runner_processors is not touched.
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0)
        return;
    for (int cpu = 0; cpu < 32; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            // The copy is taken before mask shrinks to one processor. With 2, 3 and 5 allowed,
            // this thread goes to 2 and runner_processors holds 3 and 5; with a single one allowed
            // it ends up empty.
            runner_processors = mask;
            CPU_CLR(cpu, &runner_processors);
            CPU_ZERO(&mask);
            CPU_SET(cpu, &mask);
            sched_setaffinity(0, sizeof mask, &mask);
            return;
        }
    }
}

// An unknown name lists the machines and ends the process, with status 0 if the argument starts
// with '?' and 1 otherwise. When this returns, machine is therefore not null.
void select_machine(const char *name)
{
    machine = find_machine(name);
    if (machine)
        return;
    printf("Supported machines are:\n");
    for (GORFMachine *m = first_machine; m; m = m->next)
        printf("%-10s %s%s\n", m->name, m->desc, m == first_machine ? " (default)" : "");
    exit(*name == '?' ? 0 : 1);
}

// Each letter from a to q may appear once. strchr searches only the rest of the string, so "cac"
// stops at its first c, while "cda" passes and is copied.
void set_boot_devices(const char *arg)
{
    for (const char *p = arg; *p; ++p) {
        if (*p < 'a' || *p > 'q') {
            fprintf(stderr, "Invalid boot device '%c'\n", *p);
            exit(1);
        }
        if (strchr(p + 1, *p)) {
            fprintf(stderr, "Boot device '%c' was given twice\n", *p);
            exit(1);
        }
    }
    // At most one of each letter, so the buffer holds any valid string.
    pstrcpy(boot_devices_buffer, sizeof boot_devices_buffer, arg);
    boot_devices = boot_devices_buffer;
}

// Being noreturn, it closes the default case in set_ram_size: a bad suffix never falls through to
// the limit check.
[[noreturn]] void invalid_ram_size(const char *arg)
{
    fprintf(stderr, "gorf: invalid ram size: %s\n", arg);
    exit(1);
}

// Reads decimal megabytes, or gigabytes with a G suffix, and stores bytes: "512" and "512M" both
// give 512 << 20 = 536870912.
void set_ram_size(const char *arg)
{
    char *end;
    // strtoull signals overflow through errno and does not reset it on success, so an old error
    // would make a good value fail.
    errno = 0;
    uint64_t value = strtoull(arg, &end, 10);
    // The digit test refuses a minus sign, which strtoull would accept and wrap to a huge value.
    // The cap of 2^32 keeps the shifts from overflowing: 2^32 << 30 is 2^62, which still fits in
    // 64 bits.
    if (*arg < '0' || *arg > '9' || errno || value > (uint64_t(1) << 32))
        invalid_ram_size(arg);
    switch (*end) {
    case '\0':
    case 'M':
    case 'm':
        value <<= 20;
        break;
    case 'G':
    case 'g':
        value <<= 30;
        break;
    default:
        invalid_ram_size(arg);
    }
    if (value > uint64_t(MAX_RAM_MEGS) << 20) {
        fprintf(stderr, "gorf: invalid ram size: %s (at most %d MB)\n", arg, MAX_RAM_MEGS);
        exit(1);
    }
    ram_size = value;
}

void set_start_date(const char *arg)
{
    if (!strcmp(arg, "now")) {
        rtc_date_offset = -1;
        return;
    }
    struct tm tm = {};
    char tail;
    // The closing %c makes leftover text count: a complete date and time gives 6 fields, and
    // anything after it makes 7, which is refused.
    int fields = sscanf(arg, "%d-%d-%dT%d:%d:%d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail);
    bool ok = fields == 6;
    if (!ok) {
        // The first scan may have filled some fields, so they are cleared before the date is tried
        // alone; the time is then midnight.
        tm = {};
        ok = sscanf(arg, "%d-%d-%d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tail) == 3;
    }
    // struct tm counts years from 1900 and months from 0, so 2006-06 becomes 106 and 5.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t when = ok ? mktimegm(&tm) : time_t(-1);
    if (when == time_t(-1)) {
        fprintf(stderr, "Invalid date format. Valid format are:\n"
                        "'now' or '2006-06-17T16:01:21' or '2006-06-17'\n");
        exit(1);
    }
    // The date is kept as its distance back from the present: a start date one hour ago gives
    // 3600, a future one a negative number.
    rtc_date_offset = int(time(nullptr) - when);
}

// -hdachs: the geometry of IDE disk 0, also for an -hda given before it.
int hda_index = -1;
// hdachs_cyls at 0 means that no geometry was given, as set_hdachs accepts nothing below 1.
int hdachs_cyls, hdachs_heads, hdachs_secs, hdachs_translation;

const char *translation_suffix()
{
    return hdachs_translation == 2 ? ",trans=lba" : hdachs_translation == 1 ? ",trans=none" : "";
}

// Replaces the whole option text of the disk's entry, so index and media are written again along
// with the geometry. After -hdachs 1024,16,63,lba it reads
// index=0,media=disk,cyls=1024,heads=16,secs=63,trans=lba.
void write_hda_option()
{
    snprintf(drives_opt[hda_index].opt, sizeof drives_opt[hda_index].opt,
             "index=%d,media=disk,cyls=%d,heads=%d,secs=%d%s", 0, hdachs_cyls, hdachs_heads,
             hdachs_secs, translation_suffix());
}

// Serves -hda and bare file names alike. hda_index remembers the entry so that a later -hdachs can
// rewrite it; a geometry given earlier is applied at once.
void add_hda(const char *file)
{
    hda_index = drive_add(file, "index=%d,media=disk", 0);
    if (hdachs_cyls)
        write_hda_option();
}

// Parses cylinders, heads and sectors, then an optional none, lba or auto. The globals change only
// after the whole argument has passed, so a partly read geometry is never stored. Base 0 also
// admits hexadecimal and octal numbers.
void set_hdachs(const char *arg)
{
    const char *p = arg;
    char *end;
    int cyls = int(strtol(p, &end, 0));
    bool ok = cyls >= 1 && cyls <= 16383 && *end == ',';
    // ok guards each further read: it holds only while end stands on a comma, so end + 1 cannot
    // pass the end of the string. "1024" alone stops here with heads at 0.
    int heads = ok ? int(strtol(end + 1, &end, 0)) : 0;
    ok = ok && heads >= 1 && heads <= 16 && *end == ',';
    int secs = ok ? int(strtol(end + 1, &end, 0)) : 0;
    ok = ok && secs >= 1 && secs <= 63;
    int translation = 0;
    if (ok && *end == ',') {
        const char *t = end + 1;
        if (!strcmp(t, "none"))
            translation = 1;
        else if (!strcmp(t, "lba"))
            translation = 2;
        else if (strcmp(t, "auto"))
            ok = false;
    } else if (ok && *end) {
        ok = false;
    }
    if (!ok) {
        fprintf(stderr, "gorf: invalid physical CHS format\n");
        exit(1);
    }
    hdachs_cyls = cyls;
    hdachs_heads = heads;
    hdachs_secs = secs;
    hdachs_translation = translation;
    if (hda_index != -1)
        write_hda_option();
}

// Options take effect in command-line order, so where two set the same variable the last one wins:
// -cirrusvga -std-vga ends with both adapter flags at 0. Drives, ports and displays are only
// recorded here; SDL_main opens them later.
void run_option(const GORFOption *option, const char *arg)
{
    const char *name = option->name;
    switch (option->index) {
    case 0:
        help();
        exit(0);
    case 1:
        select_machine(arg);
        break;
    case 2:
        cpu_model = arg;
        if (*arg == '?')
            exit(0);
        break;
    case 3:
    case 4:
        // -fda is number 3 and -fdb number 4, so the subtraction gives drive 0 or 1.
        drive_add(arg, "index=%d,if=floppy", option->index - 3);
        break;
    case 5:
        add_hda(arg);
        break;
    case 6 ... 8:
        // Numbers 6 to 8 become indexes 1 to 3. -hda is kept apart because its entry may have to
        // take the -hdachs geometry.
        drive_add(arg, "index=%d,media=disk", option->index - 5);
        break;
    case 9:
        // drive_add takes a format string, so the user's text goes through %s; a percent sign in
        // it would otherwise be read as a conversion.
        drive_add(nullptr, "%s", arg);
        break;
    case 10:
        // Index 2 is also the place of -hdc, since 7 - 5 = 2.
        drive_add(arg, "index=2,media=cdrom");
        break;
    case 11:
        drive_add(arg, "if=mtd");
        break;
    case 12:
        drive_add(arg, "index=0,if=sd");
        break;
    case 13:
        drive_add(arg, "if=pflash");
        break;
    case 15:
        drive_snapshot = 1;
        break;
    case 34:
        set_hdachs(arg);
        break;
    case 14:
        set_boot_devices(arg);
        break;
    case 16:
        fd_bootchk = 0;
        break;
    case 17:
        set_ram_size(arg);
        break;
    case 18:
        // The first serial port and the monitor both ask for stdio, which open_monitor later
        // merges into one shared channel. nb_serial_devices is not raised, so a first -serial
        // after this option still replaces the port's channel.
        serial_devices[0] = "stdio";
        parallel_devices[0] = "null";
        monitor_device = "stdio";
        nographic = 1;
        break;
    case 19:
        graphic_rotate = 1;
        break;
    case 37:
        keyboard_layout = arg;
        break;
    case 50:
        full_screen = 1;
        break;
    case 51:
        no_frame = 1;
        break;
    case 52:
        alt_grab = 1;
        break;
    case 53:
        no_quit = 1;
        break;
    case 54:
        grab_disabled = 1;
        break;
    case 55:
        sdl_enabled = 1;
        break;
    case 56:
        set_display_geometry(arg);
        break;
    case 77:
        cursor_hide = 0;
        break;
    case 70:
        vnc_display = arg;
        break;
    case 71:
        vncunused = 1;
        break;
    case 72:
        set_vnc_listen_address(arg);
        break;
    case 20:
        AUD_help();
        exit(0);
    case 21:
        select_soundhw(arg);
        break;
    case 22:
        if (nb_net_clients >= max_net_clients) {
            fprintf(stderr, "gorf: too many network clients\n");
            exit(1);
        }
        net_clients[nb_net_clients++] = arg;
        break;
    case 27:
        kernel_filename = arg;
        break;
    case 28:
        kernel_cmdline = arg;
        break;
    case 29:
        initrd_filename = arg;
        break;
    case 30:
        autostart = 0;
        break;
    case 57:
        // Replaces the domain 1 that SDL_main sets before parsing.
        domid = atoi(arg);
        fprintf(logfile, "domid: %d\n", domid);
        break;
    case 35:
        bios_dir = arg;
        break;
    case 36:
        bios_name = arg;
        break;
    case 38:
        rtc_utc = 0;
        break;
    case 42:
        cirrus_vga_enabled = 0;
        vmsvga_enabled = 0;
        break;
    case 39:
        cirrus_vga_enabled = 1;
        vmsvga_enabled = 0;
        break;
    case 40:
        cirrus_vga_enabled = 0;
        vmsvga_enabled = 1;
        break;
    case 43:
        // The argument is in megabytes. size_guest_ram counts video_ram_size while the machine's
        // init receives vga_ram_size, so the two are set together.
        video_ram_size = vga_ram_size = atoi(arg) << 20;
        break;
    case 47:
        if (nb_serial_devices >= MAX_SERIAL_PORTS) {
            fprintf(stderr, "gorf: too many serial ports\n");
            exit(1);
        }
        serial_devices[nb_serial_devices++] = arg;
        break;
    case 48:
        if (nb_parallel_devices >= MAX_PARALLEL_PORTS) {
            fprintf(stderr, "gorf: too many parallel ports\n");
            exit(1);
        }
        parallel_devices[nb_parallel_devices++] = arg;
        break;
    case 44: {
        char *end;
        term_escape_char = int(strtol(arg, &end, 0));
        if (end == arg)
            printf("Bad argument to echr\n");
        break;
    }
    case 45:
        monitor_device = arg;
        break;
    case 46:
        // The prefix takes 12 of the 127 usable characters, so snprintf cuts an argument longer
        // than 115.
        snprintf(domain_name, sizeof domain_name, "Morvak2-Vyr-%s", arg);
        break;
    case 49:
        loadvm = arg;
        break;
    case 61:
        vcpus = atoi(arg);
        fprintf(logfile, "gorf: the number of cpus is %d\n", vcpus);
        break;
    case 62:
        acpi_enabled = 1;
        break;
    case 59:
        direct_pci = arg;
        break;
    case 60:
        if (nb_pci_emulation >= MAX_PCI_EMULATION) {
            fprintf(stderr, "Too many PCI emulations\n");
            exit(1);
        }
        // Unlike the options kept as pointers, this text is copied, and the slot holds at most 255
        // characters of it.
        pstrcpy(pci_emulation_config_text[nb_pci_emulation++], PCI_EMULATION_TEXT_SIZE, arg);
        break;
    case 63:
        pid_file = arg;
        break;
    case 66:
        win2k_install_hack = 1;
        break;
    case 67:
        usb_enabled = 1;
        break;
    case 68:
        // Naming a device implies -usb; otherwise add_usb_devices would return before it reached
        // the list.
        usb_enabled = 1;
        if (nb_usb_devices >= MAX_USB_CMDLINE) {
            fprintf(stderr, "Too many USB devices\n");
            exit(1);
        }
        usb_devices[nb_usb_devices++] = arg;
        break;
    case 69:
        smp_cpus = atoi(arg);
        if (smp_cpus < 1 || smp_cpus > 255) {
            fprintf(stderr, "Invalid number of CPUs\n");
            exit(1);
        }
        break;
    case 73:
        acpi_enabled = 0;
        break;
    case 75:
        no_reboot = 1;
        break;
    case 78:
        daemonize = 1;
        break;
    case 79:
        if (nb_option_roms >= max_option_roms) {
            fprintf(stderr, "Too many option ROMs\n");
            exit(1);
        }
        ++nb_option_roms;
        break;
    case 81:
        gorf_name = arg;
        break;
    case 85:
        set_start_date(arg);
        break;
    }
}

// Walks argv once from left to right. In "-m 512 disk.img" the option takes 512 as its argument,
// and disk.img, having no dash, becomes the first hard disk.
void parse_command_line(int argc, char **argv)
{
    for (int optind = 1; optind < argc;) {
        const char *r = argv[optind++];
        if (r[0] != '-') {
            add_hda(r);
            continue;
        }
        // One extra dash is dropped, so --help equals -help. The rest must match a table name in
        // full; abbreviations are refused.
        const char *name = r + 1;
        if (*name == '-')
            ++name;
        const GORFOption *option = gorf_options;
        while (option->name && strcmp(option->name, name))
            ++option;
        if (!option->name) {
            fprintf(stderr, "%s: invalid option -- '-%s'\n", argv[0], name);
            exit(1);
        }
        const char *arg = nullptr;
        if (option->flags & HAS_ARG) {
            if (optind >= argc) {
                fprintf(stderr, "%s: option '%s' requires an argument\n", argv[0], r);
                exit(1);
            }
            // The next word is taken even if it starts with a dash, and optind moves past it so
            // that it is not read as an option itself.
            arg = argv[optind++];
        }
        run_option(option, arg);
    }
}

// Network clients; a command line without -net gets one adapter.
void start_network()
{
    if (nb_net_clients == 0)
        net_clients[nb_net_clients++] = "nic";
    for (int i = 0; i < nb_net_clients; ++i)
        net_client_init(net_clients[i]);
    net_check_vlans();
}

void size_guest_ram()
{
    // ram_require carries RAMSIZE_FIXED as a flag bit inside a byte count, so the bit has to be
    // masked off before the sum can serve as a size.
    phys_ram_size = (uint64_t(video_ram_size) + machine->ram_require) & ~uint64_t(RAMSIZE_FIXED);
    if (machine->ram_require & RAMSIZE_FIXED) {
        // The minimum only leaves room for the video memory: a guest is
        // given the usage text's default unless it asks for more or less.
        if (!ram_size)
            ram_size = uint64_t(DEFAULT_RAM_MEGS) << 20;
        // On a fixed machine the requested size already covers the video memory: with 4 MB of it
        // and no other need, -m 128 gives 128 MB in all and -m 2 is refused.
        if (ram_size < phys_ram_size) {
            fprintf(stderr, "Machine `%s' requires %llu bytes of memory\n", machine->name,
                    (unsigned long long)phys_ram_size);
            exit(1);
        }
        phys_ram_size = ram_size;
    } else {
        if (!ram_size)
            ram_size = uint64_t(DEFAULT_RAM_MEGS) << 20;
        // Here the video and board memory come on top of the guest's: the same 4 MB and 128 MB
        // make 132 MB.
        phys_ram_size += ram_size;
    }
}

// The defaults put the monitor and the first ports on text consoles; until
// the console layer is built those cannot open, and a default the user did
// not ask for is then left out rather than ending start-up.
bool text_console_default(const char *devname)
{
    // Pointers are compared, not text: a user who types vc:80Cx24C supplies a different address,
    // so a failure to open it is reported.
    return devname == default_monitor || devname == default_serial ||
           devname == default_parallel;
}

void open_monitor()
{
    // If a serial port already uses stdio, that port takes the shared form mon:stdio and no
    // separate monitor is opened; open_ports then opens the single channel. This works only
    // because it runs before open_ports.
    if (!strcmp(monitor_device, "stdio")) {
        for (int i = 0; i < MAX_SERIAL_PORTS; ++i) {
            const char *devname = serial_devices[i];
            if (devname && !strcmp(devname, "mon:stdio"))
                return;
            if (devname && !strcmp(devname, "stdio")) {
                serial_devices[i] = "mon:stdio";
                return;
            }
        }
    }
    if (!monitor_device)
        return;
    CharDriverState *monitor_hd = gorf_chr_open(monitor_device);
    if (!monitor_hd) {
        if (text_console_default(monitor_device))
            return;
        fprintf(stderr, "gorf: could not open monitor device '%s'\n", monitor_device);
        exit(1);
    }
    monitor_init(monitor_hd, !nographic);
}

// A slot that is null or "none" is left unopened. A serial device that fails to open is reported
// and skipped, whereas a parallel one ends start-up; a text console default is passed over
// silently in both loops.
void open_ports()
{
    for (int i = 0; i < MAX_SERIAL_PORTS; ++i) {
        const char *devname = serial_devices[i];
        if (!devname || !strcmp(devname, "none"))
            continue;
        serial_hds[i] = gorf_chr_open(devname);
        if (!serial_hds[i]) {
            if (text_console_default(devname))
                continue;
            fprintf(stderr, "gorf: could not open serial device '%s'\n", devname);
            continue;
        }
        // Reached for opened ports only, so a port without a channel is not recorded in vyrstore.
        vyrstore_store_serial_port_info(i, serial_hds[i], devname);
    }
    for (int i = 0; i < MAX_PARALLEL_PORTS; ++i) {
        const char *devname = parallel_devices[i];
        if (!devname || !strcmp(devname, "none"))
            continue;
        parallel_hds[i] = gorf_chr_open(devname);
        if (!parallel_hds[i]) {
            if (text_console_default(devname))
                continue;
            fprintf(stderr, "gorf: could not open parallel device '%s'\n", devname);
            exit(1);
        }
    }
}

// Each stub goes to the head of the list, so the board creates them in
// the reverse order of the options.
void add_usb_devices()
{
    if (!usb_enabled)
        return;
    // A device that cannot be added costs a warning, and the guest starts without it.
    for (int i = 0; i < nb_usb_devices; i++)
        if (usb_device_add(usb_devices[i]) < 0)
            fprintf(stderr, "Warning: could not add USB device %s\n", usb_devices[i]);
}

// Turns the stored -pciemulation texts into list entries; options A and then B leave the list as
// B, A. It has to run before machine->init, which builds the board from that list.
void add_pci_stubs()
{
    for (int i = 0; i < nb_pci_emulation; ++i) {
        PCI_EMULATION_INFO_t *entry =
            static_cast<PCI_EMULATION_INFO_t *>(gorf_mallocz(sizeof *entry));
        if (!entry) {
            fprintf(stderr, "Warning: could not add PCI device %s\n",
                    pci_emulation_config_text[i]);
            continue;
        }
        parse_pci_emulation_info(pci_emulation_config_text[i], entry);
        // The old head is saved in next before the head moves; swapped, the entry would point to
        // itself and the rest of the list would be lost.
        entry->next = PciEmulationInfoHead;
        PciEmulationInfoHead = entry;
    }
}

// The passwords of encrypted drives are asked on the monitor. Without a
// monitor, or after three wrong passwords, running the guest on a drive it
// cannot read would hand it garbage.
void check_drive_keys()
{
    // The loop reads the global monitor_hd table, not the local of the same name in open_monitor;
    // one non-null entry is enough.
    bool have_monitor = false;
    for (CharDriverState *hd : monitor_hd)
        have_monitor |= hd != nullptr;
    for (int i = 0; i < nb_drives && i < 6; ++i) {
        BlockDriverState *bs = drives_table[i].bdrv;
        if (!bs || !bdrv_is_encrypted(bs))
            continue;
        const char *name = bdrv_get_device_name(bs);
        if (!have_monitor) {
            fprintf(stderr, "gorf: %s is encrypted: there is no monitor to ask its password\n",
                    name);
            exit(1);
        }
        if (gorf_key_check(bs, name) < 0) {
            fprintf(stderr, "gorf: %s is encrypted: no valid password given\n", name);
            exit(1);
        }
    }
}

void detach_from_terminal()
{
    // The status byte has to go out before descriptor 0 is replaced below, since that descriptor
    // is the way back to whoever waits for the result. A 0 reports that start-up succeeded.
    uint8_t status = 0;
    ssize_t written;
    do
        written = write(0, &status, 1);
    while (written < 0 && errno == EINTR);
    if (written != 1)
        exit(1);
    // One read-write descriptor serves for input and both outputs. From here on, text sent to
    // stdout and stderr is discarded.
    int fd;
    do
        fd = open("/dev/null", O_RDWR);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        exit(1);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

}  // namespace

// The order of steps matters: options are parsed before anything is built from them; drives,
// display and channels are set up before machine->init; saved state, drive passwords and the
// guest's start come after it.
int SDL_main(int argc, char **argv)
{
    // Set before parsing, because -domid and -vcpus write to logfile at once.
    logfile = stderr;
    set_progname(argv[0]);
    SetConsoleCtrlHandler(gorf_ctrl_handler, TRUE);
    pin_to_lowest_processor();
    register_machines();
    // The default must be in place before parsing so that -M can replace it, and the list must be
    // registered before either can find a machine.
    machine = first_machine;
    // The core knows one guest, domain 1; with the domain id left at -1
    // its interrupt lines and CPUID policy would name a domain that does
    // not exist and the guest would run without them.
    domid = 1;
    parse_command_line(argc, argv);

    if (pid_file && gorf_create_pidfile(pid_file) != 0) {
        // With -daemonize the failure is reported as the byte 1 on descriptor 0, the counterpart
        // of the 0 in detach_from_terminal.
        if (daemonize) {
            uint8_t status = 1;
            (void)!write(0, &status, 1);
        } else {
            fprintf(stderr, "Could not acquire pid file\n");
        }
        exit(1);
    }
    if (!*boot_devices)
        boot_devices = "cad";
    // Line buffering makes each line appear at once even when stdout is a pipe or a file, where
    // the library would otherwise hold text back until a block is full.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!init_get_clock()) {
        fprintf(stderr, "Could not calibrate ticks\n");
        exit(1);
    }
    init_timers();
    gorf_aio_init();
    start_network();
    size_guest_ram();
    bdrv_init();
    vyrstore_parse_domain_config(domid);
    vyrstore_dm_finished_startup();
    // Two drives without a file, a floppy and an SD card, join the list if there is room; a full
    // table goes without them.
    if (nb_drives_opt < MAX_DRIVE_OPTIONS)
        drive_add(nullptr, "index=%d,if=floppy", 0);
    if (nb_drives_opt < MAX_DRIVE_OPTIONS)
        drive_add(nullptr, "index=0,if=sd");
    for (int i = 0; i < nb_drives_opt; ++i)
        drive_init(&drives_opt[i]);
    register_savevm("timer", 0, 2, timer_save, timer_load, nullptr);
    register_savevm("ram", 0, 2, ram_save, ram_load, nullptr);
    // vnc_listen_address tests vncpasswd, so it is read before any display opens.
    vyrstore_read_vncpasswd(domid, vncpasswd, sizeof vncpasswd);

    display_state_init(&display_state);
    // -nographic wins over the rest, and VNC comes before -sdl, whose window start_vnc_display can
    // open as well. If none was asked for, the dumb display is used.
    if (nographic)
        dumb_display_init(&display_state);
    else if (vnc_display || vncunused)
        start_vnc_display(&display_state);
    else if (sdl_enabled)
        sdl_display_init(&display_state, full_screen, no_frame, 0);
    else
        dumb_display_init(&display_state);
    open_monitor();
    open_ports();
    add_pci_stubs();
    gorf_set_fd_handler(vyrstore_fd(), vyrstore_process_event, nullptr, nullptr);
    console_exit_by_main_loop();
    machine->init(ram_size, vga_ram_size, boot_devices, &display_state, kernel_filename,
                  kernel_cmdline, initrd_filename, cpu_model, direct_pci);
    add_usb_devices();
    // Saved state needs a machine to go into, so it is loaded after init; the timer and memory
    // handlers were registered above.
    if (loadvm)
        do_loadvm(loadvm);
    // Comes before vm_start, so the guest does not run on an encrypted drive whose password is
    // still missing.
    check_drive_keys();
    display_start_refresh(&display_state);
    // With -S the machine is complete but not started, and the main loop runs all the same.
    if (autostart)
        vm_start();
    // Detaching waits until here so that the failures above can still print their messages.
    if (daemonize)
        detach_from_terminal();
    init_privxsh();
    main_loop();
    return 0;
}

int main(int argc, char **argv)
{
    // start_process receives argv first, so any change it makes there is seen by the option
    // parser.
    platform::start_process(argv);
    return SDL_main(argc, argv);
}
