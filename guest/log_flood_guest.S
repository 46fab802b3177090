# A firmware that repeats accesses each of which the core reports: reads of
# the PIT's control port, word reads of the PIC and byte reads of the local
# APIC, many thousand times, before it ends its run.

    .set PIT_CONTROL, 0x43
    .set PIC_COMMAND, 0x20
    .set LAPIC_VERSION, 0xFEE00030
    .set ROUNDS, 5000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    mov $ROUNDS, %ecx
1:  inb $PIT_CONTROL, %al
    inw $PIC_COMMAND, %ax
    movb LAPIC_VERSION, %al
    loop 1b
    mov $t_done, %esi
    call log_string
    jmp shutdown

#include "log_port.inc"

    .section .data
t_done: .asciz "log flood: done\n"

    .section .bss
    .balign 16
    .skip 1024
stack_top:
