# The PIIX3 UHCI function under uhci_hcd: the HID mouse, tablet and keyboard
# enumerate through the root ports and the hub the board put on the last of
# them, their descriptors as sysfs keeps them; usbhid makes input devices of
# them; a tablet move sent through the monitor reaches the guest's event
# device; a mouse plugged and unplugged through the monitor comes and goes.
# modules: uhci_hcd usbhid hid_generic evdev
usb=/sys/bus/usb/devices
within 20 [ -e /sys/bus/pci/drivers/uhci_hcd/0000:00:01.2 ] || fail "uhci_hcd has not bound 00:01.2"
# vendor:product:class:product string of every device on the bus.
ids() {
    for d in $usb/*; do
        [ -f $d/idVendor ] && echo "${d##*/}=$(cat $d/idVendor):$(cat $d/idProduct):$(cat $d/bDeviceClass):$(cat $d/product 2>/dev/null)"
    done
}
device_of() { ids | grep ":$1\$" | head -n 1 | cut -d = -f 1; }
on_bus() { [ -n "$(device_of "$1")" ]; }
for product in "GORF USB Tablet" "GORF USB Keyboard" "GORF USB Mouse"; do
    within 30 on_bus "$product" || fail "no $product on the bus: $(ids | tr '\n' ' ')"
done
hub=$(ids | grep '=0000:0000:09:GORF USB Hub$' | cut -d = -f 1)
[ -n "$hub" ] || fail "no hub: $(ids | tr '\n' ' ')"
mouse=$(device_of "GORF USB Mouse")
case $mouse in "$hub".*) ;; *) fail "the mouse at $mouse is not behind the hub at $hub" ;; esac
want="12 01 00 01 00 00 00 08 27 06 01 00 00 00 03 02 01 01 09 02 22 00 01 01 04 a0 32 09 04 00 00 01 03 01 02 07 09 21 01 00 00 01 22 34 00 07 05 81 03 04 00 0a"
got=$(od -An -tx1 -v $usb/$mouse/descriptors | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
[ "$got" = "$want" ] || fail "the mouse's descriptors read $got"
for product in "GORF USB Tablet" "GORF USB Keyboard" "GORF USB Mouse"; do
    within 20 grep -q "Name=.*$product" /proc/bus/input/devices || fail "no input device $product"
done

# The tablet's event device, read while the host moves the pointer to
# (1000, 2000) through the monitor.
ev=$(awk '/^N: Name=.*GORF USB Tablet/ {t = 1} t && /^H: / {for (i = 1; i <= NF; i++) if ($i ~ /^event/) print $i; t = 0}' /proc/bus/input/devices)
[ -n "$ev" ] || fail "the tablet has no event device"
timeout 30 od -An -tx1 -v -N 48 /dev/input/$ev >/tmp/tablet.ev &
reader=$!
sleep 3
echo "MONITOR mouse_move 1000 2000"
wait $reader
grep -q "03 00 00 00 e8 03 00 00" /tmp/tablet.ev && grep -q "03 00 01 00 d0 07 00 00" /tmp/tablet.ev ||
    fail "the tablet's events: $(tr '\n' ' ' </tmp/tablet.ev)"

# Hot-plug: a second mouse through the monitor, then away again.
before=$(ids | grep ':GORF USB Mouse$' | cut -d = -f 1 | tr '\n' ' ')
echo "MONITOR usb_add mouse"
new_mouse() { ids | grep ':GORF USB Mouse$' | cut -d = -f 1 | grep -v -x -F "$(echo $before | tr ' ' '\n')"; }
plugged_in() { [ -n "$(new_mouse)" ]; }
within 30 plugged_in || fail "the mouse plugged through the monitor did not appear"
plugged=$(new_mouse)
echo "MONITOR usb_del 0.$(cat $usb/$plugged/devnum)"
gone() { [ ! -e $usb/$plugged ]; }
within 30 gone || fail "the mouse unplugged through the monitor is still at $plugged"
pass "uhci_hcd on 00:01.2; tablet, keyboard, mouse behind hub $hub enumerate and are input devices; a tablet move reached $ev; a mouse came at $plugged and went"
