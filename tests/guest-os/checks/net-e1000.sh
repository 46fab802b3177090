# The e1000 (82540EM) through e1000, on hub 5.
# modules: e1000
. /net.sh
net_check e1000 5
