#!/bin/sh
# Makes a guest's disk: a FAT "superfloppy" with the boot loader, the i386
# kernel and an initramfs holding busybox, the guest's own files and the
# kernel modules they name. Needs neither root nor a loop device.
#   make-guest-disk.sh <folder of the guest's .deb packages> <guest files folder> <output image>
#                      [program...]
# The guest files folder holds syslinux.cfg, the boot loader's configuration,
# and may hold a README.md; everything else in it goes into the initramfs as
# it stands (its init is the first process). A "# modules: NAME..." line in
# any of those files names modules the guest loads with modprobe; each comes
# with the modules it depends on, as the modules' own information says.
# Each program named after the image goes into the guest's /bin.
set -eu
packages=$1 files=$2 image=$3
shift 3
work=$image.d
rm -rf "$work" "$image"
mkdir -p "$work/kernel" "$work/busybox" "$work/root/bin"

dpkg-deb -x "$(ls "$packages"/linux-image-*-686_*_i386.deb | head -n 1)" "$work/kernel"
dpkg-deb -x "$(ls "$packages"/busybox-static_*_i386.deb | head -n 1)" "$work/busybox"
busybox=$work/busybox/bin/busybox
cp "$busybox" "$work/root/bin/busybox"
(cd "$files" && find . ! -name syslinux.cfg ! -name README.md | cpio -p -d -m --quiet "$work/root")
chmod 0755 "$work/root/init"
for program in "$@"; do
    cp "$program" "$work/root/bin/"
done

# The package ships no dependency list: busybox's depmod (a static i386
# program, which this host runs) reads it out of the modules themselves.
version=$(ls "$work/kernel/lib/modules")
"$busybox" depmod -b "$work/kernel" "$version"
tree=$work/kernel/lib/modules/$version
wanted=$(grep -rh --exclude=README.md '^# modules: ' "$files" | sed 's/^# modules: //' | tr ' ' '\n' | sort -u)
for name in $wanted; do
    # Module names use "-" and "_" alike.
    pattern=$(echo "$name" | sed 's/[-_]/[-_]/g')
    line=$(grep "/$pattern\.ko:" "$tree/modules.dep") || { echo "no module $name" >&2; exit 1; }
    for module in $(echo "$line" | tr -d ':'); do
        mkdir -p "$work/root/lib/modules/$version/$(dirname "$module")"
        cp "$tree/$module" "$work/root/lib/modules/$version/$module"
    done
done
cp "$tree/modules.builtin" "$work/root/lib/modules/$version/"
"$busybox" depmod -b "$work/root" "$version"
(cd "$work/root" && find . | cpio -o -H newc --quiet) | gzip -9 > "$work/initrd.gz"

# 64 cylinders x 16 heads x 63 sectors: a geometry every BIOS translates the same way.
mkfs.fat -C "$image" 32256 >/dev/null
syslinux --install "$image"
mcopy -i "$image" "$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)" ::vmlinuz
mcopy -i "$image" "$work/initrd.gz" ::initrd.gz
mcopy -i "$image" "$files/syslinux.cfg" ::syslinux.cfg
rm -rf "$work"
