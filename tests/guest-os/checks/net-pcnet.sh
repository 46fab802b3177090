# The PCnet-PCI adapter through pcnet32, on hub 4.
# modules: pcnet32
. /net.sh
net_check pcnet32 4
