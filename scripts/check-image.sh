#!/bin/sh
# Checks the linked hypervisor image: a 32-bit i386 relocatable object that
# links against nothing and has no global constructors.
set -eu
image=$1
fail() { echo "check-image: $image: $*" >&2; exit 1; }

header=$(readelf -h "$image")
echo "$header" | grep -q 'Class:.*ELF32' || fail "not ELF32"
echo "$header" | grep -q 'Type:.*REL (Relocatable file)' || fail "not relocatable"
echo "$header" | grep -q 'Machine:.*Intel 80386' || fail "not i386"

undefined=$(nm -u "$image")
[ -z "$undefined" ] || fail "undefined symbols:
$undefined"

ctors=$(objdump -h "$image" | awk '$2 == ".init_array" && $3 != "00000000"')
[ -z "$ctors" ] || fail "global constructors are not allowed"
exit 0
