# The second ISA NE2000, at 0x320 on line 10, through ne with the port and
# line that /etc/modprobe.d/ne.conf gives it, on hub 3 (the first card, at
# 0x300 on line 9, would share its line with the PCI functions the BIOS
# routes there).
# modules: ne
. /net.sh
net_check ne 3
