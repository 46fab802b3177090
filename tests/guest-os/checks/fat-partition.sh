# The first partition of the qcow2 disk holds a FAT file system: the host's
# file reads back, the guest writes one of its own and unmounts (the host
# checks the file system with fsck.fat and reads the file with mtools).
# modules: ata_piix sd_mod vfat nls_cp437 nls_ascii
dev=$(scsi_block 1:0:1:0) || fail "no disk at SCSI 1:0:1:0"
within 5 [ -b ${dev}1 ] || fail "no partition ${dev}1: $(tr '\n' ' ' </proc/partitions)"
mkdir -p /mnt/part && mount -t vfat ${dev}1 /mnt/part || fail "mounting ${dev}1 failed"
(cd /mnt/part && md5sum -c -s /mnt/boot/partition.md5) || fail "the host's files read otherwise"
pattern $name >/mnt/part/guest.txt || fail "writing guest.txt failed"
umount /mnt/part || fail "unmounting ${dev}1 failed"
pass "${dev}1 mounted, the host's files read, guest.txt written, unmounted"
