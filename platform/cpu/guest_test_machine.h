// A guest for tests and benchmarks of the guest execution: 2 MB of machine
// memory with the guest's page tables (PAE or 2-level) mapping linear
// addresses from kPdpt to 1 MB one to one, a GDT, an IDT whose gate for vector v
// leads to a HLT at kHandlers + 4 v, a TSS, and a VMCS set up as the core
// sets it, entered through the core's VM-entry sites on the calling
// thread's CPU (trapped, or bound to the fast path).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/shared/zalt_info.h"
#include "platform/cpu/cpu_model.h"
#include "platform/cpu/vmcs.h"

// The VM entry round trip through the core's entry sites (test_runner.S):
// 1 when the entry fell through, 0 after a VM exit, whose EAX it stores.
extern "C" int cpu_test_vm_site_roundtrip(int launch, uint32_t guest_eax, uint32_t *exit_eax);

// The workload of guest_workload.S.
extern "C" const uint8_t guest_workload_start[], guest_workload_end[];

namespace guest_test {

constexpr unsigned kGuestWorkloadInsnsPerIteration = 26;
constexpr uint32_t kWorkloadHlt = 0x10000 + 19;

constexpr uint32_t kCpu = 1;
constexpr unsigned kFrames = 512;

// Machine (and, below 1 MB, linear) addresses of the layout.
enum : uint32_t {
    kVmxon = 0x1000,
    kVmcs = 0x2000,
    kIoBitmapA = 0x4000,
    kIoBitmapB = 0x5000,
    kMsrBitmap = 0x6000,
    kPdpt = 0x7000,
    kPaeDirectory = 0x8000,
    kPaeTable = 0x9000,
    kDirectory32 = 0xA000,
    kTable32 = 0xB000,
    kGdt = 0xC000,
    kIdt = 0xD000,
    kTss = 0xE000,
    kHandlers = 0xF000,
    kCode = 0x10000,
    kData = 0x40000,
    kSupervisorData = 0x50000,  // the one page user mode may not touch
    kInnerStackTop = 0x60000,   // the TSS's ring-0 stack
    kStackTop = 0x80000,
    kUnmapped = 0x180000,       // above the mapped megabyte
};

// GDT selectors.
enum : uint16_t {
    kKernelCs = 0x08,
    kKernelDs = 0x10,
    kUserCs = 0x1B,
    kUserDs = 0x23,
    kTssSel = 0x28,
};

// A segment descriptor.
uint64_t segment_descriptor(uint32_t base, uint32_t limit, uint32_t access, uint32_t flags);

class guest_machine {
public:
    explicit guest_machine(bool pae = true);
    ~guest_machine();
    guest_machine(const guest_machine &) = delete;
    guest_machine &operator=(const guest_machine &) = delete;

    uint8_t *host(uint32_t maddr) { return block_ + maddr; }
    void load(uint32_t at, const void *bytes, size_t n);

    // The leaf entry mapping a linear address below 2 MB.
    uint64_t &pae_pte(uint32_t la);
    uint32_t &pte32(uint32_t la);

    void set(uint32_t field, uint64_t value);
    uint64_t get(uint32_t field) const;
    platform::cpu::vmcs_region *vmcs() { return reinterpret_cast<platform::cpu::vmcs_region *>(host(kVmcs)); }

    // Runs the guest at CPL 3 from the start (user segments, user pages).
    void user_mode();

    void set_gate(unsigned vector, uint64_t gate);
    // Exceptions of this vector exit.
    void add_exception(unsigned vector);
    // A GDT entry, the GDT grown to 16 entries.
    void add_gdt_entry(unsigned index, uint64_t descriptor);
    // The dword i + 1 below `top`.
    uint32_t stack_word(uint32_t top, unsigned i);

    // Puts the workload at kCode behind a prologue that calls it with the
    // buffer at `buffer` and `iterations`, folds EBX and EDX into EAX and
    // halts at kWorkloadHlt.
    void load_workload(uint32_t buffer, uint32_t iterations);

    // VM entry (VMLAUNCH the first time) with the guest's EAX; returns the
    // EAX the exit leaves. fell_through tells an entry that failed.
    uint32_t enter(uint32_t eax = 0);

    bool pae;
    bool fell_through = false;

private:
    void build_tables();
    void baseline();

    uint8_t *block_;
    void *table_[kFrames] = {};
    zalt_info_t info_{};
};

}  // namespace guest_test
