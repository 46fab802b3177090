/*
 * A protected-mode guest for the timer image test, entered at guest address
 * 0 in flat protected mode with paging off: it loads its descriptor tables,
 * puts its local APIC in virtual-wire mode (software-enabled, LINT0 ExtINT)
 * so that the PIC's interrupts reach it, programs the PIC (IRQ 0 only, at vector 0x20) and PIT channel 0 (mode 2,
 * count 11932), says so on port 0x3F8, then halts with interrupts on; its
 * handler counts the ticks and ends each with an EOI. After 20 ticks it says
 * so on the same port and halts with interrupts off, which switches it off.
 */
#define AT(x) ((x) - timer_guest)
#define TICKS 20

	.section .rodata
	.globl timer_guest, timer_guest_end, timer_guest_ticks
	.code32
timer_guest:
	cli
	lgdt AT(gdt_desc)
	ljmp $0x08, $AT(1f)
1:	movw $0x10, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	movl $0x70000, %esp
	lidt AT(idt_desc)
	movl $0x1FF, 0xFEE000F0
	movl $0x700, 0xFEE00350
	movb $0x11, %al
	outb %al, $0x20
	movb $0x20, %al
	outb %al, $0x21
	movb $0x04, %al
	outb %al, $0x21
	movb $0x01, %al
	outb %al, $0x21
	movb $0xFE, %al
	outb %al, $0x21
	movb $0x34, %al
	outb %al, $0x43
	movb $0x9C, %al
	outb %al, $0x40
	movb $0x2E, %al
	outb %al, $0x40
	movw $0x3F8, %dx
	movb $'P', %al
	outb %al, %dx
	sti
2:	hlt
	cmpl $TICKS, AT(timer_guest_ticks)
	jb 2b
	cli
	movb $'D', %al
	outb %al, %dx
3:	hlt
	jmp 3b

tick:
	pushl %eax
	incl AT(timer_guest_ticks)
	movb $0x20, %al
	outb %al, $0x20
	popl %eax
	iret

	.balign 8
gdt:
	.quad 0
	.quad 0x00CF9A000000FFFF
	.quad 0x00CF92000000FFFF
gdt_desc:
	.word 23
	.long AT(gdt)
idt_desc:
	.word 0x21 * 8 - 1
	.long AT(idt)
timer_guest_ticks:
	.long 0
	.balign 8
idt:
	.fill 0x20, 8, 0
	.word AT(tick) & 0xFFFF
	.word 0x08
	.word 0x8E00
	.word AT(tick) >> 16
timer_guest_end:
