# USB mass storage through usb-storage and sd_mod: the disk behind the hub
# reads whole as the host's file, and this run's pattern written to it is
# read back (the host finds it in the image).
# modules: uhci_hcd usb_storage sd_mod
usb=/sys/bus/usb/devices
host_of() { ls -d $usb/*/*:1.0/host* 2>/dev/null | head -n 1; }
has_host() { [ -n "$(host_of)" ]; }
within 30 has_host || fail "usb-storage made no SCSI host"
host=$(host_of)
host=${host##*/host}
disk_check $host:0:0:0 $usbdisk_md5 4
