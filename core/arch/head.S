/*
 * The first bytes of the image: a start stub that traps if anything jumps to
 * the image base, then the host-services block, which the driver fills in
 * place before it starts the core.
 */
	.section .text.head, "ax"
start_stub:
	ud2
	.fill 14, 1, 0xcc

	.globl zalt_info
	.type zalt_info, @object
zalt_info:
	.fill 96, 1, 0
	.size zalt_info, 96

	.section .note.GNU-stack, "", @progbits
