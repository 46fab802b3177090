// The fast path: the core's accessors (VMX, the interrupt flag, CR2, CR3, CR4) and
// entry sites give the same results trapped and bound. Binding patches this program's copy of them for good,
// so the one test runs everything trapped first, then bound. What the core
// reads of the processor's identity (CPUID, the descriptor-table registers)
// has the bound path only, and it answers from the processor model.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/hvm/vmx_insn.h"
#include "include/shared/vmx_binding.h"
#include "platform/cpu/fast_path.h"
#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/vmcs_fields.h"

namespace pc = platform::cpu;
using namespace guest_test;

extern "C" const vmx_binding_table vmx_binding;
extern "C" char __executable_start[], etext[];

namespace {

// The core's accessor calls, each result recorded: successes, the failure
// forms (VMfailValid with its error number, VMfailInvalid), and the state
// they leave.
std::vector<uint64_t> accessor_sequence()
{
    std::vector<uint64_t> out;
    int failed = 0;
    auto read = [&](unsigned long field) {
        unsigned long v = vyr::vmx_vmread_insn(field, &failed);
        out.push_back(failed ? 0 : v);  // a failed VMREAD leaves no value
        out.push_back(failed);
    };
    out.push_back(vyr::vmx_vmptrld_insn(kVmcs));
    out.push_back(vyr::vmx_vmwrite_insn(pc::GUEST_RIP, 0x1234));
    read(pc::GUEST_RIP);
    out.push_back(vyr::vmx_vmwrite_insn(pc::TSC_OFFSET + 1, 0xABCD));  // a high half
    read(pc::TSC_OFFSET + 1);
    out.push_back(vyr::vmx_vmwrite_insn(pc::VM_EXIT_REASON, 1));  // read-only
    read(pc::VM_INSTRUCTION_ERROR);
    read(0x7777);  // no such field
    read(pc::VM_INSTRUCTION_ERROR);
    const uint64_t bad_type[2] = {1, 0}, all[2] = {0, 0};
    out.push_back(vyr::vmx_invvpid_insn(5, bad_type));
    out.push_back(vyr::vmx_invvpid_insn(2, all));
    out.push_back(vyr::vmx_vmclear_insn(kVmcs));
    read(pc::GUEST_RIP);  // no current VMCS
    out.push_back(vyr::vmx_vmptrld_insn(0x3000));  // wrong revision
    out.push_back(vyr::vmx_vmptrld_insn(kVmcs));
    return out;
}

std::atomic<int> g_window_cpu{-1};

// CR2 as written and read back, CR3 as it was, as loaded and as loaded back
// (a local TLB flush), CR4, and the interrupt flag: CLI holds back an
// interrupt, which STI lets through (the window hook runs).
std::vector<uint64_t> flag_and_control_register_sequence()
{
    std::vector<uint64_t> out;
    vyr::write_cr2_insn(0xC0DE1234);
    out.push_back(vyr::read_cr2_insn());
    const unsigned long cr3 = vyr::read_cr3_insn();
    out.push_back(cr3);
    vyr::load_cr3_insn(0x1234000);
    out.push_back(vyr::read_cr3_insn());
    vyr::load_cr3_insn(cr3);
    out.push_back(vyr::read_cr3_insn());
    out.push_back(vyr::read_cr4_insn());
    pc::set_interrupt_window_hook([](unsigned cpu) { g_window_cpu = int(cpu); });
    g_window_cpu = -1;
    vyr::cli_insn();
    out.push_back(pc::interrupts_enabled(kCpu));
    std::thread([] { EXPECT_FALSE(pc::interrupt_try_begin(kCpu)); }).join();
    out.push_back(pc::interrupt_pending(kCpu));
    out.push_back(uint64_t(g_window_cpu.load()));
    vyr::sti_insn();
    out.push_back(pc::interrupts_enabled(kCpu));
    out.push_back(pc::interrupt_pending(kCpu));
    out.push_back(uint64_t(g_window_cpu.load()));
    pc::set_interrupt_window_hook(nullptr);
    return out;
}

struct entry_result {
    uint32_t exit_eax, reason, rip, error;
    bool operator==(const entry_result &) const = default;
};

// A launch and a resume of a guest that exits at CPUID, and a VMLAUNCH of
// the launched VMCS, which fails.
std::vector<entry_result> entry_sequence()
{
    std::vector<entry_result> out;
    guest_machine m;
    const uint8_t code[] = {0x40, 0x0F, 0xA2, 0x40, 0x0F, 0xA2};  // inc eax; cpuid; twice
    m.load(kCode, code, sizeof code);
    auto record = [&](uint32_t eax) {
        out.push_back({eax, uint32_t(m.get(pc::VM_EXIT_REASON)), uint32_t(m.get(pc::GUEST_RIP)),
                       uint32_t(m.get(pc::VM_INSTRUCTION_ERROR))});
    };
    record(m.enter(1));
    m.set(pc::GUEST_RIP, m.get(pc::GUEST_RIP) + m.get(pc::VM_EXIT_INSTRUCTION_LEN));
    record(m.enter(10));
    uint32_t eax = 0;
    int fell = cpu_test_vm_site_roundtrip(1, 0, &eax);
    out.push_back({uint32_t(fell), 0, 0, uint32_t(m.get(pc::VM_INSTRUCTION_ERROR))});
    // The guest's CR2 is the processor's: loaded before the entry, saved
    // after the exit.
    const uint8_t cr2[] = {0x0F, 0x20, 0xD0, 0x40, 0x0F, 0x22, 0xD0, 0x0F, 0xA2};
    m.load(kCode + 0x100, cr2, sizeof cr2);
    m.set(pc::GUEST_RIP, kCode + 0x100);
    vyr::write_cr2_insn(0x5000);
    record(m.enter());
    out.push_back({uint32_t(vyr::read_cr2_insn()), 0, 0, 0});
    return out;
}

TEST(FastPath, BoundAccessorsAndEntrySitesAgreeWithTheTrappedInstructions)
{
    std::vector<uint64_t> trapped, bound, trapped_flags, bound_flags;
    std::vector<entry_result> trapped_entries = entry_sequence(), bound_entries;
    {
        guest_machine m;
        trapped = accessor_sequence();
        trapped_flags = flag_and_control_register_sequence();
    }
    EXPECT_EQ(trapped_entries[0], (entry_result{2, 10, kCode + 1, 0}));
    EXPECT_EQ(trapped_entries[1], (entry_result{11, 10, kCode + 4, 0}));
    EXPECT_EQ(trapped_entries[2].exit_eax, 1u) << "VMLAUNCH of a launched VMCS falls through";
    EXPECT_EQ(trapped_entries[2].error, 4u);
    EXPECT_EQ(trapped_entries[3], (entry_result{0x5001, 10, kCode + 0x107, 4}));
    EXPECT_EQ(trapped_entries[4].exit_eax, 0x5001u) << "CR2 after the exit";
    // 0x39000: the processor model's host CR3; CR4 with VMXE.
    EXPECT_EQ(trapped_flags, (std::vector<uint64_t>{0xC0DE1234, 0x39000, 0x1234000, 0x39000, 0x26F0,
                                                    0, 1, uint64_t(-1), 1, 0, kCpu}));

    const uint32_t start = uint32_t(reinterpret_cast<uintptr_t>(__executable_start));
    const uint32_t end = uint32_t(reinterpret_cast<uintptr_t>(etext));
    ASSERT_EQ(pc::bind_vmx_table(&vmx_binding, start, end), 18);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::vmx_vmread_insn), 0xE9) << "a jump";
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::vmx_resume_site), 0xE9);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::cli_insn), 0xE9);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::write_cr2_insn), 0xE9);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::read_cr3_insn), 0xE9);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::read_cr4_insn), 0xE9);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::load_cr3_insn), 0xE9);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::cpuid_insn), 0xE9);
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&vyr::str_insn), 0xE9);
    {
        guest_machine m;
        bound = accessor_sequence();
        bound_flags = flag_and_control_register_sequence();
    }
    bound_entries = entry_sequence();
    EXPECT_EQ(trapped, bound);
    EXPECT_EQ(trapped_flags, bound_flags);
    EXPECT_EQ(trapped_entries, bound_entries);
}

int bind_this_program()
{
    const uint32_t start = uint32_t(reinterpret_cast<uintptr_t>(__executable_start));
    const uint32_t end = uint32_t(reinterpret_cast<uintptr_t>(etext));
    return pc::bind_vmx_table(&vmx_binding, start, end);
}

std::string vendor()
{
    uint32_t r[4];
    vyr::cpuid_insn(0, 0, r);
    char name[13] = {};
    memcpy(name, &r[1], 4);
    memcpy(name + 4, &r[3], 4);
    memcpy(name + 8, &r[2], 4);
    return name;
}

// On this machine's processor (AMD's, on the CI hosts; with or without
// CPUID faulting) the core's CPUID names the model: an Intel processor with
// VMX whose leaf 1 gives the virtual CPU's number, and CPU 0 for a thread
// bound to none.
TEST(FastPath, CpuidAnswersFromTheProcessorModelOnEveryThread)
{
    ASSERT_EQ(bind_this_program(), 18);
    guest_machine m;  // binds this thread to kCpu
    uint32_t leaf1[4];
    vyr::cpuid_insn(1, 0, leaf1);
    EXPECT_EQ(vendor(), "GenuineIntel");
    EXPECT_EQ(leaf1[0], 0x000106A5u);
    EXPECT_EQ(leaf1[1] >> 24, kCpu);
    EXPECT_TRUE(leaf1[2] & (1u << 5)) << "VMX";
    EXPECT_EQ(leaf1[3], pc::model_features_edx());
    uint32_t unbound_leaf1[4] = {};
    std::string unbound_vendor;
    std::thread([&] {
        pc::host_cpu_unbind();  // a new thread starts with its creator's FS
        unbound_vendor = vendor();
        vyr::cpuid_insn(1, 0, unbound_leaf1);
    }).join();
    EXPECT_EQ(unbound_vendor, "GenuineIntel");
    EXPECT_EQ(unbound_leaf1[1] >> 24, 0u);
    EXPECT_TRUE(unbound_leaf1[2] & (1u << 5));
}

// The host's GDT as the core reads descriptors from it (its TR and FS
// selectors): null descriptors in readable memory, a TR selector the
// host-state checks take, whatever the host does with SGDT in user mode.
TEST(FastPath, HostDescriptorTablesComeFromTheProcessorModel)
{
    ASSERT_EQ(bind_this_program(), 18);
    pc::pseudo_descriptor gdt{}, idt{1, 1};
    vyr::sgdt_insn(&gdt);
    vyr::sidt_insn(&idt);
    const uint16_t tr = uint16_t(vyr::str_insn());
    EXPECT_NE(tr, 0);
    ASSERT_GE(gdt.limit, 0xFFu) << "room for every virtual CPU's FS selector";
    const auto *descriptors = reinterpret_cast<const uint8_t *>(uintptr_t(gdt.base));
    for (unsigned offset : {0u, unsigned(tr & ~7u), unsigned(pc::host_cpu_selector(kCpu) & ~7u)})
        EXPECT_EQ(std::count(descriptors + offset, descriptors + offset + 8, 0), 8) << offset;
    EXPECT_EQ(idt.base, gdt.base) << "null gates";
}

TEST(FastPath, EntriesOutsideTheImageAreNotBound)
{
    vmx_binding_table t{};
    memcpy(t.signature, VMX_BINDING_SIGNATURE, 16);
    static uint8_t outside[16];
    t.entries[0] = {VMX_BIND_VMREAD, uint32_t(reinterpret_cast<uintptr_t>(outside))};
    t.entries[1] = {99, uint32_t(reinterpret_cast<uintptr_t>(outside))};
    EXPECT_EQ(pc::bind_vmx_table(&t, 0x1000, 0x2000), 0);
    EXPECT_EQ(outside[0], 0);
    EXPECT_EQ(pc::bind_vmx_accessors(&t, sizeof t - 16), 0) << "a table cut short is not seen";
}

// Code the host will not let the layer patch (here a read-only shared
// mapping of a file) is refused, never left to run as the host has it.
TEST(FastPath, CodeTheHostWillNotLetBePatchedIsRefused)
{
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(code, MAP_FAILED);
    const uint32_t at = uint32_t(reinterpret_cast<uintptr_t>(code));
    vmx_binding_table t{};
    memcpy(t.signature, VMX_BINDING_SIGNATURE, 16);
    t.entries[0] = {VMX_BIND_CPUID, at + 16};
    EXPECT_EQ(pc::bind_vmx_table(&t, at, at + 4096), -EACCES);
    munmap(code, 4096);
}

}  // namespace
