# The BIOS firmware: carries a standard PC BIOS and two VGA BIOSes (standard
# and Cirrus) as data, puts them where a PC has its ROMs (here plain guest
# RAM: the system BIOS in the top 128 KB below 1 MB, the VGA BIOS for the
# board's adapter at 0xC0000) and enters the BIOS at its reset vector,
# F000:FFF0, in real mode. The images stay as their packages ship them;
# nothing here patches them.

    .set SYSTEM_BIOS_BASE, 0xE0000
    .set SYSTEM_BIOS_SIZE, 0x20000
    .set VGA_BIOS_BASE, 0xC0000
    .set CIRRUS_ID_CLGD5446, 0xB8
    .set CIRRUS_ID_CLGD5430, 0xA0
    .set CODE16, 0x08
    .set DATA16, 0x10
    .set CODE16_BASE, 0x100000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    cld

    # A 64 KB BIOS image belongs in the top half of the window.
    mov $system_bios, %esi
    mov $system_bios_end - system_bios, %ecx
    mov $SYSTEM_BIOS_BASE + SYSTEM_BIOS_SIZE, %edi
    sub %ecx, %edi
    rep movsb

    # A Cirrus adapter answers its device id in CR27 and needs the Cirrus
    # VGA BIOS; any other adapter gets the standard one.
    mov $0x3D4, %dx
    mov $0x27, %al
    out %al, %dx
    inc %dx
    in %dx, %al
    mov $vga_bios, %esi
    mov $vga_bios_end - vga_bios, %ecx
    cmp $CIRRUS_ID_CLGD5446, %al
    je cirrus_adapter
    cmp $CIRRUS_ID_CLGD5430, %al
    jne copy_vga_bios
cirrus_adapter:
    mov $cirrus_vga_bios, %esi
    mov $cirrus_vga_bios_end - cirrus_vga_bios, %ecx
copy_vga_bios:
    mov $VGA_BIOS_BASE, %edi
    rep movsb

    # Leave protected mode through 16-bit segments of 64 KB, as the processor
    # requires, with the interrupt vector table a BIOS finds after a reset.
    lgdt gdt_descriptor
    lidt real_mode_idt
    ljmp $CODE16, $to_real_mode - CODE16_BASE

    .code16
to_real_mode:
    mov $DATA16, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov %cr0, %eax
    and $0xFFFFFFFE, %eax
    mov %eax, %cr0
    ljmp $0xF000, $0xFFF0

    .section .data
    .balign 8
gdt:
    .quad 0
    .quad 0x00009B100000FFFF        # CODE16: base CODE16_BASE, limit 64 KB
    .quad 0x000093000000FFFF        # DATA16: base 0, limit 64 KB
gdt_end:
gdt_descriptor:
    .word gdt_end - gdt - 1
    .long gdt
real_mode_idt:
    .word 0x3FF
    .long 0

    .balign 16
system_bios:
    .incbin SYSTEM_BIOS_IMAGE
system_bios_end:
    .if system_bios_end - system_bios > SYSTEM_BIOS_SIZE
    .error "the system BIOS image is larger than its window"
    .endif
vga_bios:
    .incbin VGA_BIOS_IMAGE
vga_bios_end:
cirrus_vga_bios:
    .incbin CIRRUS_VGA_BIOS_IMAGE
cirrus_vga_bios_end:

    .section .bss
    .balign 16
    .skip 1024
stack_top:
