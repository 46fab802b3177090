/*
 * A copy that may fault on either side: the trap handlers read and write the
 * memory operands of the core's instructions with it, so a bad operand shows
 * as a failed copy instead of a fault inside the handler.
 */
	.text

/* uint32_t platform_cpu_checked_copy(void *dst, const void *src, uint32_t n)
 * Returns the number of bytes not copied: 0 when the whole copy was done. */
	.globl platform_cpu_checked_copy
	.type platform_cpu_checked_copy, @function
platform_cpu_checked_copy:
	pushl %esi
	pushl %edi
	movl 12(%esp), %edi
	movl 16(%esp), %esi
	movl 20(%esp), %ecx
1:	rep movsb
2:	movl %ecx, %eax
	popl %edi
	popl %esi
	ret
	.size platform_cpu_checked_copy, . - platform_cpu_checked_copy

/* The layer's own exception table: a fault in the copy resumes after it
 * with ECX still counting what was left. */
	.section platform_cpu_fixups, "aw"
	.long 1b, 2b

	.section .note.GNU-stack, "", @progbits
