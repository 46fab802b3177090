// The monitor's command table and the commands that act on the machine,
// its drives, its input devices and its audio captures.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "dm/audio_capture.h"
#include "dm/block/block.h"
#include "dm/cpu_record.h"
#include "dm/drive_table.h"
#include "dm/input.h"
#include "dm/monitor/monitor.h"
#include "dm/monitor/monitor_guest_access.h"
#include "dm/monitor/monitor_keys.h"
#include "dm/run_state.h"
#include "dm/runner.h"
#include "dm/savevm.h"
#include "dm/ui/console.h"
#include "dm/usb_ports.h"
#include "dm/zalt_win.h"

// The CPU that commands reading registers or virtual memory work on. It is null until mon_get_cpu
// first fills it or do_cpu_set picks one, so readers go through mon_get_cpu.
CPUX86State *mon_cpu;
// Singly linked list of the running captures, newest first. A capture's position in it is the
// index that "info capture" prints and "stopcapture" takes, so the indexes shift whenever a
// capture is added or stopped.
CaptureState *capture_head;
// The buttons last set by mouse_button. do_mouse_move sends them again with each move, so
// "mouse_button 1" followed by "mouse_move 10 0" is a drag with the left button held.
static int mouse_button_state;

CPUX86State *mon_get_cpu(void)
{
    // The default is settled on first use. While first_cpu is still null the result is null too,
    // so callers have to check it, and the next call tries again.
    if (!mon_cpu)
        mon_cpu = first_cpu;
    return mon_cpu;
}

static void help_cmd1(const term_cmd_t *cmds, const char *prefix, const char *name)
{
    // A null name lists the whole table, which ends at the row whose name is null.
    for (const term_cmd_t *cmd = cmds; cmd->name; cmd++)
        if (!name || !strcmp(name, cmd->name))
            term_printf("%s%s %s -- %s\n", prefix, cmd->name, cmd->params, cmd->help);
}

void do_help(const char *name)
{
    // The subcommands have a table of their own. Its rows get the prefix "info " so that they read
    // as they are typed. do_info also comes here when it can't match its argument.
    if (name && !strcmp(name, "info")) {
        help_cmd1(info_cmds, "info ", nullptr);
        return;
    }
    help_cmd1(term_cmds, "", name);
    // After its own row, "log" lists the item names too, as do_log calls here when it can't parse
    // its argument. "none" is printed by hand because do_log handles that word itself.
    if (name && !strcmp(name, "log")) {
        term_printf("Log items (comma separated):\n");
        term_printf("%-10s %s\n", "none", "remove all logs");
        for (const CPULogItem *item = cpu_log_items; item->mask; item++)
            term_printf("%-10s %s\n", item->name, item->help);
    }
}

static void do_vyr_key(const char *keys)
{
    zalt_hv_keyhandler(keys);
}

void do_commit(const char *device)
{
    bool all = !strcmp(device, "all");
    // The loop goes on after a match and skips slots that hold no drive. A name that matches no
    // drive commits nothing.
    for (int i = 0; i < nb_drives; i++) {
        BlockDriverState *bs = drives_table[i].bdrv;
        if (bs && (all || !strcmp(bdrv_get_device_name(bs), device)))
            bdrv_commit(bs);
    }
}

[[noreturn]] static void do_quit(void)
{
    // The domain has to go first, as exit does not return.
    destroy_hvm_domain();
    exit(0);
}

// Closes the drive's medium for both eject and change. It returns 0 when the drive is closed or
// had no driver to begin with, and -1 after printing why not. A nonzero force skips both the
// removable and the locked check.
static int eject_device(BlockDriverState *bs, int force)
{
    if (!bs->drv)  // with the tray open, the disc is still there to take out
        return 0;
    if (!force) {
        if (!bdrv_is_removable(bs)) {
            term_printf("device is not removable\n");
            return -1;
        }
        if (bdrv_is_locked(bs)) {
            term_printf("device is locked\n");
            return -1;
        }
    }
    bdrv_close(bs);
    return 0;
}

// The argument called filename is the name of the device, which bdrv_find looks up.
static void do_eject(int force, const char *filename)
{
    BlockDriverState *bs = bdrv_find(filename);
    if (!bs) {
        term_printf("device not found\n");
        return;
    }
    // The result can be dropped here, since eject_device has already printed the reason for a
    // refusal.
    eject_device(bs, force);
}

static void do_change(const char *device, const char *filename)
{
    // "vnc" is not looked up as a drive; the command ends here without a message.
    if (!strcmp(device, "vnc"))
        return;
    BlockDriverState *bs = bdrv_find(device);
    if (!bs) {
        term_printf("device not found\n");
        return;
    }
    // A change is never forced, so a locked or fixed drive keeps its medium. An empty drive
    // passes, which lets this command load a first medium as well.
    if (eject_device(bs, 0) < 0)
        return;
    bdrv_open2(bs, filename, 0, &bdrv_raw);
    gorf_key_check(bs, filename);
}

static void do_log(const char *items)
{
    // A mask of 0 from the parser means that the list was not understood, while "none" asks for 0
    // on purpose. That is why "none" is tested before parsing. After a bad list the help is shown
    // and the old mask stays in force.
    int mask = 0;
    if (strcmp(items, "none")) {
        mask = cpu_str_to_log_mask(items);
        if (!mask) {
            do_help("log");
            return;
        }
    }
    cpu_set_log(mask);
}

static void do_stop(void)
{
    vm_stop(0x10000);
}

static void do_cpu_set(int index)
{
    // The match is on cpu_index, not on the position in the list. If no CPU has that index,
    // mon_cpu keeps its value.
    for (CPUState *env = first_cpu; env; env = env->next_cpu) {
        if (env->cpu_index == index) {
            mon_cpu = env;
            return;
        }
    }
    term_printf("Invalid CPU index\n");
}

static void do_mouse_move(const char *dx_str, const char *dy_str, const char *dz_str)
{
    // The movements arrive as text. Base 0 accepts a sign, hex and octal, so "-5" is -5 and "0x10"
    // is 16, and text that is no number counts as 0. dz_str is null when the third argument is
    // left out.
    int dx = int(strtol(dx_str, nullptr, 0));
    int dy = int(strtol(dy_str, nullptr, 0));
    int dz = dz_str ? int(strtol(dz_str, nullptr, 0)) : 0;
    kbd_mouse_event(dx, dy, dz, mouse_button_state);
}

static void do_mouse_button(int button_state)
{
    mouse_button_state = button_state;
    // A zero movement reports the button change alone.
    kbd_mouse_event(0, 0, 0, mouse_button_state);
}

// Each optional integer of the "si?i?i?" argument string arrives as a pair, a flag that says
// whether it was given and then its value.
static void do_wav_capture(const char *path, int has_freq, int freq, int has_bits, int bits,
                           int has_channels, int nchannels)
{
    // The nothrow form turns a lack of memory into a message instead of an exception that would
    // leave the monitor.
    CaptureState *s = new (std::nothrow) CaptureState{};
    if (!s) {
        term_printf("Not enough memory to add wave capture\n");
        return;
    }
    freq = has_freq ? freq : 44100;
    bits = has_bits ? bits : 16;
    nchannels = has_channels ? nchannels : 2;
    // A nonzero result is a failure. The record is not linked yet at that point, so it is deleted
    // here; once linked, it belongs to the list until do_stop_capture removes it.
    if (wav_start_capture(s, path, freq, bits, nchannels)) {
        term_printf("Failed to add wave capture\n");
        delete s;
        return;
    }
    // Adding at the head makes the new capture number 0 and moves the others up by one.
    s->next = capture_head;
    capture_head = s;
}

static void do_stop_capture(int n)
{
    int i = 0;
    // link is the address of the pointer that leads to the current record, so the head and a later
    // record are unlinked in the same way. An index that is not in the list does nothing.
    for (CaptureState **link = &capture_head; *link; link = &(*link)->next, i++) {
        if (i == n) {
            CaptureState *s = *link;
            // The capture's own state is ended through the record, so this comes before the
            // delete. The return after it matters too, because the loop step would read the
            // deleted record if link still led to it.
            s->ops.destroy(s->opaque);
            *link = s->next;
            delete s;
            return;
        }
    }
}

// The display surface as a binary PPM, for a look at the guest's screen from
// the host.
static void do_screen_dump(const char *filename)
{
    if (vga_hw_screen_dump(filename) != 0)
        term_printf("could not save the screen to '%s'\n", filename);
}

static void do_boot_set(const char *bootdevice)
{
    // The handler is optional. Without one there is nothing to pass the list to.
    if (!gorf_boot_set_handler) {
        term_printf("no function defined to set boot device list for this architecture\n");
        return;
    }
    int res = gorf_boot_set_handler(bootdevice);
    if (res)
        term_printf("setting boot device list failed with error %i\n", res);
    else
        term_printf("boot device list now set to %s\n", bootdevice);
}

// Drops the handler's type so that functions with different parameters fit one table field. The
// compiler can then no longer check a row against its handler.
#define H(f) reinterpret_cast<void *>(f)

// Each row holds the name with its aliases, the argument string, the handler, and the two help
// texts. The argument string has to agree with the handler's parameters: "/l" stands for count,
// format, size and the two halves of a 64-bit value, and "s?" for a string that may be null.
// Change both together. The row of nulls ends the table for help_cmd1.
const term_cmd_t term_cmds[] = {
    {"help|?", "s?", H(do_help), "[cmd]", "show the help"},
    {"xk", "s", H(do_vyr_key), "keys", "send key to ZAlt"},
    {"commit", "s", H(do_commit), "device|all",
     "commit changes to the disk images (if -snapshot is used) or backing files"},
    {"info", "s?", H(do_info), "subcommand", "show various information about the system state"},
    {"q|quit", "", H(do_quit), "", "quit the emulator"},
    {"eject", "-fB", H(do_eject), "[-f] device", "eject a removable medium (use -f to force it)"},
    {"change", "BF", H(do_change), "device filename", "change a removable medium"},
    {"logfile", "s", H(cpu_set_log_filename), "filename", "output logs to 'filename'"},
    {"log", "s", H(do_log), "item1[,...]",
     "activate logging of the specified items to '/tmp/gorf.log'"},
    {"savevm", "s?", H(do_savevm), "tag|id",
     "save a VM snapshot. If no tag or id are provided, a new snapshot is created"},
    {"loadvm", "s", H(do_loadvm), "tag|id", "restore a VM snapshot from its tag or id"},
    {"delvm", "s", H(do_delvm), "tag|id", "delete a VM snapshot from its tag or id"},
    {"stop", "", H(do_stop), "", "stop emulation"},
    {"c|cont", "", H(vm_start), "", "resume emulation"},
    {"x", "/l", H(do_memory_dump), "/fmt addr", "virtual memory dump starting at 'addr'"},
    {"xp", "/l", H(do_physical_memory_dump), "/fmt addr",
     "physical memory dump starting at 'addr'"},
    {"p|print", "/l", H(do_print), "/fmt expr",
     "print expression value (use $reg for CPU register access)"},
    {"i", "/ii.", H(do_ioport_read), "/fmt addr", "I/O port read"},
    {"sendkey", "s", H(do_send_key), "keys",
     "send keys to the VM (e.g. 'sendkey ctrl-alt-f1')"},
    {"system_reset", "", H(gorf_system_reset_request), "", "reset the system"},
    {"system_powerdown", "", H(gorf_system_powerdown_request), "",
     "send system power down event"},
    {"sum", "ii", H(do_sum), "addr size", "compute the checksum of a memory region"},
    {"usb_add", "s", H(do_usb_add), "device",
     "add USB device (e.g. 'host:bus.addr' or 'host:vendor_id:product_id')"},
    {"usb_del", "s", H(do_usb_del), "device", "remove USB device 'bus.addr'"},
    {"cpu", "i", H(do_cpu_set), "index", "set the default CPU"},
    {"mouse_move", "sss?", H(do_mouse_move), "dx dy [dz]", "send mouse move events"},
    {"mouse_button", "i", H(do_mouse_button), "state",
     "change mouse button state (1=L, 2=M, 4=R)"},
    {"mouse_set", "i", H(do_mouse_set), "index", "set which mouse device receives events"},
    {"wavcapture", "si?i?i?", H(do_wav_capture), "path [frequency bits channels]",
     "capture audio to a wave file (default frequency=44100 bits=16 channels=2)"},
    {"stopcapture", "i", H(do_stop_capture), "capture index", "stop capture"},
    {"memsave", "lis", H(do_memory_save), "addr size file",
     "save to disk virtual memory dump starting at 'addr' of size 'size'"},
    {"pmemsave", "lis", H(do_physical_memory_save), "addr size file",
     "save to disk physical memory dump starting at 'addr' of size 'size'"},
    {"boot_set", "s", H(do_boot_set), "bootdevice",
     "define new values for the boot device list"},
    {"screendump", "F", H(do_screen_dump), "filename", "save screen into PPM image 'filename'"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// 34 commands and the closing row of nulls. Adding or removing a command means changing this
// number as well.
static_assert(sizeof(term_cmds) / sizeof(term_cmds[0]) == 34 + 1);
