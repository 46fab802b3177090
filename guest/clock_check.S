# A firmware that compares the clocks a guest can read against the ACPI PM
# timer, and reports each on the platform device's log port as one line of
# hexadecimal counts:
#   "pit <PM ticks>": PIT channel 2 counting 23865 ticks in mode 0, polled
#     on port 0x61 as an operating system checks its PM timer's rate (71594
#     PM ticks are expected);
#   "tsc <TSC ticks> <PM ticks>": 100 ms of PM ticks, once while the device
#     model serves a port write after another and once with no request;
#   "lapic <APIC timer ticks> <PM ticks>": the local APIC timer counting down
#     at divide-by-1 over 500 ms of PM ticks (long enough that one late
#     device-model round trip at either end stays inside the test's margin).
# Then it ends the run through the shutdown port.

    .set LOG_PORT, 0x12
    .set DEBUG_PORT, 0x402
    .set PM_TIMER, 0x1F48
    .set PM_100MS, 357954
    .set PM_500MS, 1789772
    .set LAPIC, 0xFEE00000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp

    # The PIT's channel 2 against the PM timer.
    inb $0x61, %al
    and $0xFD, %al
    or $0x01, %al               # gate high, speaker off
    outb %al, $0x61
    mov $0xB0, %al              # channel 2, mode 0, both bytes, binary
    outb %al, $0x43
    mov $(23865 & 0xFF), %al
    outb %al, $0x42
    outb %al, $0x80
    mov $(23865 >> 8), %al
    outb %al, $0x42
    outb %al, $0x80
    call pm_read
    mov %eax, %ebx
1:  inb $0x61, %al
    outb %al, $0x80
    test $0x20, %al
    jz 1b
    call pm_read
    sub %ebx, %eax
    and $0xFFFFFF, %eax
    mov $pit_text, %esi
    call log_text
    call log_hex
    call log_newline

    # The TSC against the PM timer, with and without device-model requests.
    mov $1, %ebp
2:  call pm_read
    mov %eax, %ebx
    rdtsc
    mov %eax, %edi
3:  test %ebp, %ebp
    jz 4f
    mov $DEBUG_PORT, %dx
    outb %al, %dx
4:  call pm_read
    sub %ebx, %eax
    and $0xFFFFFF, %eax
    cmp $PM_100MS, %eax
    jb 3b
    mov %eax, %ecx
    rdtsc
    sub %edi, %eax
    mov $tsc_text, %esi
    call log_text
    call log_hex
    mov %ecx, %eax
    call log_hex
    call log_newline
    dec %ebp
    jns 2b

    # The local APIC timer against the PM timer.
    movl $0x1FF, LAPIC + 0xF0   # software-enabled
    movl $0x10000, LAPIC + 0x320  # timer masked, one-shot
    movl $0xB, LAPIC + 0x3E0    # divide by 1
    movl $0xFFFFFFFF, LAPIC + 0x380
    call pm_read
    mov %eax, %ebx
    mov LAPIC + 0x390, %edi
5:  call pm_read
    sub %ebx, %eax
    and $0xFFFFFF, %eax
    cmp $PM_500MS, %eax
    jb 5b
    mov %eax, %ecx
    mov LAPIC + 0x390, %eax
    sub %eax, %edi
    mov %edi, %eax
    mov $lapic_text, %esi
    call log_text
    call log_hex
    mov %ecx, %eax
    call log_hex
    call log_newline

    mov $shutdown, %esi
    mov $0x8900, %dx
6:  lodsb
    test %al, %al
    jz 7f
    outb %al, %dx
    jmp 6b
7:  hlt
    jmp 7b

# The PM timer's 24-bit count in EAX, read as the chipset's erratum asks:
# three reads, the middle one kept when they are in order.
pm_read:
    push %ecx
    push %edx
    mov $PM_TIMER, %dx
1:  inl %dx, %eax
    mov %eax, %ecx
    inl %dx, %eax
    push %eax
    inl %dx, %eax
    pop %edx
    cmp %ecx, %edx
    jb 1b
    cmp %edx, %eax
    jb 1b
    mov %edx, %eax
    and $0xFFFFFF, %eax
    pop %edx
    pop %ecx
    ret

# The string at ESI on the log port.
log_text:
    push %eax
    push %edx
    mov $LOG_PORT, %dx
1:  lodsb
    test %al, %al
    jz 2f
    outb %al, %dx
    jmp 1b
2:  pop %edx
    pop %eax
    ret

# " " and EAX in eight hexadecimal digits on the log port.
log_hex:
    push %eax
    push %ecx
    push %edx
    mov %eax, %ecx
    mov $LOG_PORT, %dx
    mov $' ', %al
    outb %al, %dx
    push %ebx
    mov $8, %ebx
1:  rol $4, %ecx
    mov %ecx, %eax
    and $0xF, %eax
    mov hex_digits(%eax), %al
    outb %al, %dx
    dec %ebx
    jnz 1b
    pop %ebx
    pop %edx
    pop %ecx
    pop %eax
    ret

log_newline:
    push %eax
    push %edx
    mov $LOG_PORT, %dx
    mov $'\n', %al
    outb %al, %dx
    pop %edx
    pop %eax
    ret

    .section .data
pit_text: .asciz "pit"
tsc_text: .asciz "tsc"
lapic_text: .asciz "lapic"
hex_digits: .ascii "0123456789abcdef"
shutdown: .asciz "Shutdown"

    .section .bss
    .balign 16
    .skip 1024
stack_top:
