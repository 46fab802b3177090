// The VMX instructions the core issues most, the other privileged
// instructions of every VM entry and exit, and the instructions that read
// what the host processor is (CPUID, SGDT, SIDT, STR), out of line and listed
// in the binding table (include/shared/vmx_binding.h), so that a processor
// doing VMX in software can bind them to itself; on a real processor they run
// as they stand. Each function is exactly its instruction and the status it
// leaves. No other code of the image executes these four (the image check
// disassembles it to make sure), so what the core learns of its processor
// always comes from the processor that runs it.
#include "core/hvm/vmx_insn.h"

#include "include/shared/vmx_binding.h"

namespace vyr {

extern "C" {

unsigned long vmx_vmread_insn(unsigned long field, int *failed)
{
    unsigned long value = 0;
    u8 f;
    asm volatile("vmread %2, %1\n\tsetbe %0" : "=qm"(f), "=rm"(value) : "r"(field) : "cc");
    *failed = f;
    return value;
}

int vmx_vmwrite_insn(unsigned long field, unsigned long value)
{
    u8 f;
    asm volatile("vmwrite %2, %1\n\tsetbe %0" : "=qm"(f) : "r"(field), "rm"(value) : "cc");
    return f;
}

int vmx_vmptrld_insn(u64 addr)
{
    u8 f;
    asm volatile("vmptrld %1\n\tsetbe %0" : "=qm"(f) : "m"(addr) : "memory", "cc");
    return f;
}

int vmx_vmclear_insn(u64 addr)
{
    u8 f;
    asm volatile("vmclear %1\n\tsetbe %0" : "=qm"(f) : "m"(addr) : "memory", "cc");
    return f;
}

int vmx_invvpid_insn(u32 type, const void *descriptor)
{
    u8 f;
    asm volatile("invvpid %1, %2\n\tsetbe %0"
                 : "=qm"(f)
                 : "m"(*static_cast<const u8(*)[16]>(descriptor)), "r"(type)
                 : "memory", "cc");
    return f;
}

}  // extern "C"

// The entry sites: the instruction, room for a jump, and the return that a
// failed entry takes back to the stub.
asm(R"(
	.text
	.globl vmx_launch_site
	.type vmx_launch_site, @function
vmx_launch_site:
	vmlaunch
	.byte 0x66, 0x90
	ret
	.size vmx_launch_site, . - vmx_launch_site
	.globl vmx_resume_site
	.type vmx_resume_site, @function
vmx_resume_site:
	vmresume
	.byte 0x66, 0x90
	ret
	.size vmx_resume_site, . - vmx_resume_site
)");

// The interrupt flag, CR2, the CR3 read and the two instructions of a local
// TLB flush (the CR4 read and the CR3 load): each the instruction, padded to
// the five bytes a jump needs, and the return.
asm(R"(
	.macro BINDABLE name
	.globl \name
	.type \name, @function
\name:
	.endm
	.macro END_BINDABLE name
	.if . - \name < 5
	.error "a bindable function must have room for a jump"
	.endif
	.size \name, . - \name
	.endm

	.text
	BINDABLE cli_insn
	cli
	.byte 0x0F, 0x1F, 0x40, 0x00
	ret
	END_BINDABLE cli_insn
	BINDABLE sti_insn
	sti
	.byte 0x0F, 0x1F, 0x40, 0x00
	ret
	END_BINDABLE sti_insn
	BINDABLE read_cr2_insn
	movl %cr2, %eax
	.byte 0x66, 0x90
	ret
	END_BINDABLE read_cr2_insn
	BINDABLE write_cr2_insn
	movl 4(%esp), %eax
	movl %eax, %cr2
	ret
	END_BINDABLE write_cr2_insn
	BINDABLE read_cr3_insn
	movl %cr3, %eax
	.byte 0x66, 0x90
	ret
	END_BINDABLE read_cr3_insn
	BINDABLE read_cr4_insn
	movl %cr4, %eax
	.byte 0x66, 0x90
	ret
	END_BINDABLE read_cr4_insn
	BINDABLE load_cr3_insn
	movl 4(%esp), %eax
	movl %eax, %cr3
	ret
	END_BINDABLE load_cr3_insn
	BINDABLE cpuid_insn
	pushl %ebx
	pushl %edi
	movl 12(%esp), %eax
	movl 16(%esp), %ecx
	cpuid
	movl 20(%esp), %edi
	movl %eax, (%edi)
	movl %ebx, 4(%edi)
	movl %ecx, 8(%edi)
	movl %edx, 12(%edi)
	popl %edi
	popl %ebx
	ret
	END_BINDABLE cpuid_insn
	BINDABLE sgdt_insn
	movl 4(%esp), %eax
	sgdtl (%eax)
	ret
	END_BINDABLE sgdt_insn
	BINDABLE sidt_insn
	movl 4(%esp), %eax
	sidtl (%eax)
	ret
	END_BINDABLE sidt_insn
	BINDABLE str_insn
	xorl %eax, %eax
	strw %ax
	ret
	END_BINDABLE str_insn
)");

// The binding table; the signature lets the host find it. Relocated with
// the image like any other data.
asm(R"(
	.section .rodata.vmx_binding, "a"
	.balign 16
	.globl vmx_binding
	.type vmx_binding, @object
vmx_binding:
	.ascii "zalt VMX binding"
	.long 1, vmx_vmread_insn
	.long 2, vmx_vmwrite_insn
	.long 3, vmx_vmptrld_insn
	.long 4, vmx_vmclear_insn
	.long 5, vmx_invvpid_insn
	.long 6, vmx_launch_site
	.long 7, vmx_resume_site
	.long 8, cli_insn
	.long 9, sti_insn
	.long 10, read_cr2_insn
	.long 11, write_cr2_insn
	.long 12, read_cr3_insn
	.long 13, read_cr4_insn
	.long 14, load_cr3_insn
	.long 15, cpuid_insn
	.long 16, sgdt_insn
	.long 17, sidt_insn
	.long 18, str_insn
	.long 0, 0
	.fill 5, 8, 0
	.size vmx_binding, . - vmx_binding
	.text
)");
static_assert(VMX_BIND_STR == 18 && kVmxBindingMaxEntries == 23,
              "the table above: eighteen entries, the end, five empty");

}  // namespace vyr
