# The PS/2 keyboard and mouse behind the i8042: both input devices present.
# modules: psmouse
devices() { cat /proc/bus/input/devices; }
has() { devices | grep -q "$1"; }
within 10 has 'Name="AT Translated Set 2 keyboard"' || fail "no AT keyboard: $(devices | grep Name=)"
within 10 has 'Name=".*PS/2.*Mouse"' || fail "no PS/2 mouse: $(devices | grep Name=)"
pass "$(devices | sed -n 's/^N: Name="\(.*\)"/\1/p' | tr '\n' ';')"
