# A firmware that writes the I/O request page, which lies in its physical
# map above its RAM: by default a string read whose buffer runs over the
# slot being served; with STATE_4, a state no side ever writes, before an
# MMIO read. Either request must end this domain with one line, never the
# device model nor the guest's later accesses.

    # The default machine's frames end at 0x850 (its 8 MB and the device
    # model's own); the request page is the second from the top.
    .set IOREQ_PAGE, 0x84E000
    .set SLOT_FLAGS, IOREQ_PAGE + 32
    .set UNUSED_PORT, 0x402
    .set UNUSED_MMIO, 0xF0000000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    mov $t_start, %esi
    call log_string
#ifdef STATE_4
    movb $4, SLOT_FLAGS
    mov UNUSED_MMIO, %eax
#else
    cld
    mov $IOREQ_PAGE - 64, %edi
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
