/*
 * Real-mode code for the real-mode emulation benchmark, at guest address
 * 0x7C00: 16 rounds of a 65535-step loop of two instructions, then the
 * switch into protected mode that ends emulation.
 */
	.section .rodata
	.globl realmode_loop, realmode_loop_end
	.code16
realmode_loop:
	movw $16, %dx
2:	movw $0xFFFF, %cx
1:	incw %ax
	loop 1b
	decw %dx
	jnz 2b
	movl %cr0, %eax
	orb $1, %al
	movl %eax, %cr0
realmode_loop_end:
	hlt

	.section .note.GNU-stack, "", @progbits
