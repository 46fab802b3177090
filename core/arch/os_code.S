/*
 * The code the driver's loader copies over the host-CPU-number placeholders,
 * per host and kind: a 32-bit length, then the code. Each "cpu" sequence
 * leaves the executing CPU's host number, zero-extended, in its register.
 * The "current" kinds load the host's current-thread pointer; no site uses
 * them.
 */
#define OS_CODE(host, kind)                                      \
	.section .os_code.host.kind, "", @progbits;              \
	.long 9f - 8f;                                           \
8:

/* windows: the processor number byte of the processor control region. */
	OS_CODE(windows, cpu.ax)
	movzbl %fs:0x51, %eax
9:
	OS_CODE(windows, cpu.bx)
	movzbl %fs:0x51, %ebx
9:
	OS_CODE(windows, cpu.di)
	movzbl %fs:0x51, %edi
9:
	OS_CODE(windows, current.ax)
	movl %fs:0x124, %eax
9:
	OS_CODE(windows, current.bx)
	movl %fs:0x124, %ebx
9:
	OS_CODE(windows, current.di)
	movl %fs:0x124, %edi
9:

/* macos: the CPU number word of the per-CPU data. */
	OS_CODE(macos, cpu.ax)
	movl %gs:0x24, %eax
9:
	OS_CODE(macos, cpu.bx)
	movl %gs:0x24, %ebx
9:
	OS_CODE(macos, cpu.di)
	movl %gs:0x24, %edi
9:
	OS_CODE(macos, current.ax)
	movl %gs:0x4, %eax
9:
	OS_CODE(macos, current.bx)
	movl %gs:0x4, %ebx
9:
	OS_CODE(macos, current.di)
	movl %gs:0x4, %edi
9:

	.section .note.GNU-stack, "", @progbits
