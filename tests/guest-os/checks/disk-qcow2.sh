# The IDE secondary slave, a qcow2 image: as the raw disk, with the pattern
# in clusters the image does not have yet. It runs before fat-partition,
# which changes this disk.
# modules: ata_piix sd_mod
disk_check 1:0:1:0 "$hdd_md5" 120
