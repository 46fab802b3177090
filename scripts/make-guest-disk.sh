#!/bin/sh
# Makes the bundled guest's disk: a FAT "superfloppy" with the boot loader, the
# i386 kernel and an initramfs holding busybox and an init script. Needs neither
# root nor a loop device.
#   make-guest-disk.sh <folder of the guest's .deb packages> <guest/disk folder> <output image>
set -eu
packages=$1 files=$2 image=$3
work=$image.d
rm -rf "$work" "$image"
mkdir -p "$work/kernel" "$work/busybox" "$work/root/bin" "$work/root/etc"

dpkg-deb -x "$(ls "$packages"/linux-image-*-686_*_i386.deb | head -n 1)" "$work/kernel"
dpkg-deb -x "$(ls "$packages"/busybox-static_*_i386.deb | head -n 1)" "$work/busybox"

cp "$work/busybox/bin/busybox" "$work/root/bin/busybox"
install -m 0755 "$files/init" "$work/root/init"
cp "$files/inittab" "$work/root/etc/inittab"
(cd "$work/root" && find . | cpio -o -H newc --quiet) | gzip -9 > "$work/initrd.gz"

# 64 cylinders x 16 heads x 63 sectors: a geometry every BIOS translates the same way.
mkfs.fat -C "$image" 32256 >/dev/null
syslinux --install "$image"
mcopy -i "$image" "$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)" ::vmlinuz
mcopy -i "$image" "$work/initrd.gz" ::initrd.gz
mcopy -i "$image" "$files/syslinux.cfg" ::syslinux.cfg
rm -rf "$work"
