/*
 * Test helpers: run a code buffer with given registers, and one VM entry
 * round trip shaped like the core's entry and exit stubs.
 */
	.text

/* void cpu_test_run(struct cpu_test_regs *r, const void *code)
 * r: eax ebx ecx edx esi edi ebp eflags; the code ends with ret. */
	.globl cpu_test_run
	.type cpu_test_run, @function
cpu_test_run:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 20(%esp), %eax
	movl 24(%esp), %ecx
	pushl %eax
	pushl %ecx
	pushl 28(%eax)
	popfl
	movl 4(%eax), %ebx
	movl 8(%eax), %ecx
	movl 12(%eax), %edx
	movl 16(%eax), %esi
	movl 20(%eax), %edi
	movl 24(%eax), %ebp
	movl 0(%eax), %eax
	call *(%esp)
	pushfl
	pushl %eax
	movl 12(%esp), %eax
	popl 0(%eax)
	popl 28(%eax)
	movl %ebx, 4(%eax)
	movl %ecx, 8(%eax)
	movl %edx, 12(%eax)
	movl %esi, 16(%eax)
	movl %edi, 20(%eax)
	movl %ebp, 24(%eax)
	addl $8, %esp
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size cpu_test_run, . - cpu_test_run

/* int cpu_test_vm_roundtrip(int launch, uint32_t guest_eax, uint32_t *exit_eax)
 * Writes HOST_RSP and HOST_RIP, loads EAX with guest_eax, executes VMLAUNCH
 * (launch != 0) or VMRESUME. Returns 1 when the instruction fell through
 * (VMfail), 0 after a VM exit, which stores the exit's EAX in *exit_eax.
 * cpu_test_vm_site_roundtrip does the same through the core's accessors and
 * entry sites, which it calls with HOST_RSP equal to ESP before the call. */
/* HOST_RSP := ESP as it is here, and HOST_RIP := the label, by the VMWRITE
 * instruction or by the core's accessor. */
.macro WRITE_HOST_STATE through_accessor, rip
	.if \through_accessor
	movl %esp, %eax
	pushl %eax
	pushl $0x6C14
	call vmx_vmwrite_insn
	addl $8, %esp
	call 1f
1:	popl %ecx
	addl $(\rip - 1b), %ecx
	pushl %ecx
	pushl $0x6C16
	call vmx_vmwrite_insn
	addl $8, %esp
	.else
	movl $0x6C14, %eax		/* HOST_RSP */
	vmwrite %esp, %eax
	call 1f
1:	popl %ecx
	addl $(\rip - 1b), %ecx
	movl $0x6C16, %eax		/* HOST_RIP */
	vmwrite %ecx, %eax
	.endif
.endm

.macro ROUNDTRIP name, through_accessor, launch, resume
	.globl \name
	.type \name, @function
\name:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	WRITE_HOST_STATE \through_accessor, 2f
	movl 20(%esp), %ecx
	movl 24(%esp), %eax
	testl %ecx, %ecx
	jz 3f
	\launch
	jmp 4f
3:	\resume
4:	movl $1, %eax
	jmp 5f
2:	movl 28(%esp), %ecx
	movl %eax, (%ecx)
	xorl %eax, %eax
5:	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size \name, . - \name
.endm

	ROUNDTRIP cpu_test_vm_roundtrip, 0, vmlaunch, vmresume
	ROUNDTRIP cpu_test_vm_site_roundtrip, 1, "call vmx_launch_site", "call vmx_resume_site"

	.section .note.GNU-stack, "", @progbits
