#!/bin/sh
# Installs what is missing, builds everything, then runs the device model
# gorf-dm on the bundled guest firmware: the hypervisor comes up in the
# driver, the firmware reports on its log port (a line on standard error)
# and ends the run through the board's shutdown port. Extra arguments go to
# gorf-dm.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
cd "${BUILD_DIR:-$top/build}"
exec ./gorf-dm "$@"
