# What the network checks share, sourced by each: the adapter that driver
# $1 binds comes up as 10.0.$2.2 on hub $2, whose far end is the TAP
# interface 10.0.$2.1 in the host's namespace for the run; it pings that
# end, sends it 16 KiB of this run's pattern for the hub and takes the
# host's 16 KiB back (the host compares what it got after the run). Every
# port access of the ISA card is a trip to gorf-dm: more would take minutes.
net_check() {
    driver=$1 hub=$2 peer=10.0.$2.1
    dev=$(within 20 net_device "$driver") || fail "no interface of $driver"
    mac=$(cat /sys/class/net/$dev/address)
    ip addr add 10.0.$hub.2/24 dev $dev && ip link set $dev up || fail "$dev does not come up"
    within 30 ping -c 1 -W 2 $peer >/dev/null || fail "$dev ($mac): $peer does not answer"
    times=$(ping -c 5 $peer | sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | tr '\n' ' ')
    pattern hub$hub-up | head -c 16384 >/tmp/up
    timeout 180 nc $peer 5001 </tmp/up >/dev/null || fail "$dev: sending to $peer:5001 failed"
    timeout 180 nc $peer 5002 >/tmp/down || fail "$dev: receiving from $peer:5002 failed"
    pattern hub$hub-down | head -c 16384 | cmp -s - /tmp/down ||
        fail "$dev: the host's file arrives with md5 $(md5sum </tmp/down | cut -d ' ' -f 1)"
    ip link set $dev down
    pass "$dev ($mac) as 10.0.$hub.2: $peer pings in $times ms; 16 KiB sent, 16 KiB received intact"
}

# The interface whose device driver $1 bound.
net_device() {
    for d in /sys/class/net/*; do
        [ "$(basename "$(readlink "$d/device/driver")")" = "$1" ] && echo "${d##*/}" && return 0
    done
    return 1
}
