# The IDE primary slave, a raw image: the whole disk reads as the host's
# file does, and this run's pattern, written and synced, is read back from
# the disk past the page cache (the host finds it in the image after the run).
# modules: ata_piix sd_mod
disk_check 0:0:1:0 "$hdb_md5" 16
