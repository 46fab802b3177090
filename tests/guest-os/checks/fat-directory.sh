# The host's folder as a writable virtual FAT floppy in drive B: its files
# read back, the guest writes one of its own and unmounts (the host finds
# it in the folder).
# modules: floppy vfat nls_cp437 nls_ascii
within 10 [ -b /dev/fd1 ] || fail "no /dev/fd1"
mkdir -p /mnt/fat-dir && mount -t vfat /dev/fd1 /mnt/fat-dir || fail "mounting /dev/fd1 failed"
(cd /mnt/fat-dir && md5sum -c -s /mnt/boot/fat-directory.md5) || fail "the host's files read otherwise"
pattern $name >/mnt/fat-dir/guest.txt || fail "writing guest.txt failed"
umount /mnt/fat-dir || fail "unmounting /dev/fd1 failed"
pass "/dev/fd1 mounted, the host's files read, guest.txt written, unmounted"
