// A disk for the BIOS firmware's tests that boots into a protected-mode
// program of its own, as an operating system's loader does: the boot
// sector reads the program's sectors through INT 13h, enables A20, loads a
// flat GDT, sets CR0.PE and jumps to 32-bit code. The program turns on
// two-level paging with a #PF handler in its own IDT and takes three page
// faults (a page not present, a write to a read-only page, a page it takes
// away after use), then an x87 store to a page not present, which runs
// again after its fault and must store and pop once; then it remaps the PIC
// to 0x20/0x28, runs the PIT at 1 kHz and halts until 50 ticks came.
// It reports on the first serial port and ends the run.
#include "boot_sector_io.inc"

    .set PROGRAM_SECTORS, 4
    .set PAGE_DIR, 0x20000
    .set PAGE_TABLE, 0x21000
    .set IDT, 0x22000
    .set ABSENT_PAGE, 0x200000
    .set READ_ONLY_PAGE, 0x201000
    .set UNMAPPED_PAGE, 0x202000
    .set X87_PAGE, 0x203000
    .set STACK_TOP, 0x90000

    .code16
    .text
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7C00, %sp
    mov $(0x0200 + PROGRAM_SECTORS), %ax    // read, from sector 2 on
    mov $0x0002, %cx
    xor %dh, %dh
    mov $program, %bx
    int $0x13
    jc .
    in $0x92, %al                           // A20 through the fast gate
    or $2, %al
    and $0xFE, %al
    out %al, $0x92
    lgdt gdt_desc
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmp $0x08, $program

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF
    .quad 0x00CF92000000FFFF
gdt_desc:
    .word 3 * 8 - 1
    .long gdt

    .org 510
    .byte 0x55, 0xAA

    .code32
program:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $STACK_TOP, %esp
    cld
    serial_init

    // The first 4 MB mapped one to one, but for the two test pages.
    mov $PAGE_TABLE, %edi
    mov $0x003, %eax
    mov $1024, %ecx
1:  stosl
    add $0x1000, %eax
    loop 1b
    movl $0, PAGE_TABLE + (ABSENT_PAGE >> 12) * 4
    movl $0, PAGE_TABLE + (X87_PAGE >> 12) * 4
    movl $(READ_ONLY_PAGE | 1), PAGE_TABLE + (READ_ONLY_PAGE >> 12) * 4
    mov $PAGE_DIR, %edi
    xor %eax, %eax
    mov $1024, %ecx
    rep stosl
    movl $(PAGE_TABLE | 3), PAGE_DIR

    // An IDT with the #PF handler and the timer's vector 0x20.
    mov $IDT, %edi
    xor %eax, %eax
    mov $512, %ecx
    rep stosl
    mov $14, %ecx
    mov $page_fault, %eax
    call set_gate
    mov $0x20, %ecx
    mov $timer_tick, %eax
    call set_gate
    lidt idt_desc

    mov $PAGE_DIR, %eax
    mov %eax, %cr3
    mov %cr0, %eax
    or $0x80010000, %eax                    // PG, WP
    mov %eax, %cr0

    mov ABSENT_PAGE, %eax                   // not present: read fault
    movl $1, READ_ONLY_PAGE                 // read-only: write fault
    mov UNMAPPED_PAGE, %eax                 // mapped, then taken away
    movl $0, PAGE_TABLE + (UNMAPPED_PAGE >> 12) * 4
    invlpg UNMAPPED_PAGE
    mov UNMAPPED_PAGE, %eax
    mov $t_faults, %esi
    call put_string
    mov faults, %eax
    call put_hex
    mov $t_first, %esi
    call put_string
    mov fault_log, %eax
    call put_hex
    mov $t_code, %esi
    call put_string
    mov fault_log + 4, %eax
    call put_hex
    mov $t_second, %esi
    call put_string
    mov fault_log + 8, %eax
    call put_hex
    mov $t_code, %esi
    call put_string
    mov fault_log + 12, %eax
    call put_hex
    mov $t_eol, %esi
    call put_string

    fninit
    fld1
    fldl x87_value
    fstpl X87_PAGE                          // not present: it faults
    fstpl x87_below                         // what it left on the stack
    mov $t_x87, %esi
    call put_string
    mov X87_PAGE + 4, %eax
    call put_hex
    mov $t_below, %esi
    call put_string
    mov x87_below + 4, %eax
    call put_hex
    mov $t_eol, %esi
    call put_string

    // The PIC at 0x20/0x28 with only IRQ 0 open; the PIT at 1 kHz.
    mov $0x11, %al
    out %al, $0x20
    out %al, $0xA0
    mov $0x20, %al
    out %al, $0x21
    mov $0x28, %al
    out %al, $0xA1
    mov $4, %al
    out %al, $0x21
    mov $2, %al
    out %al, $0xA1
    mov $1, %al
    out %al, $0x21
    out %al, $0xA1
    mov $0xFE, %al
    out %al, $0x21
    mov $0xFF, %al
    out %al, $0xA1
    mov $0x34, %al
    out %al, $0x43
    mov $(1193 & 0xFF), %al
    out %al, $0x40
    mov $(1193 >> 8), %al
    out %al, $0x40
    sti
2:  hlt
    cmpl $50, ticks
    jb 2b
    cli
    mov $t_ticks, %esi
    call put_string
    end_run shutdown

// Counts the fault, logs CR2 and the error code, and maps the page
// writable.
page_fault:
    push %eax
    push %ebx
    mov faults, %ebx
    cmp $2, %ebx
    jae 3f
    mov %cr2, %eax
    mov %eax, fault_log(, %ebx, 8)
    mov 8(%esp), %eax
    mov %eax, fault_log + 4(, %ebx, 8)
3:  incl faults
    mov %cr2, %eax
    and $0xFFFFF000, %eax
    mov %eax, %ebx
    shr $12, %ebx
    or $3, %eax
    mov %eax, PAGE_TABLE(, %ebx, 4)
    mov %cr2, %eax
    invlpg (%eax)
    pop %ebx
    pop %eax
    add $4, %esp
    iret

timer_tick:
    push %eax
    incl ticks
    mov $0x20, %al
    out %al, $0x20
    pop %eax
    iret

// An interrupt gate for vector %ecx to the handler at %eax.
set_gate:
    lea IDT(, %ecx, 8), %edi
    mov %eax, %edx
    and $0xFFFF, %edx
    or $(0x08 << 16), %edx
    mov %edx, (%edi)
    and $0xFFFF0000, %eax
    or $0x8E00, %eax
    mov %eax, 4(%edi)
    ret

// The zero-terminated string at %esi, and %eax as eight hex digits, to the
// first serial port.
put_string:
    lodsb
    test %al, %al
    jz 4f
    mov %al, %ah
    push %esi
    serial_put
    pop %esi
    jmp put_string
4:  ret

put_hex:
    mov $8, %ecx
5:  rol $4, %eax
    push %eax
    and $0xF, %al
    add $0x30, %al
    cmp $0x39, %al
    jbe 6f
    add $0x27, %al
6:  mov %al, %ah
    serial_put
    pop %eax
    loop 5b
    ret

idt_desc:
    .word 256 * 8 - 1
    .long IDT
faults:    .long 0
ticks:     .long 0
fault_log: .long 0, 0, 0, 0
t_faults:  .asciz "pm boot: page faults "
t_first:   .asciz ", cr2 "
t_second:  .asciz "; cr2 "
t_code:    .asciz " code "
t_eol:     .asciz "\r\n"
t_ticks:   .asciz "pm boot: 50 timer ticks\r\n"
t_x87:     .asciz "pm boot: x87 store of 1234.5 high "
t_below:   .asciz ", then ST0 high "
    .balign 8
x87_value: .double 1234.5
x87_below: .quad 0
shutdown:  .asciz "Shutdown"

    .org 512 * (1 + PROGRAM_SECTORS)
