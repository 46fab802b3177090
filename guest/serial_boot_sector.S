// A boot sector for the BIOS firmware's tests: the BIOS loads it at
// 0000:7C00 from the first floppy or hard disk; it writes one line to the
// first serial port (polling the transmitter, no interrupts) and ends the
// run through the board's shutdown port. Built with STAY_AFTER_LINE it
// waits instead, halted with interrupts on, leaving the screen as the BIOS
// left it until the monitor ends the run (halting with interrupts off
// would switch the processor off and end the run).
    .code16
    .text
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %ss
    mov $0x7C00, %sp
    cld
    // 115200 baud, 8 data bits, no parity, 1 stop bit.
    mov $0x3FB, %dx
    mov $0x80, %al
    out %al, %dx
    mov $0x3F8, %dx
    mov $1, %al
    out %al, %dx
    inc %dx
    xor %al, %al
    out %al, %dx
    mov $0x3FB, %dx
    mov $0x03, %al
    out %al, %dx
    mov $line, %si
next:
    lodsb
    test %al, %al
    jz sent
    mov %al, %ah
    mov $0x3FD, %dx
1:  in %dx, %al
    test $0x20, %al             // transmit holding register empty
    jz 1b
    mov $0x3F8, %dx
    mov %ah, %al
    out %al, %dx
    jmp next
sent:
    mov $0x3FD, %dx
1:  in %dx, %al
    test $0x40, %al             // transmitter empty: the line is out
    jz 1b
#ifdef STAY_AFTER_LINE
    sti
1:  hlt
    jmp 1b
#endif
    mov $shutdown, %si
    mov $0x8900, %dx
1:  lodsb
    test %al, %al
    jz 2f
    out %al, %dx
    jmp 1b
2:  cli
    hlt
    jmp 2b
line:
    .asciz "boot sector: hello from the first serial port\r\n"
shutdown:
    .asciz "Shutdown"
    .org 510
    .byte 0x55, 0xAA
