# The first guest firmware: entered at 1 MB in 32-bit protected mode with
# paging off, through the jump the domain builder writes at address 0. It
# checks the HVM information table and the E820 map it was given, reports
# the result as one line on the platform device's log port and ends the run
# through the board's shutdown port.

    .set LOG_PORT, 0x12
    .set SHUTDOWN_PORT, 0x8900
    .set HVM_INFO, 0x9F800
    .set E820_COUNT, 0x901E8
    .set E820_MAP, 0x902D0

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp

    call check_hvm_info
    test %eax, %eax
    jnz 1f
    mov $bad_info, %esi
    jmp report
1:  call check_e820
    test %eax, %eax
    jnz 2f
    mov $bad_e820, %esi
    jmp report
2:  mov $good, %esi

report:
    mov $LOG_PORT, %dx
3:  lodsb
    test %al, %al
    jz 4f
    outb %al, %dx
    jmp 3b

4:  mov $shutdown, %esi
    mov $SHUTDOWN_PORT, %dx
5:  lodsb
    test %al, %al
    jz halt
    outb %al, %dx
    jmp 5b

halt:
    cli
    hlt
    jmp halt

# eax = 1 when "HVM INFO" is there with its length and a zero byte sum.
check_hvm_info:
    mov $HVM_INFO, %esi
    xor %eax, %eax
    cmpl $0x204D5648, (%esi)        # "HVM "
    jne 9f
    cmpl $0x4F464E49, 4(%esi)       # "INFO"
    jne 9f
    mov 8(%esi), %ecx               # length
    cmp $24, %ecx
    jb 9f
    cmp $0x800, %ecx
    ja 9f
    xor %edx, %edx
6:  add (%esi), %dl
    inc %esi
    loop 6b
    test %dl, %dl
    jnz 9f
    cmpl $1, HVM_INFO + 16           # nr_vcpus
    jne 9f
    mov $1, %eax
9:  ret

# eax = 1 when the map has 5 or 6 entries, RAM at 0 and at 1 MB, and the
# firmware's own range inside the RAM at 1 MB.
check_e820:
    xor %eax, %eax
    movzbl E820_COUNT, %ecx
    cmp $5, %ecx
    jb 9f
    cmp $6, %ecx
    ja 9f
    mov $E820_MAP, %esi
    cmpl $0, (%esi)                  # entry 0: RAM from 0
    jne 9f
    cmpl $1, 16(%esi)
    jne 9f
    cmpl $0x100000, 60(%esi)         # entry 3: RAM from 1 MB
    jne 9f
    cmpl $1, 76(%esi)
    jne 9f
    mov 68(%esi), %edx               # its size covers this image
    cmp $(image_end - 0x100000), %edx
    jb 9f
    mov $1, %eax
9:  ret

    .section .data
good:     .asciz "guestfw: hvm_info_table and e820 map ok\n"
bad_info: .asciz "guestfw: bad hvm_info_table\n"
bad_e820: .asciz "guestfw: bad e820 map\n"
shutdown: .asciz "Shutdown"

    .section .bss
    .balign 16
    .skip 4096
stack_top:
