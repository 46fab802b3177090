/*
 * A workload for the guest execution, run both natively and as a guest:
 * arithmetic, memory, calls, string moves and an access across a page
 * boundary. Position independent, flat 32-bit code.
 *   in:  ESI = an 8 KB buffer, ECX = iterations (at least 1)
 *   out: EAX, EBX, EDX = hashes; the buffer changed
 * Each iteration is kGuestWorkloadInsnsPerIteration instructions (REP MOVSD
 * counted once).
 */
	.text
	.globl guest_workload_start
	.globl guest_workload_end
guest_workload_start:
	pushl %ebp
	pushl %edi
	movl %ecx, %ebp
	xorl %ebx, %ebx
	movl $0x12345678, %eax
	xorl %edx, %edx
1:	movl %ebp, %ecx
	andl $0x3FF, %ecx
	imull $0x9E3779B1, %eax, %eax
	addl (%esi,%ecx,4), %eax
	xorl %eax, %ebx
	roll $5, %ebx
	movl %ebx, (%esi,%ecx,4)
	movl 0xFFE(%esi), %edi
	addl %edi, %eax
	call 2f
	pushl %esi
	pushl %ecx
	pushl %edi
	leal 0x1100(%esi), %edi
	leal 0x100(%esi), %esi
	movl $8, %ecx
	cld
	rep movsl
	popl %edi
	popl %ecx
	popl %esi
	decl %ebp
	jnz 1b
	popl %edi
	popl %ebp
	ret
2:	addl $3, %ebx
	adcl %eax, %edx
	ret
guest_workload_end:

	.section .note.GNU-stack, "", @progbits
