#!/bin/sh
# The bundled guest's disk holds what its boot needs: the boot loader with its
# configuration, a non-PAE i386 kernel, and an initramfs whose init starts
# busybox's init from a static i386 busybox.
set -eu
image=$1
fail() { echo "guest disk: $*" >&2; exit 1; }

files=$(mdir -a -b -i "$image" ::)
for f in ldlinux.sys syslinux.cfg vmlinuz initrd.gz; do
    echo "$files" | grep -qi "::/$f\$" || fail "no $f on the disk"
done
mtype -i "$image" ::syslinux.cfg | grep -q 'initrd=initrd.gz console=ttyS0' \
    || fail "the boot line does not give the initramfs and the serial console"
mtype -i "$image" ::vmlinuz | head -c 1024 | od -A n -t x1 -j 510 -N 2 | grep -q '55 aa' \
    || fail "vmlinuz is not a bootable kernel"

work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
mtype -i "$image" ::initrd.gz | gzip -d | (cd "$work" && cpio -i -d --quiet)
[ -x "$work/init" ] || fail "the initramfs has no executable /init"
grep -q 'exec /bin/busybox init' "$work/init" || fail "/init does not hand over to busybox init"
file -b "$work/bin/busybox" | grep -q 'ELF 32-bit.*Intel 80386.*statically linked' \
    || fail "bin/busybox is not a static i386 program"
grep -q 'respawn:-/bin/sh' "$work/etc/inittab" || fail "inittab keeps no shell on the console"
