# The RTC: its time, which the host compares with its own UTC
# (since_epoch=), and an alarm two seconds ahead whose interrupt fires.
rtc=/sys/class/rtc/rtc0
[ -d $rtc ] || fail "no rtc0"
now() { cat $rtc/since_epoch; }
irqs() { sed -n 's/^ *8: *\([0-9]*\) .*/\1/p' /proc/interrupts; }
clock=$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)
# What the driver says of the alarm, for a failure's line.
state() {
    echo "IRQ 8 count $(irqs), was $before; clock $clock;" \
        $(grep -E 'rtc_time|alrm_time|alarm_IRQ' /proc/driver/rtc)
}
before=$(irqs)
alarm=$(($(now) + 2))
echo $alarm >$rtc/wakealarm || fail "setting the alarm failed"
# The kernel's clock may run at another rate than the RTC (on the TSC before
# its watchdog finds it unstable): the wait ends 5 s past the alarm by the
# RTC's own time, or after 60 s of the kernel's.
for i in $(seq 1 60); do
    [ -z "$(cat $rtc/wakealarm)" ] || [ "$(now)" -gt $((alarm + 5)) ] && break
    sleep 1
done
[ -z "$(cat $rtc/wakealarm)" ] || fail "the alarm for $alarm had not fired at $(now): $(state)"
[ "$(irqs)" -gt "$before" ] || fail "the alarm went without an interrupt on IRQ 8: $(state)"
pass "alarm fired on IRQ 8; since_epoch=$(now)"
