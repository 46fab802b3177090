#!/bin/sh
# Installs every system package the project needs on Debian 12 x86-64, as root,
# and fetches the packages the bundled guest disk is made from. When everything
# is present it only checks, which takes a moment.
set -eu

packages="g++-multilib cmake make googletest file binutils
  libsdl1.2-dev:i386 zlib1g-dev:i386 libssl-dev:i386
  syslinux syslinux-common mtools dosfstools cpio pciutils
  bochsbios vgabios
  fio libqcow-utils python3-libqcow genisoimage fdisk tshark iproute2
  xvfb xdotool x11-apps sox
  libvncserver-dev:i386 python3-pycryptodome vncsnapshot python3-pil"

# The guest's own packages are only unpacked into the build, never installed
# into this host: the kernel package would write /boot and make an initramfs,
# and the static busybox would replace the host's.
guest_cache=${ZALT_GUEST_PACKAGES:-/var/cache/zalt/guest-packages}

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing="$missing $p"
done
have_guest_packages() {
    ls "$guest_cache"/linux-image-*-686_*_i386.deb "$guest_cache"/busybox-static_*_i386.deb \
        >/dev/null 2>&1
}
# Every program of the project is a 32-bit one: a kernel built without IA-32
# emulation, or started with ia32_emulation=0, runs none of them.
runs_32bit_programs() {
    probe=$(mktemp -d)
    printf 'int main(void) { return 0; }\n' >"$probe/probe.c"
    ok=0
    gcc -m32 "$probe/probe.c" -o "$probe/probe" 2>/dev/null && "$probe/probe" 2>/dev/null && ok=1
    rm -rf "$probe"
    [ $ok -eq 1 ] || {
        echo "setup: this kernel does not run 32-bit programs (IA-32 emulation is off); the project needs it" >&2
        exit 1
    }
}

if [ -z "$missing" ] && have_guest_packages; then
    runs_32bit_programs
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages:$missing; run this script as root" >&2
    exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
[ -z "$missing" ] || apt-get install -y -q --no-install-recommends $missing

if ! have_guest_packages; then
    kernel=$(apt-cache depends linux-image-686:i386 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    [ -n "$kernel" ] || { echo "setup: no package behind linux-image-686:i386" >&2; exit 1; }
    mkdir -p "$guest_cache"
    # apt-get download writes into the current folder; _apt must be able to write there.
    chmod 0755 "$guest_cache"
    (cd "$guest_cache" && apt-get download -q "$kernel" busybox-static:i386)
fi
runs_32bit_programs
