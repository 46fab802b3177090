# A firmware whose stack instructions read MMIO more often than one answer
# at a time can serve: POPA (eight reads upwards) and ENTER with nesting
# level 5 (four reads downwards from EBP), on the VGA window, which holds
# what was written to it. Each must complete; what it read goes out on the
# log port.

    .set MMIO_AREA, 0xA0000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    mov $MMIO_AREA + 0xE0, %edi     # dwords 0x38 to 0x87: their own index
    mov $0x38, %eax
1:  stosl
    inc %eax
    cmp $0x88, %eax
    jne 1b

    mov $MMIO_AREA + 0x200, %esp
    popa
    mov $stack_top, %esp
    mov $t_popa, %esi
    call log_value

    mov $MMIO_AREA + 0x100, %ebp
    enter $0, $5
    mov 4(%esp), %eax               # the last item copied from the old frame
    mov $stack_top, %esp
    mov $t_enter, %esi
    call log_value
    jmp shutdown

#include "log_port.inc"

    .section .data
t_popa:  .asciz "POPA from MMIO: EAX"
t_enter: .asciz "ENTER 5 from MMIO: item"

    .section .bss
    .balign 16
    .skip 1024
stack_top:
