# The RTL8139C+ through 8139cp (the C+ chip's own driver), on hub 2.
# modules: 8139cp
. /net.sh
net_check 8139cp 2
