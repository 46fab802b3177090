# ACPI: the kernel took the BIOS's tables and has the PM timer of the
# board's power-management function among its clocks; the power-off that
# ends the run goes through ACPI too, and the host sees its status.
[ -e /sys/firmware/acpi/tables/FACP ] || fail "no ACPI FADT"
clocks=$(cat /sys/devices/system/clocksource/clocksource0/available_clocksource)
echo "$clocks" | grep -q acpi_pm || fail "no PM timer among the clocks: $clocks"
pass "tables $(ls /sys/firmware/acpi/tables | tr '\n' ' ')clocks $clocks"
