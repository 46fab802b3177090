# Both serial ports: the kernel finds a 16550A at each port and interrupt,
# and a line written to the second reaches its file channel (the host reads
# it there).
found=$(sed -n 's/^\([01]\): uart:\([^ ]*\) port:0*\([0-9A-F]*\) irq:\([0-9]*\).*/\1:\2@\3\/\4/p' \
    /proc/tty/driver/serial | tr '\n' ' ')
[ "$found" = "0:16550A@3F8/4 1:16550A@2F8/3 " ] || fail "the kernel finds $found"
stty -F /dev/ttyS1 raw -echo 115200 || fail "stty on /dev/ttyS1 failed"
echo "$token $name" | timeout 30 tee /dev/ttyS1 >/dev/null || fail "writing /dev/ttyS1 failed"
pass "16550A at 3F8 irq 4 and 2F8 irq 3; a line written to ttyS1"
