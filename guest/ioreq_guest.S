# A firmware that writes the I/O request page, which lies in its physical
# map above its RAM: by default a string read whose buffer runs over the
# slot being served; with STATE_4, a state no side ever writes, before an
# MMIO read. Either request must end this domain with one line, never the
# device model nor the guest's later accesses.

    # The request page is the second frame from the top of low memory,
    # whatever the machine's size: the E820 map's reserved entry at that top
    # (its fifth, at 0x902D0 + 4 x 20) starts two pages below it.
    .set E820_TOP_RESERVED, 0x902D0 + 4 * 20
    .set UNUSED_PORT, 0x404
    .set UNUSED_MMIO, 0xF0000000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    mov $t_start, %esi
    call log_string
    mov E820_TOP_RESERVED, %edi
    add $0x2000, %edi
#ifdef STATE_4
    movb $4, 32(%edi)
    mov UNUSED_MMIO, %eax
#else
    cld
    sub $64, %edi
    mov $64, %ecx
    mov $UNUSED_PORT, %dx
    rep insl
#endif
    mov $t_survived, %esi
    call log_string
    jmp shutdown

#include "log_port.inc"

    .section .data
t_start:    .asciz "ioreq guest: writing the request page\n"
t_survived: .asciz "ioreq guest: still running\n"

    .section .bss
    .balign 16
    .skip 1024
stack_top:
