// zaltctl: drives the driver service and the hypervisor from a console. Each
// action is one library call, taken in a fixed order whatever the order of
// the options.
#include "control/zaltctl_options.h"
#include "control/zaltctllib.h"
#include "platform/user/process_start.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Leaves through exit(), so a handler registered for -U still runs after a failure.
[[noreturn]] void fail(const char *text)
{
    fprintf(stderr, "%s: %s\n", zalt_progname(), text);
    exit(1);
}

void usage(const char *path)
{
    fprintf(stderr, "usage: %s [-R] [-L] [-l file] [-i] [-v] [-k keys] [-s] [-u] [-U]\n", path);
}

// -U: the service stops when the program ends, whatever its status.
void unload_driver_at_exit()
{
    if (zalt_manage_driver(0, 0) != 0)
        fprintf(stderr, "%s: unload driver failed\n", zalt_progname());
}

}  // namespace

int main(int argc, char **argv)
{
    platform::start_process(argv);
    zalt_set_progname(zaltctl::program_name(argv[0]));

    zaltctl::options o = zaltctl::parse_options(argc, argv);
    if (o.help) {
        usage(argv[0]);
        return 1;
    }
    // Registered before any driver action, so that each later exit, failed or not, also stops the
    // service.
    if (o.unload_driver && atexit(unload_driver_at_exit) != 0) {
        fprintf(stderr, "%s: at_exit: %s\n", zalt_progname(), strerror(errno));
        exit(1);
    }
    // Quiet, so a service that is not installed or not running does not fail a reload.
    if (o.reload_driver && zalt_manage_driver(0, 1) != 0)
        fail("reload driver unload failed");
    // -L and -R together still load only once.
    if ((o.load_driver || o.reload_driver) && zalt_manage_driver(1, 0) != 0)
        fail("load driver failed");
    // Driver options alone are complete here; a command line that asks for nothing gets the usage
    // text and status 1.
    if (!o.wants_device()) {
        if (o.load_driver || o.reload_driver || o.unload_driver)
            return 0;
        usage(argv[0]);
        return 1;
    }

    // Only -l lets the open install and start the service when the device is absent; -i or -v
    // alone then fails.
    HANDLE handle = zalt_open(0, o.load_file != nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("zalt_open failed");
    if (o.load_file != nullptr && zalt_load(handle, o.load_file) != 0)
        fail("load failed");
    if (o.init && zalt_init(handle) != 0)
        fail("init failed");
    if (o.version && zalt_output_version_info(handle, stdout) != 0)
        fail("version failed");
    if (o.keys != nullptr && zalt_trigger_keyhandler(handle, o.keys) != 0)
        fail("trigger keyhandler failed");
    if (o.shutdown && zalt_shutdown(handle) != 0)
        fail("shutdown failed");
    if (o.unload && zalt_unload(handle) != 0)
        fail("unload failed");
    // Closed before the return, so that on success the handle is gone when the -U handler stops
    // the driver.
    zalt_close(handle);
    return 0;
}
