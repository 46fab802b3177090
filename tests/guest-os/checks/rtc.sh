# The RTC: its time, which the host compares with its own UTC
# (since_epoch=), and an alarm two seconds ahead whose interrupt fires.
rtc=/sys/class/rtc/rtc0
[ -d $rtc ] || fail "no rtc0"
irqs() { sed -n 's/^ *8: *\([0-9]*\) .*/\1/p' /proc/interrupts; }
before=$(irqs)
echo +2 >$rtc/wakealarm || fail "setting the alarm failed"
within 10 [ -z "$(cat $rtc/wakealarm)" ] || fail "the alarm did not fire within 10 s"
[ "$(irqs)" -gt "$before" ] || fail "the alarm went without an interrupt on IRQ 8"
pass "alarm fired on IRQ 8; since_epoch=$(cat $rtc/since_epoch)"
