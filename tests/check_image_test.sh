#!/bin/sh
# The image check refuses each kind of broken image and accepts a sound one.
# Usage: check_image_test.sh <check-image.sh> <zalt.ld>
set -u
check=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# image <name> <as flags> <ld flags> <assembly>: a linked object from source.
image() {
    printf '%s\n' "$4" >"$work/$1.s"
    as $2 "$work/$1.s" -o "$work/$1.o" && ld $3 -r "$work/$1.o" -o "$work/$1.elf"
}

# expect <name> <message or "ok">
expect() {
    out=$("$check" "$work/$1.elf" 2>&1)
    rc=$?
    if [ "$2" = ok ]; then
        [ $rc -eq 0 ] && return
    else
        [ $rc -ne 0 ] && echo "$out" | grep -q "$2" && return
    fi
    echo "FAIL $1: wanted '$2', got rc $rc: $out"
    failures=$((failures + 1))
}

sound='.text
nop
.data
.long 1
.bss
.space 16'
layout() {
    printf 'SECTIONS { %s }\n' "$1" >"$work/$2.ld"
    echo "-m elf_i386 -T $work/$2.ld"
}

image sound "--32" "-m elf_i386 -T $script" "$sound"
expect sound ok
image wide "--64" "-m elf_x86_64 -T $script" "$sound"
expect wide "not ELF32"
image undefined "--32" "-m elf_i386 -T $script" ".text
call elsewhere"
expect undefined "undefined symbols"
image ctor "--32" "-m elf_i386 -T $script" "$sound
.section .init_array, \"aw\"
.long 0"
expect ctor "global constructors"
image late_text "--32" "$(layout '.text 0x100 : { *(.text) } .data 0x200 : { *(.data) } .bss 0x300 : { *(.bss) }' late)" "$sound"
expect late_text "does not start with .text at 0"
image overlap "--32" "$(layout '.text 0 : { *(.text) . = 8; } .data 4 : { *(.data) } .bss 0x300 : { *(.bss) }' overlap)" "$sound"
expect overlap "overlaps"
image bss_first "--32" "$(layout '.text 0 : { *(.text) } .bss 0x100 : { *(.bss) } .data 0x200 : { *(.data) }' bss)" "$sound"
expect bss_first "zero-filled data does not come last"

image bound_sites "--32" "-m elf_i386 -T $script" "$sound
.text
cpuid_insn: cpuid
ret
sgdt_insn: sgdtl (%eax)
str_insn: str %ax"
expect bound_sites ok
image stray_cpuid "--32" "-m elf_i386 -T $script" "$sound
.text
cpuid_insn: cpuid
identify: cpuid
ret"
expect stray_cpuid "cpuid in identify"
image stray_sidt "--32" "-m elf_i386 -T $script" "$sound
.text
vmcs_setup: sidtl (%eax)"
expect stray_sidt "sidtl in vmcs_setup"

[ $failures -eq 0 ]
