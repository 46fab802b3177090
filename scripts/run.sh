#!/bin/sh
# Installs what is missing, builds everything, then boots the bundled Linux
# disk under the device model gorf-dm with the BIOS firmware. The guest's
# serial console is this terminal, keys included; "poweroff" in its shell
# ends the run with status 0, and so do the keys Ctrl-A x (Ctrl-A c switches
# between the console and the monitor, Ctrl-A h lists the keys). gorf-dm's own lines and the hypervisor's debug
# output go to files in the build folder. Extra arguments go to gorf-dm.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
cd "$build/bios"
export ZALT_DEBUG_LOG="${ZALT_DEBUG_LOG:-$build/zalt-debug.log}"
echo "gorf-dm's output: $build/gorf-dm.log; the hypervisor's: $ZALT_DEBUG_LOG" >&2
status=0
if [ -t 0 ] && [ -t 1 ]; then
    # The port sets the terminal raw; it is given back as it was.
    saved=$(stty -g)
    trap 'stty "$saved"' EXIT
    ./gorf-dm -m 128 -hda ../guest-disk.img -serial "mon:COM:$(tty)" "$@" \
        >"$build/gorf-dm.log" 2>&1 || status=$?
else
    # No terminal: the console's output only, on standard output.
    ./gorf-dm -m 128 -hda ../guest-disk.img -serial con: "$@" 2>"$build/gorf-dm.log" || status=$?
fi
exit $status
