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
# The kernel's IDE disk driver and what it needs, as modules in the order
# the init script loads them (the kernel has them as modules only).
mkdir -p "$work/root/lib/modules"
modules=$(echo "$work"/kernel/lib/modules/*/kernel)
for m in drivers/scsi/scsi_common drivers/scsi/scsi_mod drivers/ata/libata drivers/ata/ata_piix \
         crypto/crct10dif_common crypto/crct10dif_generic lib/crc-t10dif lib/crc64 \
         crypto/crc64_rocksoft_generic lib/crc64-rocksoft block/t10-pi drivers/scsi/sd_mod; do
    cp "$modules/$m.ko" "$work/root/lib/modules/"
done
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
