/*
 * VM entry and the VM-exit stub. One call of vmx_asm_do_vmentry is at most
 * one guest entry and one exit: the exit stub (the VMCS's host RIP) saves the
 * guest's registers into this CPU's frame and returns from the entry call
 * through vmx_vmexit_handler.
 */
/* cpu_user_regs offsets */
#define UREGS_ebx    0
#define UREGS_ecx    4
#define UREGS_edx    8
#define UREGS_esi    12
#define UREGS_edi    16
#define UREGS_ebp    20
#define UREGS_eax    24
#define UREGS_eip    32
#define UREGS_eflags 40
#define UREGS_esp    44

	.text
	.globl vmx_asm_do_vmentry
	.type vmx_asm_do_vmentry, @function
vmx_asm_do_vmentry:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	call vmx_intr_assist
	call cli_insn
	/* The frame with bit 0 = launched, or 0 when no entry is to happen;
	 * HOST_RSP becomes this ESP, the one the entry site is called on. */
	movl %esp, %eax
	pushl %eax
	call vmx_entry_prepare
	addl $4, %esp
	testl %eax, %eax
	jz .Lreturn

	movl %eax, %edi
	andl $~1, %edi
	testl $1, %eax
	movl UREGS_ebx(%edi), %ebx
	movl UREGS_ecx(%edi), %ecx
	movl UREGS_edx(%edi), %edx
	movl UREGS_esi(%edi), %esi
	movl UREGS_ebp(%edi), %ebp
	movl UREGS_eax(%edi), %eax
	movl UREGS_edi(%edi), %edi
	jnz .Lresume
	/* A failed entry returns here and the call ends with its domain
	 * crashed; a VM exit goes to the exit stub. */
	call vmx_launch_site
	call sti_insn
	call vm_launch_fail
	jmp .Lreturn
.Lresume:
	call vmx_resume_site
	call sti_insn
	call vm_resume_fail

.Lreturn:
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size vmx_asm_do_vmentry, . - vmx_asm_do_vmentry

	.globl vmx_asm_vmexit_handler
	.type vmx_asm_vmexit_handler, @function
vmx_asm_vmexit_handler:
	/* Every general register holds the guest's: free EDI through the stack. */
	pushl %edi
1:	ud2; ud2; ud2; ud2
2:
	.pushsection .os_code_addr.cpu.di, "", @progbits
	.long 1b, 2b
	.popsection
	shll $7, %edi
	addl $cpu_info_space, %edi
	movl %eax, UREGS_eax(%edi)
	movl %ebx, UREGS_ebx(%edi)
	movl %ecx, UREGS_ecx(%edi)
	movl %edx, UREGS_edx(%edi)
	movl %esi, UREGS_esi(%edi)
	movl %ebp, UREGS_ebp(%edi)
	popl %eax
	movl %eax, UREGS_edi(%edi)
	pushl %edi
	call vmx_exit_save
	popl %edi

	popl %eax
	popl %esi
	popl %ebx
	popl %ebp
	/* EDI is the entry caller's again, from EAX. */
	xchgl %eax, %edi
	pushl %eax
	call vmx_vmexit_handler
	addl $4, %esp
	ret
	.size vmx_asm_vmexit_handler, . - vmx_asm_vmexit_handler

	.section .note.GNU-stack, "", @progbits
