#!/bin/sh
# Checks the linked hypervisor image: a 32-bit i386 relocatable object that
# links against nothing, has no global constructors, lays its allocated
# sections out from address 0 (code first, zero-filled data last, no
# overlaps), as the driver's loader copies them, and reads what its processor
# is (CPUID, SGDT, SIDT, STR) only at the sites a host processor binds.
set -eu
image=$1
fail() { echo "check-image: $image: $*" >&2; exit 1; }

header=$(readelf -h "$image")
echo "$header" | grep -q 'Class:.*ELF32' || fail "not ELF32"
echo "$header" | grep -q 'Data:.*little endian' || fail "not little endian"
echo "$header" | grep -q 'Type:.*REL (Relocatable file)' || fail "not relocatable"
echo "$header" | grep -q 'Machine:.*Intel 80386' || fail "not i386"

undefined=$(nm -u "$image")
[ -z "$undefined" ] || fail "undefined symbols:
$undefined"

sections=$(readelf -S -W "$image" | sed -n 's/^ *\[ *[0-9]*\] //p')
ctors=$(echo "$sections" | awk '($1 == ".init_array" || $1 == ".ctors") && $5 !~ /^0+$/')
[ -z "$ctors" ] || fail "global constructors are not allowed"

# Allocated sections that take space, by address: name type address size.
layout=$(echo "$sections" | awk '$7 ~ /A/ && $5 !~ /^0+$/ { print $3, $1, $2, $5 }' | sort)
[ -n "$layout" ] || fail "no allocated sections"
problem=$(echo "$layout" | awk '
function hex(s,  i, n) {
    n = 0
    s = tolower(s)
    for (i = 1; i <= length(s); i++)
        n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n
}
NR == 1 && (hex($1) != 0 || $2 != ".text") { print "the image does not start with .text at 0"; bad = 1; exit }
NR > 1 && hex($1) < end { print $2 " overlaps " last; bad = 1; exit }
{ end = hex($1) + hex($4); last = $2; type = $3 }
END { if (!bad && type != "NOBITS") print "zero-filled data does not come last" }')
[ -z "$problem" ] || fail "$problem"

# Each of these anywhere else would ask the host's own processor, whatever
# the processor the image runs on answers (core/hvm/vmx_insns.cpp).
stray=$(objdump -d --no-show-raw-insn "$image" | awk '
BEGIN { site["cpuid"] = "cpuid_insn"; site["sgdt"] = "sgdt_insn"
        site["sidt"] = "sidt_insn"; site["str"] = "str_insn" }
/^[0-9a-f]+ <.*>:$/ { fn = substr($2, 2, length($2) - 3); next }
$1 ~ /^[0-9a-f]+:$/ {
    m = $2
    if (m ~ /^(sgdt|sidt|str)[lw]$/) m = substr(m, 1, length(m) - 1)
    if ((m in site) && fn != site[m]) print $2 " in " fn " at " substr($1, 1, length($1) - 1)
}')
[ -z "$stray" ] || fail "instructions outside their bound sites:
$stray"
exit 0
