# The standard VGA (with -std-vga): its PCI function, and the kernel's bochs
# driver binding it with a framebuffer console.
# modules: bochs
vga=
for f in /sys/bus/pci/devices/*; do
    [ "$(cat $f/class)" = 0x030000 ] && vga=$f
done
[ -n "$vga" ] || skip "the board has no VGA function"
id=$(sed 's/0x//' $vga/vendor):$(sed 's/0x//' $vga/device)
[ "$id" = 1234:1111 ] || fail "the VGA function is $id"
within 10 [ -e $vga/driver ] || fail "no driver bound ${vga##*/}"
driver=$(basename $(readlink $vga/driver))
within 5 grep -q . /proc/fb || fail "$driver bound ${vga##*/} but made no framebuffer"
grep -l -q 'frame buffer' /sys/class/vtconsole/vtcon*/name ||
    fail "no framebuffer console: $(cat /sys/class/vtconsole/vtcon*/name | tr '\n' ' ')"
pass "${vga##*/} $id bound by $driver; $(head -n 1 /proc/fb) with a framebuffer console"
