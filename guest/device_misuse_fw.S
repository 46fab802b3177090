# A firmware that misuses the board's devices as a hostile guest would (its
# steps are in device_misuse_fw.c): entered at 1 MB in 32-bit protected mode
# with paging off, it takes a stack and runs the steps, which end the run
# through the board's shutdown port.

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    call misuse_main
1:  cli
    hlt
    jmp 1b

    .section .bss
    .balign 16
    .space 16384
stack_top:

    .section .note.GNU-stack, "", @progbits
