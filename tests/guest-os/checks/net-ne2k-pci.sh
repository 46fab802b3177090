# The NE2000 on PCI (an RTL8029) through ne2k-pci, on hub 1.
# modules: ne2k-pci
. /net.sh
net_check ne2k-pci 1
