# The 82557B through e100, on hub 6.
# modules: e100
. /net.sh
net_check e100 6
