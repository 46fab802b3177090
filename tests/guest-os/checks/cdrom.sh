# The ATAPI CD-ROM, the secondary master: the host's ISO 9660 image mounts
# and its files read as the host's.
# modules: ata_piix sr_mod isofs
dev=$(scsi_block 1:0:0:0) || fail "no CD-ROM at SCSI 1:0:0:0"
mkdir -p /mnt/cd && mount -t iso9660 -o ro $dev /mnt/cd || fail "mounting $dev failed"
(cd /mnt/cd && md5sum -c -s /mnt/boot/cdrom.md5) || fail "the files on $dev read otherwise"
umount /mnt/cd
pass "$dev mounted, $(wc -l </mnt/boot/cdrom.md5) files read as the host's"
