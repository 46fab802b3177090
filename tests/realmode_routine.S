/*
 * A BIOS-like real-mode routine for the real-mode image test, placed at
 * guest address 0x7C00: it sets up its vector table, makes a far call and
 * a software interrupt, moves a string, loops, prints on the debug port and
 * switches to protected mode.
 */
#define BASE 0x7C00
#define AT(x) ((x) - realmode_routine + BASE)

	.section .rodata
	.globl realmode_routine, realmode_routine_end, realmode_routine_pm, realmode_routine_ljmp
	.code16
realmode_routine:
	cli
	xorw %ax, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	movw $0x7000, %sp
	lidt AT(ivt_desc)
	movw $AT(int40), 0x100
	movw $0, 0x102
	lcall $(BASE >> 4), $(far_routine - realmode_routine)
	movw $AT(message), %si
	movw $0x8000, %di
	movw $32, %cx
	cld
	rep movsw
	movw $100, %cx
	xorw %bx, %bx
1:	addw %cx, %bx
	loop 1b
	int $0x40
	movw $0xE9, %dx
	movb $'r', %al
	outb %al, %dx
	movb $'m', %al
	outb %al, %dx
	movb $10, %al
	outb %al, %dx
	lgdt AT(gdt_desc)
	movl %cr0, %eax
	orb $1, %al
	movl %eax, %cr0
	/* CS and SS have RPL 0: the guest runs natively from here. */
realmode_routine_ljmp:
	ljmp $0x08, $AT(realmode_routine_pm)

far_routine:
	movw %cs, %ax
	movw %ax, 0x9000
	lret

int40:
	movw $0x1234, %bp
	iret

	.balign 8
gdt:
	.quad 0
	.quad 0x00CF9A000000FFFF	/* flat 32-bit code */
	.quad 0x00CF92000000FFFF	/* flat data */
gdt_desc:
	.word 23
	.long AT(gdt)
ivt_desc:
	.word 0x3FF
	.long 0
message:
	.ascii "real mode string move: 64 bytes of text copied by rep movsw.    "
	.code32
realmode_routine_pm:
	hlt
realmode_routine_end:

/* INT 3 with an empty vector table: #GP, then #DF, then a triple fault. */
#define AT2(x) ((x) - realmode_empty_ivt + BASE)
	.globl realmode_empty_ivt, realmode_empty_ivt_end
	.code16
realmode_empty_ivt:
	lidt AT2(empty_desc)
	int $3
empty_desc:
	.word 0
	.long 0
realmode_empty_ivt_end:

	.section .note.GNU-stack, "", @progbits
