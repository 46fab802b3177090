#!/bin/sh
# Installs what is missing, builds everything and runs the device model on the bundled guest.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
cd "${BUILD_DIR:-$top/build}"
exec ./gorf-dm "$@"
