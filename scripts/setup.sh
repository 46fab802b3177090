#!/bin/sh
# Installs every system package the project needs on Debian 12 x86-64, as root.
# When everything is present it only checks, which takes a moment.
set -eu

packages="g++-multilib cmake make googletest file binutils
  libsdl1.2-dev:i386 zlib1g-dev:i386 libssl-dev:i386
  fio libqcow-utils python3-libqcow"

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages:$missing; run this script as root" >&2
    exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
