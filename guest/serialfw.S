# A firmware that talks on the first serial and parallel ports: one text
# out of COM1 (waiting for the transmitter before each byte), the same
# text strobed out of LPT1, then the board's shutdown port.

    .set COM1, 0x3F8
    .set LPT1, 0x378
    .set SHUTDOWN_PORT, 0x8900

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $line, %esi
1:  lodsb
    test %al, %al
    jz 3f
    mov %al, %ah
    mov $(COM1 + 5), %dx
2:  inb %dx, %al                   # line status: wait for THRE
    test $0x20, %al
    jz 2b
    mov $COM1, %dx
    mov %ah, %al
    outb %al, %dx
    jmp 1b

3:  mov $line, %esi
4:  lodsb
    test %al, %al
    jz 5f
    mov $LPT1, %dx
    outb %al, %dx
    mov $(LPT1 + 2), %dx
    mov $0x0D, %al                 # strobe with INIT and SELECT
    outb %al, %dx
    mov $0x0C, %al
    outb %al, %dx
    jmp 4b

5:  mov $shutdown, %esi
    mov $SHUTDOWN_PORT, %dx
6:  lodsb
    test %al, %al
    jz halt
    outb %al, %dx
    jmp 6b

halt:
    cli
    hlt
    jmp halt

    .section .data
line:     .asciz "serialfw: hello from the first ports\r\n"
shutdown: .asciz "Shutdown"
