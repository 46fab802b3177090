// A boot sector for the BIOS firmware's tests: the BIOS loads it at
// 0000:7C00 from the first floppy or hard disk; it writes one line to the
// first serial port (polling the transmitter, no interrupts) and ends the
// run through the board's shutdown port. Built with STAY_AFTER_LINE it
// waits instead, halted with interrupts on, leaving the screen as the BIOS
// left it until the monitor ends the run (halting with interrupts off
// would switch the processor off and end the run). Built with
// SPIN_AFTER_LINE it first spins with interrupts on until the BIOS has
// counted 18 timer ticks, and after its line spins so for good. Built
// with RESET_ONCE it first resets the machine through the keyboard
// controller, once: a mark in guest RAM at 5000:0000, which the restart
// keeps, tells the second boot.
// With VBE_MODE it first asks the VGA BIOS for that mode. Built with
// ECHO_INPUT it turns the PS/2 mouse on after its line and, polling the
// keyboard controller with interrupts off, writes each byte the keyboard
// or the mouse sends as a line "k 1e" or "m 08" on the serial port.
#include "boot_sector_io.inc"

    .code16
    .text
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %ss
    mov $0x7C00, %sp
#ifdef SPIN_AFTER_LINE
    // Spins with interrupts on and no other exit, never halting: the
    // BIOS's timer ticks must still arrive, 18 of them before the line.
    sti
    mov 0x46C, %bx
1:  mov 0x46C, %ax
    sub %bx, %ax
    cmp $18, %ax
    jb 1b
    cli
#endif
    cld
#ifdef RESET_ONCE
    mov $0x5000, %ax
    mov %ax, %es
    cmpb $0x5A, %es:0
    je 1f
    movb $0x5A, %es:0
    mov $0xFE, %al
    out %al, $0x64
2:  hlt
    jmp 2b
1:
#endif
#ifdef VBE_MODE
    mov $0x4F02, %ax
    mov $VBE_MODE, %bx
    int $0x10
#endif
    serial_init
    mov $line, %si
next:
    lodsb
    test %al, %al
    jz sent
    mov %al, %ah
    serial_put
    jmp next
sent:
    serial_drain
#ifdef STAY_AFTER_LINE
    sti
1:  hlt
    jmp 1b
#endif
#ifdef ECHO_INPUT
    mov $0xA8, %al              // the auxiliary port on
    out %al, $0x64
    mov $0xD4, %al              // the next byte goes to the mouse:
    out %al, $0x64
    mov $0xF4, %al              // reporting on
    out %al, $0x60
echo:
    in $0x64, %al
    test $1, %al
    jz echo
    mov $'k', %bh
    test $0x20, %al
    jz 1f
    mov $'m', %bh
1:  in $0x60, %al
    mov %al, %bl
    mov %bh, %ah
    serial_put
    mov $' ', %ah
    serial_put
    mov %bl, %ah
    shr $4, %ah
    call put_hex_digit
    mov %bl, %ah
    and $0x0F, %ah
    call put_hex_digit
    mov $'\r', %ah
    serial_put
    mov $'\n', %ah
    serial_put
    jmp echo

// Writes the hex digit of %ah.
put_hex_digit:
    add $'0', %ah
    cmp $'9', %ah
    jbe 1f
    add $('a' - '9' - 1), %ah
1:  serial_put
    ret
#endif
#ifdef SPIN_AFTER_LINE
    sti
5:  jmp 5b
#endif
    end_run shutdown
line:
    .asciz "boot sector: hello from the first serial port\r\n"

shutdown:
    .asciz "Shutdown"
    .org 510
    .byte 0x55, 0xAA
