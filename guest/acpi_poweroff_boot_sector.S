// A boot program for the BIOS firmware's tests that powers the machine off
// as an ACPI operating system does, from the tables the BIOS built: it finds
// the RSDP in E0000-FFFFF, the FADT through the RSDT and the \_S5 package in
// the DSDT, checks that the PM timer the FADT names counts, writes one line
// naming the PM1a control port and the S5 sleep type to the first serial
// port, then writes that sleep type and then SLP_EN to PM1a control. Should
// the machine still run a second of PM-timer time later, or should a step
// fail, it writes what went wrong and ends the run through the board's
// shutdown port.
//
// Three sectors: the BIOS loads the first at 0000:7C00, which loads the other
// two behind it and enters 32-bit protected mode with flat segments, as the
// tables may lie above 1 MB.
#include "boot_sector_io.inc"

    .code16
    .text
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7C00, %sp
    cld
    mov $0x0202, %ax                // read two sectors
    mov $0x7E00, %bx
    mov $0x0002, %cx                // cylinder 0, sector 2
    xor %dh, %dh                    // head 0 of the boot drive in %dl
    int $0x13
    jc read_failed
    lgdtl gdt_descriptor
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmp $0x08, $protected

read_failed:
    end_run shutdown

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF        // 0x08: flat 32-bit code
    .quad 0x00CF92000000FFFF        // 0x10: flat data
gdt_descriptor:
    .word gdt_descriptor - gdt - 1
    .long gdt
shutdown:
    .asciz "Shutdown"
    .org 510
    .byte 0x55, 0xAA

    .code32
protected:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7C00, %esp
    serial_init

    // The RSDP: on a 16-byte boundary in E0000-FFFFF.
    mov $0xE0000, %esi
find_rsdp:
    cmpl $0x20445352, (%esi)        // "RSD "
    jne 1f
    cmpl $0x20525450, 4(%esi)       // "PTR "
    je found_rsdp
1:  add $16, %esi
    cmp $0x100000, %esi
    jb find_rsdp
    mov $no_rsdp, %esi
    jmp fail

    // The FADT: the RSDT entry whose table is "FACP".
found_rsdp:
    mov 16(%esi), %ebx              // the RSDT
    mov 4(%ebx), %ecx
    add %ebx, %ecx                  // its end
    lea 36(%ebx), %esi
find_fadt:
    cmp %ecx, %esi
    jae 1f
    lodsl
    cmpl $0x50434146, (%eax)        // "FACP"
    jne find_fadt
    mov %eax, %ebx                  // the FADT from here on
    jmp find_s5_name
1:  mov $no_fadt, %esi
    jmp fail

    // The \_S5 package in the DSDT: NameString "_S5_", PackageOp, PkgLength
    // (its lead byte's bits 7-6 count the bytes that follow it), NumElements,
    // then the PM1a sleep type as ZeroOp, OneOp or BytePrefix and a byte.
find_s5_name:
    mov 40(%ebx), %esi              // the DSDT
    mov 4(%esi), %ecx
    add %esi, %ecx
1:  cmpl $0x5F35535F, (%esi)        // "_S5_"
    je found_s5
    inc %esi
    cmp %ecx, %esi
    jb 1b
    jmp bad_s5
found_s5:
    cmpb $0x12, 4(%esi)             // PackageOp
    jne bad_s5
    movzbl 5(%esi), %eax
    shr $6, %eax
    lea 7(%esi,%eax), %esi          // the first element
    movzbl (%esi), %ebp
    cmp $0x0A, %ebp                 // BytePrefix
    jne 1f
    movzbl 1(%esi), %ebp
    jmp pm_timer
1:  cmp $1, %ebp                    // ZeroOp or OneOp: the value itself
    jbe pm_timer
bad_s5:
    mov $no_s5, %esi
    jmp fail

    // The PM timer counts: one of a thousand reads differs from the first.
pm_timer:
    mov 76(%ebx), %edx
    in %dx, %eax
    mov %eax, %edi
    mov $1000, %ecx
1:  in %dx, %eax
    cmp %eax, %edi
    jne report
    loop 1b
    mov $timer_stands, %esi
    jmp fail

report:
    mov $control_is, %esi
    call print
    mov 64(%ebx), %eax
    mov $4, %ecx
    call print_hex
    mov $type_is, %esi
    call print
    mov %ebp, %eax
    mov $1, %ecx
    call print_hex
    mov $line_end, %esi
    call print
    serial_drain

    // Power off: the sleep type first, then SLP_EN with it.
    mov 64(%ebx), %edx
    in %dx, %ax
    and $0xE3FF, %ax
    mov %ebp, %ecx
    shl $10, %ecx
    or %cx, %ax
    out %ax, %dx
    or $0x2000, %ax
    out %ax, %dx

    // Still here: a second of PM-timer ticks (the timer may have 24 bits).
    mov 76(%ebx), %edx
    in %dx, %eax
    mov %eax, %edi
1:  in %dx, %eax
    sub %edi, %eax
    and $0xFFFFFF, %eax
    cmp $3579545, %eax
    jb 1b
    mov $still_running, %esi

fail:
    push %esi
    mov $prefix, %esi
    call print
    pop %esi
    call print
    mov $line_end, %esi
    call print
    serial_drain
    end_run shutdown

// Writes the zero-terminated string at %esi to the first serial port.
print:
    lodsb
    test %al, %al
    jz 1f
    call putc
    jmp print
1:  ret

// Writes the low %ecx hex digits of %eax, the highest first.
print_hex:
    push %ecx
    shl $2, %ecx
    ror %cl, %eax
    pop %ecx
1:  rol $4, %eax
    push %eax
    and $0xF, %al
    add $'0', %al
    cmp $'9', %al
    jbe 2f
    add $('a' - '9' - 1), %al
2:  call putc
    pop %eax
    loop 1b
    ret

// Writes %al to the first serial port.
putc:
    mov %al, %ah
    serial_put
    ret

prefix:
    .asciz "acpi boot sector: "
control_is:
    .asciz "acpi boot sector: PM1a control 0x"
type_is:
    .asciz ", S5 sleep type "
line_end:
    .asciz "\r\n"
no_rsdp:
    .asciz "no RSDP"
no_fadt:
    .asciz "no FADT"
no_s5:
    .asciz "no \\_S5 package"
timer_stands:
    .asciz "the PM timer stands still"
still_running:
    .asciz "still running after S5"
    .org 1536
