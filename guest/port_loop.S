# A firmware that never ends its run by itself: it reports one line on the
# platform device's log port, then writes a page of bytes to a port no
# device claims with one string instruction after another,
# so that the device model is nearly always serving a request that reads
# guest memory.

    .set LOG_PORT, 0x12
    .set IDLE_PORT, 0x404
    .set BLOCK_BYTES, 4096

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    mov $running, %esi
    mov $LOG_PORT, %dx
1:  lodsb
    test %al, %al
    jz 2f
    outb %al, %dx
    jmp 1b

2:  cld
    mov $IDLE_PORT, %dx
3:  mov $block, %esi
    mov $BLOCK_BYTES, %ecx
    rep outsb
    jmp 3b

    .section .data
running: .asciz "port loop running\n"
    .balign 4096
block: .fill BLOCK_BYTES, 1, 0x5A

    .section .bss
    .balign 16
    .skip 1024
stack_top:
