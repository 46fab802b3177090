# The PenPartner tablet: enumerated, and bound by the wacom driver or the
# generic HID driver.
# modules: uhci_hcd usbhid hid_generic wacom
hid_driver() {
    for d in /sys/bus/hid/devices/*:056A:0000.*; do
        [ -e "$d/driver" ] && basename "$(readlink "$d/driver")" && return 0
    done
    return 1
}
within 30 hid_driver >/dev/null || fail "no HID driver bound the PenPartner: $(ls /sys/bus/hid/devices | tr '\n' ' ')"
pass "the PenPartner enumerates, bound by $(hid_driver)"
