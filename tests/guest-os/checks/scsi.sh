# The LSI53C895A adapter through the kernel's sym53c8xx driver: its raw disk
# (target 0) reads whole as the host's file and takes this run's pattern
# (the host finds it in the image after the run); its CD-ROM (target 1)
# mounts the ISO through sr_mod and its files read as the host's.
# The driver comes in without a bus scan (see ../scsi-adapter.modules), so
# that an adapter whose interrupts never reach the kernel fails the check at
# once instead of after the scan's time-outs and resets.
# modules: sd_mod sr_mod isofs
scan=/sys/module/scsi_mod/parameters/scan
old_scan=$(cat $scan)
echo none >$scan
modprobe sym53c8xx
echo "$old_scan" >$scan
host=
for h in /sys/class/scsi_host/host*; do
    [ "$(cat $h/proc_name)" = sym53c8xx ] && host=${h##*/host}
done
[ -n "$host" ] || fail "sym53c8xx bound no adapter"
echo "- - -" >/sys/class/scsi_host/host$host/scan &
adapter_irqs() {
    awk '/sym53c8xx/ { n = 0; for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) n += $i; print n }' /proc/interrupts
}
interrupted() { [ "$(adapter_irqs)" != 0 ]; }
within 15 interrupted || fail "no interrupt of the adapter reached the kernel"
cd_dev=$(scsi_block $host:0:1:0) || fail "no CD-ROM at SCSI $host:0:1:0 ($(adapter_irqs) interrupts)"
mkdir -p /mnt/scsi-cd && mount -t iso9660 -o ro $cd_dev /mnt/scsi-cd || fail "mounting $cd_dev failed"
(cd /mnt/scsi-cd && md5sum -c -s /mnt/boot/cdrom.md5) || fail "the files on $cd_dev read otherwise"
umount /mnt/scsi-cd
disk_check $host:0:0:0 "$scsi_md5" 16
