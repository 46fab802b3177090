/*
 * Builds a small machine in one anonymous mapping, so that tests can run guest code through the VM
 * entry path. The constructor registers the memory, starts the processor layer, makes a VMCS
 * current, and then fills in page tables, descriptor tables and a ring 0 guest state. A test
 * adjusts that state, loads code and calls enter, which runs the guest until it exits. Machine
 * addresses are offsets into the mapping, and the destructor withdraws what the constructor
 * registered before unmapping it.
 */
#include "platform/cpu/guest_test_machine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/processor.h"
#include "platform/cpu/vm_entry.h"
#include "platform/cpu/vmx.h"

namespace guest_test {
namespace pc = platform::cpu;

namespace {

void require(bool ok, const char *what)
{
    // Aborts, since a machine only half set up would make any later test result meaningless.
    if (!ok) {
        fprintf(stderr, "guest_test: %s\n", what);
        abort();
    }
}

constexpr uint64_t kP = 1, kRw = 2, kUs = 4;

}  // namespace

// Packs a descriptor in the split layout that segment_from takes apart: base 0, limit 0xFFFFF,
// access 0x9B and flags 0xC give 0x00CF9B000000FFFF. Access must fit 8 bits and flags 4, or they
// spill into neighbouring fields.
uint64_t segment_descriptor(uint32_t base, uint32_t limit, uint32_t access, uint32_t flags)
{
    uint64_t lo = (limit & 0xFFFF) | (base & 0xFFFF) << 16;
    uint64_t hi = ((base >> 16) & 0xFF) | access << 8 | (limit & 0xF0000) | flags << 20 |
                  (base & 0xFF000000);
    return lo | hi << 32;
}

guest_machine::guest_machine(bool with_pae) : pae(with_pae)
{
    block_ = static_cast<uint8_t *>(mmap(nullptr, kFrames * 4096, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    require(block_ != MAP_FAILED, "no memory");
    // Frame 0 gets no entry here; frame i lies i * 4096 bytes into the block.
    for (unsigned i = 1; i < kFrames; i++)
        table_[i] = block_ + i * 4096;
    info_.zi_max_page = kFrames;
    info_.zi_vmaptable = table_;
    pc::set_machine_memory(&info_);
    require(pc::processor_start() == 0, "the processor layer does not start");
    require(pc::host_cpu_bind(kCpu) == 0, "no CPU to bind to");
    pc::reset_cpu_state(kCpu);
    pc::cpu_state &s = pc::cpu_state_of(kCpu);
    // VMXON requires CR4.VMXE, and both VMXON and VMPTRLD check the revision identifier at the
    // start of their region, so these are set first.
    s.cr4 |= pc::kCr4Vmxe;
    *reinterpret_cast<uint32_t *>(host(kVmxon)) = pc::kVmcsRevisionId;
    *reinterpret_cast<uint32_t *>(host(kVmcs)) = pc::kVmcsRevisionId;
    require(pc::vmx_vmxon(s, kVmxon).what == pc::vmx_outcome::succeed, "VMXON");
    require(pc::vmx_vmptrld(s, kCpu, kVmcs).what == pc::vmx_outcome::succeed, "VMPTRLD");
    // baseline writes through the current VMCS and points the guest at the tables built here.
    build_tables();
    baseline();
}

guest_machine::~guest_machine()
{
    pc::set_guest_execution(nullptr);
    pc::reset_cpu_state(kCpu);
    pc::host_cpu_unbind();
    // The frame table points into the block, so it is withdrawn before the block is unmapped.
    pc::set_machine_memory(nullptr);
    munmap(block_, kFrames * 4096);
}

void guest_machine::load(uint32_t at, const void *bytes, size_t n)
{
    memcpy(host(at), bytes, n);
}

void guest_machine::load_workload(uint32_t buffer, uint32_t iterations)
{
    // The prologue takes 20 bytes, which leaves 12 unused before the body.
    constexpr uint32_t kBody = kCode + 32;
    uint8_t prologue[20] = {0xBE, 0, 0, 0, 0,      // mov $buffer, %esi
                            0xB9, 0, 0, 0, 0,      // mov $iterations, %ecx
                            0xE8, 0, 0, 0, 0,      // call the body
                            0x31, 0xD8, 0x31, 0xD0,  // xor %ebx, %eax; xor %edx, %eax
                            0xF4};                 // hlt
    memcpy(prologue + 1, &buffer, 4);
    memcpy(prologue + 6, &iterations, 4);
    // A call's displacement counts from the next instruction, which starts at offset 15: 32 - 15 =
    // 17.
    int32_t rel = int32_t(kBody - (kCode + 15));
    memcpy(prologue + 11, &rel, 4);
    load(kCode, prologue, sizeof prologue);
    // The body runs at a different address from the one it was linked at, so it must be
    // position-independent, and it must return for the prologue to reach its hlt.
    load(kBody, guest_workload_start, size_t(guest_workload_end - guest_workload_start));
}

uint64_t &guest_machine::pae_pte(uint32_t la)
{
    // A PAE table has 512 entries and covers 2 MB; address 0x5000 is entry 5, and addresses from 2
    // MB up wrap onto the same entries.
    return reinterpret_cast<uint64_t *>(host(kPaeTable))[(la >> 12) & 0x1FF];
}

uint32_t &guest_machine::pte32(uint32_t la)
{
    // The 32-bit form has 1024 entries of 4 bytes and covers 4 MB.
    return reinterpret_cast<uint32_t *>(host(kTable32))[(la >> 12) & 0x3FF];
}

void guest_machine::build_tables()
{
    // Both paging forms map the first megabyte one to one, every page
    // user-accessible but one, and none of the processor's own (VMXON
    // region, VMCS, bitmaps), which the core never gives a guest.
    auto *pdpt = reinterpret_cast<uint64_t *>(host(kPdpt));
    // Write and user permission bits are reserved in a PAE PDPTE, so just the present bit is set.
    pdpt[0] = kPaeDirectory | kP;
    reinterpret_cast<uint64_t *>(host(kPaeDirectory))[0] = kPaeTable | kP | kRw | kUs;
    reinterpret_cast<uint32_t *>(host(kDirectory32))[0] = kTable32 | kP | kRw | kUs;
    // Both sets of tables are filled whatever pae says; it selects only the CR3 and CR4 that
    // baseline loads.
    for (uint32_t la = kPdpt; la < 0x100000; la += 4096) {
        uint64_t flags = kP | kRw | (la == kSupervisorData ? 0 : kUs);
        pae_pte(la) = la | flags;
        pte32(la) = static_cast<uint32_t>(la | flags);
    }

    auto *gdt = reinterpret_cast<uint64_t *>(host(kGdt));
    // Code and data for ring 0, the same for ring 3, then the TSS. The accessed and busy bits are
    // already set, so mark_descriptor finds nothing to write for these entries.
    gdt[1] = segment_descriptor(0, 0xFFFFF, 0x9B, 0xC);
    gdt[2] = segment_descriptor(0, 0xFFFFF, 0x93, 0xC);
    gdt[3] = segment_descriptor(0, 0xFFFFF, 0xFB, 0xC);
    gdt[4] = segment_descriptor(0, 0xFFFFF, 0xF3, 0xC);
    gdt[5] = segment_descriptor(kTss, 0x67, 0x8B, 0);

    auto *idt = reinterpret_cast<uint64_t *>(host(kIdt));
    // Each vector has its own hlt, 4 bytes apart, so the EIP at the exit tells which was
    // delivered: vector 14 stops in the handler at kHandlers + 56.
    for (uint32_t v = 0; v < 256; v++) {
        uint32_t handler = kHandlers + 4 * v;
        host(handler)[0] = 0xF4;  // hlt
        idt[v] = (handler & 0xFFFF) | uint64_t(kKernelCs) << 16 |
                 uint64_t((handler & 0xFFFF0000) | 0xEE00) << 32;  // interrupt gate, DPL 3
    }

    auto *tss = reinterpret_cast<uint32_t *>(host(kTss));
    // Words 1 and 2 are offsets 4 and 8, where tss_stack looks for the level 0 stack of a 32-bit
    // TSS.
    tss[1] = kInnerStackTop;  // ESP0
    tss[2] = kKernelDs;       // SS0
}

void guest_machine::set(uint32_t field, uint64_t value)
{
    pc::vmcs_set(vmcs(), field, value);
}

uint64_t guest_machine::get(uint32_t field) const
{
    return pc::vmcs_get(reinterpret_cast<const pc::vmcs_region *>(block_ + kVmcs), field);
}

void guest_machine::baseline()
{
    // The controls the core chooses, with MSR bitmaps and VPID.
    set(pc::PIN_BASED_VM_EXEC_CONTROL, 0x3F & ~0x20);
    set(pc::CPU_BASED_VM_EXEC_CONTROL, 0x2681E7FA | 1u << 28 | 1u << 31);
    set(pc::SECONDARY_VM_EXEC_CONTROL, 0x20);
    set(pc::VIRTUAL_PROCESSOR_ID, 1);
    set(pc::VM_EXIT_CONTROLS, 0x36DFF);
    set(pc::VM_ENTRY_CONTROLS, 0x11FF);
    set(pc::EXCEPTION_BITMAP, 0x44080);
    set(pc::IO_BITMAP_A, kIoBitmapA);
    set(pc::IO_BITMAP_B, kIoBitmapB);
    // One fill covers both bitmaps, which needs kIoBitmapB to be the page right after kIoBitmapA.
    // A set bit makes the access exit.
    memset(host(kIoBitmapA), 0xFF, 8192);
    host(kIoBitmapA)[0x80 / 8] &= ~1u;  // port 0x80 passes through
    set(pc::MSR_BITMAP, kMsrBitmap);
    memset(host(kMsrBitmap), 0xFF, 4096);
    // The read bitmap for low MSRs starts at 0 and the write bitmap at 2048. MSR 0x174 is byte 46,
    // bit 4, so the mask clears 0x174 to 0x176 in both.
    for (unsigned half = 0; half <= 2048; half += 2048)
        host(kMsrBitmap)[half + 0x174 / 8] &= ~(7u << (0x174 % 8));  // SYSENTER
    set(pc::CR0_GUEST_HOST_MASK, 0xFFFFFFFF);
    set(pc::CR4_GUEST_HOST_MASK, 0xFFFFFFFF);
    set(pc::CR0_READ_SHADOW, 0x80000011);
    set(pc::CR4_READ_SHADOW, 0);
    set(pc::HOST_CR0, 0x8001003B);
    set(pc::HOST_CR3, 0x39000);
    set(pc::HOST_CR4, 0x26F0);
    set(pc::HOST_CS_SELECTOR, 0x23);
    set(pc::HOST_TR_SELECTOR, 0x40);
    set(pc::VMCS_LINK_POINTER, ~0ull);

    set(pc::GUEST_CR0, 0x80010031);
    set(pc::GUEST_CR3, pae ? kPdpt : kDirectory32);
    set(pc::GUEST_CR4, pae ? 0x2020 : 0x2000);
    // Selector, limit and access rights encodings step by 2 from ES through CS, SS, DS and FS to
    // GS. CS gets data values here too, so its own settings must follow the loop.
    for (unsigned i = 0; i < 6; i++) {
        set(pc::GUEST_ES_SELECTOR + 2 * i, kKernelDs);
        set(pc::GUEST_ES_LIMIT + 2 * i, 0xFFFFFFFF);
        set(pc::GUEST_ES_AR_BYTES + 2 * i, 0xC093);
    }
    set(pc::GUEST_CS_SELECTOR, kKernelCs);
    set(pc::GUEST_CS_AR_BYTES, 0xC09B);
    set(pc::GUEST_LDTR_AR_BYTES, 0x10082);
    set(pc::GUEST_TR_SELECTOR, kTssSel);
    set(pc::GUEST_TR_BASE, kTss);
    set(pc::GUEST_TR_LIMIT, 0x67);
    set(pc::GUEST_TR_AR_BYTES, 0x8B);
    set(pc::GUEST_GDTR_BASE, kGdt);
    set(pc::GUEST_GDTR_LIMIT, 0x2F);
    set(pc::GUEST_IDTR_BASE, kIdt);
    set(pc::GUEST_IDTR_LIMIT, 0x7FF);
    set(pc::GUEST_RIP, kCode);
    set(pc::GUEST_RSP, kStackTop);
    set(pc::GUEST_RFLAGS, 2);
}

// Changes the segments alone and leaves RIP, RSP and the rest of baseline as they are. As there,
// CS must be set after the loop.
void guest_machine::user_mode()
{
    for (unsigned i = 0; i < 6; i++) {
        set(pc::GUEST_ES_SELECTOR + 2 * i, kUserDs);
        set(pc::GUEST_ES_AR_BYTES + 2 * i, 0xC0F3);
    }
    set(pc::GUEST_CS_SELECTOR, kUserCs);
    set(pc::GUEST_CS_AR_BYTES, 0xC0FB);
}

void guest_machine::set_gate(unsigned vector, uint64_t gate)
{
    // Replaces the hlt gate that build_tables gave this vector.
    reinterpret_cast<uint64_t *>(host(kIdt))[vector] = gate;
}

void guest_machine::add_exception(unsigned vector)
{
    set(pc::EXCEPTION_BITMAP, get(pc::EXCEPTION_BITMAP) | 1u << vector);
}

void guest_machine::add_gdt_entry(unsigned index, uint64_t descriptor)
{
    // The limit grows to 0x7F, which makes 16 entries visible, so index must stay below 16.
    // Indexes 1 to 5 replace the standard segments.
    reinterpret_cast<uint64_t *>(host(kGdt))[index] = descriptor;
    set(pc::GUEST_GDTR_LIMIT, 8 * 16 - 1);
}

// Reads back a pushed 32-bit item: i = 0 is the first one pushed, at top - 4, matching the order
// of stack_frame.
uint32_t guest_machine::stack_word(uint32_t top, unsigned i)
{
    uint32_t v;
    memcpy(&v, host(top - 4 * (i + 1)), 4);
    return v;
}

uint32_t guest_machine::enter(uint32_t eax)
{
    uint32_t exit_eax = 0;
    // A VMCS in the clear state needs a launch and any later entry a resume, so a test can call
    // enter repeatedly.
    int launch = vmcs()->launch_state == pc::kLaunchClear;
    fell_through = cpu_test_vm_site_roundtrip(launch, eax, &exit_eax) != 0;
    pc::sti_on(kCpu);  // as the core's exit handler does
    return exit_eax;
}

}  // namespace guest_test
