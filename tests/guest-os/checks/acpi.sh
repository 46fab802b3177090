# ACPI: the kernel took the BIOS's tables, found the PM timer of the board's
# power-management function at its PM base and the soft-off state that ends
# the run (the host sees the power-off's status).
[ -e /sys/firmware/acpi/tables/FACP ] || fail "no ACPI FADT"
log=$(dmesg)
echo "$log" | grep -q 'ACPI: PM-Timer IO Port: 0xb008' ||
    fail "no PM timer at 0xB008: $(echo "$log" | grep PM-Timer)"
echo "$log" | grep -q 'ACPI: PM: (supports .*S5' ||
    fail "no soft-off state: $(echo "$log" | grep supports)"
pass "tables $(ls /sys/firmware/acpi/tables | tr '\n' ' ')PM timer at 0xB008; S5"
