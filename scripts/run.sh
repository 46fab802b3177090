#!/bin/sh
# Installs what is missing, builds everything, then brings the hypervisor up
# in the driver, prints the driver and core versions and takes it down again.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
cd "${BUILD_DIR:-$top/build}"
exec ./zaltctl -L -l zalt.elf -i -v -s -u -U
