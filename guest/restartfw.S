# A firmware that restarts the machine: each start reports "restartfw:
# start N" on the platform device's log port, with "ok" when the processor
# came in as it does at power-on (EAX 1, CR0 with only PE and ET, interrupts
# off, the FPU's control word and stack as FNINIT leaves them). Each start
# then changes the FPU's control word and pushes a value, which the next
# start must not see. Starts 1 and 2 then reset the machine through the keyboard
# controller (built with TRIPLE_FAULT: by a breakpoint with an empty
# interrupt table, which faults on to a triple fault); start 3 suspends to RAM through the PM1a control port (the
# processor goes on), reports "restartfw: resumed" and halts with interrupts
# off. The count lives in guest
# RAM at 2 MB, outside the firmware's image, which a restart writes again.

    .set LOG_PORT, 0x12
    .set KBC_COMMAND, 0x64
    .set KBC_PULSE_RESET, 0xFE
    .set COUNT, 0x200000
    .set PM1A_CONTROL, 0x1F44
    .set SLEEP_S3, 0x3400               # sleep type 5 with SLP_EN

    .code32
    .section .text
    .globl _start
_start:
    mov %eax, %ebx                  # EAX as the processor came in
    mov $stack_top, %esp
    pushf
    pop %edi                        # EFLAGS likewise
    incl COUNT

    mov $start, %esi
    call log
    mov COUNT, %eax
    add $'0', %al
    mov $LOG_PORT, %dx
    outb %al, %dx
    mov $bad, %esi
    cmp $1, %ebx
    jne 1f
    mov %cr0, %eax
    cmp $0x11, %eax
    jne 1f
    test $0x200, %edi
    jnz 1f
    fnstcw fpu_control
    cmpw $0x37F, fpu_control
    jne 1f
    fnstsw %ax
    test $0x3800, %ax               # the stack's top
    jnz 1f
    mov $ok, %esi
1:  call log
    fldcw changed_control
    fld1

    cmpl $3, COUNT
    jae suspend
#ifdef TRIPLE_FAULT
    lidt empty_idt
    int3
#else
    mov $KBC_PULSE_RESET, %al
    outb %al, $KBC_COMMAND
#endif
halt:
    cli
    hlt
    jmp halt

suspend:
    mov $SLEEP_S3, %ax
    mov $PM1A_CONTROL, %dx
    outw %ax, %dx
    mov $resumed, %esi
    call log
    jmp halt

# Writes the string at esi to the log port.
log:
    mov $LOG_PORT, %dx
2:  lodsb
    test %al, %al
    jz 3f
    outb %al, %dx
    jmp 2b
3:  ret

    .section .data
start: .asciz "restartfw: start "
ok: .asciz ", ok\n"
bad: .asciz ", not the power-on state\n"
resumed: .asciz "restartfw: resumed\n"
changed_control: .word 0x0272
empty_idt: .word 0
    .long 0

    .section .bss
    .balign 16
fpu_control: .skip 4
    .skip 1024
stack_top:
