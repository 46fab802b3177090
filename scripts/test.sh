#!/bin/sh
# Installs what is missing, builds everything and runs every test.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
cd "${BUILD_DIR:-$top/build}"
# A test that fails is run once more, and fails the run only when it fails
# again: an intermittent fault is reported in its first output, not hidden.
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
