# A firmware whose exceptions and interrupts the core must deliver on its
# behalf: a #GP whose selector error code has bit 15 set, raised while the
# handler's stack page is not yet mapped (the event goes again at the next
# entry); a task switch that fails on such a selector (#TS); a switch to a
# TSS with its trap bit (#DB); an x87 store to MMIO whose invalid operation
# the guest unmasks (#MF at the next FWAIT); and, with MMIO_STACK_INT, INT n with the
# stack in MMIO, which never completes (the guest stays in it). Each
# handler reports one line; the run then ends.

    .set CODE_SEL, 0x08
    .set DATA_SEL, 0x10
    .set TSS_MAIN, 0x18
    .set TSS_BAD_DS, 0x20
    .set TSS_TRAP, 0x28
    .set FAR_SEL, 0x8010        # beyond the GDT, bit 15 set
    .set FRESH_STACK, 0x380000  # a page the guest never touched
    .set MMIO_STACK, 0xF0001000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    lgdt gdt_desc
    ljmp $CODE_SEL, $1f
1:  mov $DATA_SEL, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs

    mov $gdt + TSS_MAIN, %edi
    mov $tss_main, %eax
    call set_tss_descriptor
    mov $gdt + TSS_BAD_DS, %edi
    mov $tss_bad_ds, %eax
    call set_tss_descriptor
    mov $gdt + TSS_TRAP, %edi
    mov $tss_trap, %eax
    call set_tss_descriptor
    mov $TSS_MAIN, %ax
    ltr %ax

    mov $1, %ecx
    mov $debug_handler, %eax
    call set_gate
    mov $10, %ecx
    mov $invalid_tss_handler, %eax
    call set_gate
    mov $13, %ecx
    mov $gp_handler, %eax
    call set_gate
    mov $16, %ecx
    mov $math_fault_handler, %eax
    call set_gate
    mov $0x40, %ecx
    mov $int40_handler, %eax
    call set_gate
    lidt idt_desc

    # #GP(0x8010), its frame pushed onto a page not yet mapped.
    movl $after_gp, resume
    mov $FRESH_STACK, %esp
    mov $FAR_SEL, %ax
    mov %ax, %ds
after_gp:
    # A task switch that fails loading DS: #TS in the new task.
    movl $after_ts, resume
    ljmp $TSS_BAD_DS, $0
after_ts:
    # A task switch to a TSS with its trap bit: #DB after it.
    movl $after_trap, resume
    ljmp $TSS_TRAP, $0
after_trap:
    # FISTP of 1e10 to MMIO, invalid operation unmasked.
    clts                            # the task switches set TS
    mov %cr0, %eax
    or $0x20, %eax                  # NE: x87 errors are #MF
    mov %eax, %cr0
    movl $after_math_fault, resume
    fninit
    fldcw x87_control
    fldl ten_billion
    fistpl MMIO_STACK
    fwait
after_math_fault:
#ifdef MMIO_STACK_INT
    mov $t_mmio_int, %esi
    call log_string
    movl $after_int, resume
    mov $MMIO_STACK, %esp
    int $0x40
after_int:
#endif
    jmp shutdown

# Each handler reports and goes on at `resume` on the firmware's stack.
gp_handler:
    pop %eax
    mov $t_gp, %esi
    jmp report
invalid_tss_handler:
    pop %eax
    mov $t_ts, %esi
    jmp report
debug_handler:
    xor %eax, %eax
    mov $t_db, %esi
    jmp report
math_fault_handler:
    fnstsw %ax
    fnclex
    movzbl %al, %eax
    mov $t_mf, %esi
    jmp report
int40_handler:
    mov $0x40, %eax
    mov $t_int, %esi
report:
    mov $DATA_SEL, %bx
    mov %bx, %ds
    mov %bx, %ss
    mov $stack_top, %esp
    call log_value
    jmp *resume

# The 32-bit available TSS at %eax into the descriptor at %edi.
set_tss_descriptor:
    mov %eax, %edx
    shl $16, %eax
    or $103, %eax
    mov %eax, (%edi)
    mov %edx, %eax
    and $0xFF000000, %eax
    or $0x8900, %eax
    shr $16, %edx
    and $0xFF, %edx
    or %edx, %eax
    mov %eax, 4(%edi)
    ret

# An interrupt gate for vector %ecx to the handler at %eax.
set_gate:
    lea idt(, %ecx, 8), %edi
    mov %eax, %edx
    and $0xFFFF, %edx
    or $(CODE_SEL << 16), %edx
    mov %edx, (%edi)
    and $0xFFFF0000, %eax
    or $0x8E00, %eax
    mov %eax, 4(%edi)
    ret

#include "log_port.inc"

# A TSS whose segments are the flat ones, but DS as given; its trace bit as
# given. Entered at after_ts (never reached: the switch faults first) or
# after_trap.
.macro task eip, ds, trace
    .long 0, 0, 0, 0, 0, 0, 0, 0      # link, esp0-ss2, cr3
    .long \eip, 2                     # eip, eflags
    .long 0, 0, 0, 0, stack_top, 0, 0, 0
    .long DATA_SEL, CODE_SEL, DATA_SEL, \ds, DATA_SEL, DATA_SEL, 0
    .word \trace, 104
.endm

    .section .data
    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF
    .quad 0x00CF92000000FFFF
    .quad 0, 0, 0
gdt_end:
gdt_desc:
    .word gdt_end - gdt - 1
    .long gdt
idt_desc:
    .word 256 * 8 - 1
    .long idt
resume: .long 0
    .balign 8
ten_billion: .double 1e10
x87_control: .word 0x37E          # all masked but invalid operation

    .balign 16
tss_main:   task 0, DATA_SEL, 0
tss_bad_ds: task after_ts, FAR_SEL, 0
tss_trap:   task after_trap, DATA_SEL, 1

t_gp:       .asciz "#GP error code"
t_ts:       .asciz "#TS error code"
t_db:       .asciz "#DB after the task switch"
t_int:      .asciz "INT n delivered"
t_mf:       .asciz "#MF x87 status"
t_mmio_int: .asciz "INT n with its stack in MMIO\n"

    .section .bss
    .balign 8
idt: .skip 256 * 8
    .balign 16
    .skip 4096
stack_top:
