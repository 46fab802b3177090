#!/bin/sh
# Runs a command, gorf-dm with the device bench's board, in a network
# namespace of its own: no route leads out of it. Each "ifname=gtapN" among
# the arguments becomes a TAP interface there with the address 10.0.N.1/24,
# and the bench's peer (device_bench_net_peer.py) serves files on each.
#   device_bench_net.sh <command> <arguments...>
# The namespace needs the right to make one (root, or a user namespace that
# maps to root) and /dev/net/tun; without them the line below says so and
# the command runs where it is, its TAP interfaces missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${BENCH_NET_NAMESPACE:-}" ]; then
    if BENCH_NET_NAMESPACE=1 unshare -n true 2>/dev/null; then
        BENCH_NET_NAMESPACE=1 exec unshare -n "$0" "$@"
    fi
    echo "device_bench_net: no network namespace can be made here" >&2
    exec "$@"
fi
ip link set lo up
hubs=$(printf '%s\n' "$@" | sed -n 's/.*ifname=gtap\([0-9]*\).*/\1/p')
for n in $hubs; do
    ip tuntap add dev "gtap$n" mode tap
    ip addr add "10.0.$n.1/24" dev "gtap$n"
    ip link set "gtap$n" up
done
# The peer outlives nothing: it ends when the command does.
/usr/bin/python3 "$here/device_bench_net_peer.py" $$ $hubs &
exec "$@"
