# The RTC: its time, which the host compares with its own UTC
# (since_epoch=), and an alarm two seconds ahead whose interrupt fires.
rtc=/sys/class/rtc/rtc0
[ -d $rtc ] || fail "no rtc0"
irqs() { sed -n 's/^ *8: *\([0-9]*\) .*/\1/p' /proc/interrupts; }
# What the driver says of the alarm, for a failure's line.
state() {
    echo "IRQ 8 count $(irqs), was $before;" $(grep -E 'rtc_time|alrm_time|alarm_IRQ' /proc/driver/rtc)
}
before=$(irqs)
echo +2 >$rtc/wakealarm || fail "setting the alarm failed"
within 10 [ -z "$(cat $rtc/wakealarm)" ] || fail "the alarm did not fire within 10 s: $(state)"
[ "$(irqs)" -gt "$before" ] || fail "the alarm went without an interrupt on IRQ 8: $(state)"
pass "alarm fired on IRQ 8; since_epoch=$(cat $rtc/since_epoch)"
