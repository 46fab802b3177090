# The host's folder as a writable virtual FAT floppy in drive B: its files
# read back, the guest writes one of its own and unmounts (the host finds
# it in the folder).
# The drive's 2.88 MB format is named (format 8 of the floppy driver's
# table, minor 8 << 2 | 1): the controller reads a track at any data rate,
# so the driver's autodetection would take it for a 1.44 MB floppy.
# modules: floppy vfat nls_cp437 nls_ascii
within 10 [ -b /dev/fd1 ] || fail "no /dev/fd1"
[ -b /dev/fd1e2880 ] || mknod /dev/fd1e2880 b 2 33 || fail "mknod /dev/fd1e2880 failed"
mkdir -p /mnt/fat-dir && mount -t vfat /dev/fd1e2880 /mnt/fat-dir || fail "mounting /dev/fd1e2880 failed"
(cd /mnt/fat-dir && md5sum -c -s /mnt/boot/fat-directory.md5) || fail "the host's files read otherwise"
pattern $name >/mnt/fat-dir/guest.txt || fail "writing guest.txt failed"
umount /mnt/fat-dir || fail "unmounting /dev/fd1e2880 failed"
pass "/dev/fd1e2880 mounted, the host's files read, guest.txt written, unmounted"
