// The core's VMX accessors, the other privileged instructions of its VM entry
// and exit path, and the instructions that read what the host processor is
// (CPUID, the descriptor-table registers), as a host processor may bind them.
// The image holds one table, found by its signature, of out-of-line functions
// that each execute one instruction, and of the two VM-entry sites; a
// processor that carries out VMX in software replaces the first five bytes of
// each with a jump to its own implementation of the same function. On a real
// processor nothing binds them and they execute the instructions.
#pragma once

#include <stdint.h>

extern "C" {

// What each entry is, and the function's form (cdecl):
enum vmx_binding_kind : uint32_t {
    VMX_BIND_END = 0,
    // unsigned long vmread(unsigned long field, int *failed)
    VMX_BIND_VMREAD = 1,
    // int vmwrite(unsigned long field, unsigned long value): failed
    VMX_BIND_VMWRITE = 2,
    // int vmptrld(uint64_t address), int vmclear(uint64_t address): failed
    VMX_BIND_VMPTRLD = 3,
    VMX_BIND_VMCLEAR = 4,
    // int invvpid(uint32_t type, const void *descriptor): failed
    VMX_BIND_INVVPID = 5,
    // A site the entry stub calls with the guest's registers loaded and
    // HOST_RSP = its ESP before the call: VMLAUNCH (or VMRESUME), two bytes
    // of padding, RET. A failed entry returns to the caller with the
    // instruction's flags; a VM exit goes to HOST_RIP on HOST_RSP.
    VMX_BIND_LAUNCH_SITE = 6,
    VMX_BIND_RESUME_SITE = 7,
    // void cli(void), void sti(void): the interrupt flag
    VMX_BIND_CLI = 8,
    VMX_BIND_STI = 9,
    // unsigned long read_cr2(void), void write_cr2(unsigned long)
    VMX_BIND_READ_CR2 = 10,
    VMX_BIND_WRITE_CR2 = 11,
    // unsigned long read_cr3(void): the host's page-table base, which every
    // guest CR3 load reads
    VMX_BIND_READ_CR3 = 12,
    // unsigned long read_cr4(void), void load_cr3(unsigned long): a local
    // TLB flush, which shadow paging asks for often
    VMX_BIND_READ_CR4 = 13,
    VMX_BIND_LOAD_CR3 = 14,
    // void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]): EAX,
    // EBX, ECX, EDX in that order
    VMX_BIND_CPUID = 15,
    // void sgdt(void *pseudo_descriptor), void sidt(void *pseudo_descriptor):
    // the six bytes (limit, base) the instructions store;
    // unsigned long str(void): the task register's selector
    VMX_BIND_SGDT = 16,
    VMX_BIND_SIDT = 17,
    VMX_BIND_STR = 18,
};

struct vmx_binding_entry {
    uint32_t kind;
    uint32_t address;
};

constexpr unsigned kVmxBindingMaxEntries = 23;

struct vmx_binding_table {
    char signature[16];  // kVmxBindingSignature, not NUL-terminated
    vmx_binding_entry entries[kVmxBindingMaxEntries + 1];  // ends with VMX_BIND_END
};
static_assert(sizeof(vmx_binding_entry) == 8);
static_assert(sizeof(vmx_binding_table) == 208);
static_assert(__builtin_offsetof(vmx_binding_table, entries) == 16);

#define VMX_BINDING_SIGNATURE "zalt VMX binding"
constexpr unsigned kVmxBindingAlign = 16;

}  // extern "C"
