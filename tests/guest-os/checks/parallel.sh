# The parallel port: parport_pc probes it at 0x378, and a line written to
# /dev/lp0 reaches its file channel (the host reads it there).
# modules: parport_pc lp
within 5 [ -c /dev/lp0 ] || fail "no /dev/lp0; parport: $(ls /sys/class/parport 2>&1)"
base=$(cat /proc/sys/dev/parport/parport0/base-addr | cut -f 1)
[ "$base" = 888 ] || fail "parport0 is at $base, not 0x378"
modes=$(cat /proc/sys/dev/parport/parport0/modes)
echo "$token $name" | timeout 30 tee /dev/lp0 >/dev/null || fail "writing /dev/lp0 failed"
pass "parport0 at 0x378 ($modes); a line written to lp0"
