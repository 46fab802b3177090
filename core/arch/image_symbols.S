/*
 * Absolute symbols of the image. The driver sizes the frame table with the
 * size of one entry.
 */
	.globl __sizeof_struct_page_info
	.set __sizeof_struct_page_info, 24

	.section .note.GNU-stack, "", @progbits
