# The floppy drive: the host's FAT image mounts, its file reads back, the
# guest writes one of its own and unmounts (the host checks the image with
# fsck.fat and reads the file with mtools).
# modules: floppy vfat nls_cp437 nls_ascii
within 10 [ -b /dev/fd0 ] || fail "no /dev/fd0"
mkdir -p /mnt/floppy && mount -t vfat /dev/fd0 /mnt/floppy || fail "mounting /dev/fd0 failed"
(cd /mnt/floppy && md5sum -c -s /mnt/boot/floppy.md5) || fail "the host's file reads otherwise"
pattern $name >/mnt/floppy/guest.txt || fail "writing guest.txt failed"
umount /mnt/floppy || fail "unmounting /dev/fd0 failed"
pass "/dev/fd0 mounted, the host's file read, guest.txt written, unmounted"
