# The PCI functions: the ids and classes the board gives them, every BAR
# they decode assigned an address, and no resource conflict in the kernel log.
# The bench's board: the host bridge, the PIIX3's ISA bridge, IDE and USB, its
# power management, the standard VGA (-std-vga) and the platform device.
expected="00:00.0 8086:1237 0600 00:01.0 8086:7000 0601 00:01.1 8086:7010 0101 00:01.2 8086:7020 0c03 00:01.3 8086:7113 0680"
expected="$expected 00:02.0 1234:1111 0300 00:03.0 6e8b:0001 0100"
# The network checks' PCI adapters: NE2000 (RTL8029), RTL8139, then, past the
# slots automatic placement leaves out, PCnet, e1000 and 82557B.
expected="$expected 00:04.0 10ec:8029 0200 00:05.0 10ec:8139 0200 00:08.0 1022:2000 0200"
expected="$expected 00:09.0 8086:100e 0200 00:0a.0 8086:1229 0200"
# The ES1370 (-soundhw) and the SCSI adapter (-drive if=scsi).
expected="$expected 00:0b.0 1274:5000 0401 00:0c.0 1000:0012 0100"
found=
for f in /sys/bus/pci/devices/*; do
    found="$found${found:+ }${f##*/0000:} $(sed 's/0x//' $f/vendor):$(sed 's/0x//' $f/device) $(cut -c 3-6 $f/class)"
    # A BAR the function decodes has flags; one left at 0 was not assigned.
    unassigned=$(head -n 6 $f/resource | awk '$3 != "0x0000000000000000" && $1 == "0x0000000000000000"' | wc -l)
    [ "$unassigned" = 0 ] || fail "${f##*/} has $unassigned BARs without an address: $(head -n 6 $f/resource | tr '\n' ' ')"
done
[ "$found" = "$expected" ] || fail "found $found"
conflicts=$(dmesg | grep -i -E 'conflict|can.t claim|no space for|failed to assign' | head -n 3 | tr '\n' ' ')
[ -z "$conflicts" ] || fail "$conflicts"
pass "$found"
