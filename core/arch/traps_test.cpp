// Hypervisor leaves and MSRs, the hypercall page, register and stack dumps,
// and the x86 state of new domains.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "core/control_fixture.h"
#include "core/arch/traps.h"
#include "core/domctl.h"
#include "core/keyhandler.h"
#include "core/page_alloc.h"
#include "tests/support/fake_host.h"

using namespace vyr;
using control_test::caller_alloc;
using control_test::caller_alloc_at_guard;

namespace {

// Runs fn with v current on this CPU.
template <typename Fn>
void as_vcpu(vcpu *v, Fn fn)
{
    // The previous virtual CPU is kept so that the second switch can put it back. An ASSERT that
    // fails inside fn returns only from the lambda, so the switch back still runs and later tests
    // see the same current.
    vcpu *prev = current;
    zalt_context_switch(prev, v);
    fn();
    zalt_context_switch(v, prev);
}

class Traps : public control_test::Control {};

TEST_F(Traps, HypervisorLeavesAtBothBases)
{
    // EAX of the first leaf is the highest leaf of its own base, 0x40000002 or 0x40000102, so base
    // + 3 goes unanswered, as does the leaf just below the first base.
    struct {
        u32 leaf;
        int answered;
        u32 eax, ebx, ecx, edx;
    } cases[] = {
        {0x40000000, 1, 0x40000002, 0x56727956, 0x79564d4d, 0x4d4d5672},
        {0x40000001, 1, 0x30003, 0, 0, 0},
        {0x40000002, 1, 1, 0x40000200, 1, 0},  // not HVM: ECX bit 0
        {0x40000003, 0, 0, 0, 0, 0},
        {0x40000100, 1, 0x40000102, 0x56727956, 0x79564d4d, 0x4d4d5672},
        {0x40000101, 1, 0x30003, 0, 0, 0},
        {0x40000102, 1, 1, 0x40000200, 1, 0},
        {0x40000103, 0, 0, 0, 0, 0},
        {0x3FFFFFFF, 0, 0, 0, 0, 0},
    };
    as_vcpu(dom0->vcpu[0], [&] {
        for (const auto &c : cases) {
            u32 a = 0, b = 0, cx = 0, d = 0;
            EXPECT_EQ(cpuid_hypervisor_leaves(c.leaf, &a, &b, &cx, &d), c.answered) << std::hex << c.leaf;
            // The outputs of an unanswered leaf are not part of what is checked.
            if (!c.answered)
                continue;
            EXPECT_EQ(a, c.eax) << std::hex << c.leaf;
            EXPECT_EQ(b, c.ebx);
            EXPECT_EQ(cx, c.ecx);
            EXPECT_EQ(d, c.edx);
        }
    });
    // Twelve signature bytes and a terminating zero. The registers are laid out little-endian in
    // the order EBX, ECX, EDX: 0x56727956 gives "VyrV", 0x79564d4d "MMVy" and 0x4d4d5672 "rVMM".
    char sig[13] = {};
    u32 a, r[3];
    ASSERT_EQ(cpuid_hypervisor_leaves(0x40000000, &a, &r[0], &r[1], &r[2]), 1);
    std::memcpy(sig, r, 12);
    EXPECT_STREQ(sig, "VyrVMMVyrVMM");
}

TEST_F(Traps, HypervisorMsrsReadZeroAndSetUpTheHypercallPage)
{
    // Starting from 1 shows that the read stores zeros instead of leaving the registers alone.
    u32 eax = 1, edx = 1;
    EXPECT_EQ(rdmsr_hypervisor_regs(0x40000000, &eax, &edx), 1);
    EXPECT_EQ(eax | edx, 0u);
    EXPECT_EQ(rdmsr_hypervisor_regs(0x40000200, &eax, &edx), 1);
    EXPECT_EQ(rdmsr_hypervisor_regs(0x40000001, &eax, &edx), 0);
    EXPECT_EQ(wrmsr_hypervisor_regs(0x10, 0, 0), 0);

    // A frame of the control domain, reachable through the host mapping.
    constexpr unsigned long mfn = 3900;
    // Filled with zeros, so that the 0xCC bytes expected below can only come from the MSR write.
    std::vector<u8> page(PAGE_SIZE, 0);
    vmap_table[mfn].vaddr = page.data();
    page_info *pg = mfn_to_page(mfn);
    page_set_owner(pg, dom0);
    // Allocated with one reference, the exact value the count must return to after the refused and
    // the accepted writes.
    pg->count_info = PGC_allocated | 1;
    pg->u.inuse.type_info = 0;

    as_vcpu(dom0->vcpu[0], [&] {
        // The low 12 bits of the value are a page index and the bits above them a frame number.
        // Here the index is 1, and only page 0 is accepted.
        EXPECT_EQ(wrmsr_hypervisor_regs(0x40000000, 0x12345001, 0), 0);
        EXPECT_NE(printed().find("Out of range index 1 to MSR 40000000\n"), std::string::npos);
        EXPECT_EQ(wrmsr_hypervisor_regs(0x40000200, 3800u << 12, 0), 0);  // not its frame
        EXPECT_NE(printed().find("Bad GMFN ed8 (MFN ed8) to MSR 40000200\n"), std::string::npos);
        EXPECT_EQ(wrmsr_hypervisor_regs(0x40000000, 0, 1), 0);  // frame 1 << 20: beyond the machine
        // An address above 44 bits does not wrap onto the frame in EAX.
        EXPECT_EQ(wrmsr_hypervisor_regs(0x40000000, mfn << 12, 0x1000), 0);
        // Bit 12 of EDX is bit 44 of the address, so the frame number is 2^32 + 3900. Cut to 32
        // bits it would be 3900, the caller's own frame; it is reported as ffffffff instead.
        EXPECT_NE(printed().find("Bad GMFN ffffffff (MFN ffffffff) to MSR 40000000\n"), std::string::npos);
        EXPECT_EQ(wrmsr_hypervisor_regs(0x40000200, mfn << 12, 0), 1);
    });
    // The whole page holds 0xCC, the one-byte breakpoint instruction int3.
    for (u8 b : page)
        ASSERT_EQ(b, 0xCC);
    EXPECT_EQ(pg->count_info, PGC_allocated | 1);  // the references are dropped again
    // The buffer is local to this test, so the table must not keep pointing at it.
    vmap_table[mfn].vaddr = nullptr;
}

TEST_F(Traps, RegisterDumpOfTheControlDomain)
{
    cpu_user_regs regs{};
    regs.eip = 0x1234;
    // The low two bits of 0x19 are 1, so the frame counts as a ring 1 guest of the current domain
    // and is dumped as a pv guest.
    regs.cs = 0x19;
    regs.eflags = 0x202;
    regs.eax = 0xA;
    regs.esp = 0x4000;  // on a 16 KB boundary: nothing to show
    regs.ds = 0x21;
    as_vcpu(dom0->vcpu[0], [&] { show_execution_state(&regs); });
    const std::string out = printed();
    EXPECT_NE(out.find("CPU:    0\nEIP:    0019:[<00001234>]\nEFLAGS: 00000202   EM: 0   CONTEXT: pv guest\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("eax: 0000000a   ebx: 00000000   ecx: 00000000   edx: 00000000\n"), std::string::npos);
    // The processor model's power-on control registers.
    EXPECT_NE(out.find("cr0: 80010033   cr4: 000006f0   cr3: 00039000   "), std::string::npos);
    EXPECT_NE(out.find("ds: 0021   es: 0000   fs: 0000   gs: 0000   ss: 0000   cs: 0019\n"), std::string::npos);
    EXPECT_NE(out.find("Guest stack trace from esp=") , std::string::npos);
    EXPECT_NE(out.find("Stack empty.\n"), std::string::npos);
}

TEST_F(Traps, GuestStackDumpStopsAtTheBoundaryOrAFault)
{
    // Ten words below a 16 KB boundary of caller memory.
    uintptr_t boundary = (reinterpret_cast<uintptr_t>(control_test::caller().base) + 0x8000) & ~uintptr_t(0x3FFF);
    // Ten words take 40 bytes. Rounding base + 0x8000 down to 16 KB loses less than 0x4000, so the
    // words stay inside the caller's memory.
    auto *base = reinterpret_cast<u32 *>(boundary - 40);
    for (int i = 0; i < 10; i++)
        base[i] = 0x100 + i;
    cpu_user_regs regs{};
    regs.esp = static_cast<u32>(reinterpret_cast<uintptr_t>(base));
    as_vcpu(dom0->vcpu[0], [&] { show_guest_stack(&regs); });
    std::string out = printed();
    EXPECT_EQ(out.find("Stack empty."), std::string::npos);
    EXPECT_NE(out.find("\n  "), std::string::npos);
    // The words 0x100 to 0x109 print as 00000100 to 00000109, so the shared prefix " 0000010"
    // counts each of them once.
    size_t words = 0;
    for (size_t p = out.find(" 0000010"); p != std::string::npos; p = out.find(" 0000010", p + 1))
        words++;
    EXPECT_EQ(words, 10u) << out;

    // Two words, then a page the caller cannot read (not on a boundary).
    auto *two = static_cast<u8 *>(mmap(reinterpret_cast<void *>(0x32001000), 2 * PAGE_SIZE,
                                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    // At the requested address the second page starts at 0x32002000, which is no multiple of
    // 0x4000. The dump therefore does not stop there by itself and runs into the fault at the
    // third word.
    mprotect(two + PAGE_SIZE, PAGE_SIZE, PROT_NONE);
    fake_host::printed().clear();
    regs.esp = static_cast<u32>(reinterpret_cast<uintptr_t>(two + PAGE_SIZE - 8));
    as_vcpu(dom0->vcpu[0], [&] { show_guest_stack(&regs); });
    out = printed();
    EXPECT_NE(out.find("\n    Fault while accessing guest memory.\n"), std::string::npos) << out;
    munmap(two, 2 * PAGE_SIZE);
}

TEST_F(Traps, AnHvmGuestDumpsItsOwnContextAndNoStack)
{
    domain *d = domain_create(0x4000, DOMCRF_hvm, 0);
    ASSERT_NE(d, nullptr);
    vcpu *v = alloc_vcpu(d, 0, 0);
    ASSERT_NE(v, nullptr);
    cpu_user_regs regs{};
    // Sixteen bytes below a 16 KB boundary, so a missing stack trace is due to the HVM context and
    // not to an empty stack.
    regs.esp = 0x3FF0;
    as_vcpu(v, [&] { show_execution_state(&regs); });
    std::string out = printed();
    EXPECT_NE(out.find("CONTEXT: hvm guest\n"), std::string::npos);
    EXPECT_EQ(out.find("EM: "), std::string::npos);
    EXPECT_EQ(out.find("Guest stack trace"), std::string::npos);

    fake_host::printed().clear();
    vcpu_show_execution_state(v);  // not current: its saved state, nothing for HVM
    out = printed();
    // The heading is the entire output; domain id 0x4000 prints in decimal as 16384.
    EXPECT_EQ(out, "*** Dumping Dom16384 vcpu#0 state: ***\n");
}

// Keys run with the idle virtual CPU current: Dom0's virtual CPUs show their
// saved frames, each under its own heading.
TEST_F(Traps, Dom0RegistersKeyShowsEachSavedFrame)
{
    vcpu *v = dom0->vcpu[0];
    ASSERT_NE(current, v);
    // The control domain's saved state is overwritten below, so the old values are kept and put
    // back before the checks.
    cpu_user_regs saved = v->arch.guest_context.user_regs;
    unsigned long cr0 = v->arch.guest_context.ctrlreg[0];
    v->arch.guest_context.user_regs.eip = 0xC0105678;
    v->arch.guest_context.user_regs.cs = 0x61;  // ring 1, but not of the current domain
    v->arch.guest_context.user_regs.eflags = 0x246;
    v->arch.guest_context.user_regs.ebx = 0xB0B;
    v->arch.guest_context.user_regs.esp = 0x8000;  // on a 16 KB boundary
    // Differs from the live cr0 of 80010033, so the dump shows whether it took the saved value.
    v->arch.guest_context.ctrlreg[0] = 0x8005003B;
    // The event mask is what the dump prints as EM.
    v->vcpu_info->evtchn_upcall_mask = 1;

    zalt_handle_keypress('0');

    v->vcpu_info->evtchn_upcall_mask = 0;
    v->arch.guest_context.user_regs = saved;
    v->arch.guest_context.ctrlreg[0] = cr0;
    const std::string out = printed();
    // Everything before the general registers is compared exactly, which also rules out a CPU line
    // between the heading and EIP.
    EXPECT_EQ(out.substr(0, out.find("eax:")),
              "'0' pressed -> dumping Dom0's registers\n*** Dumping Dom0 vcpu#0 state: ***\n"
              "EIP:    0061:[<c0105678>]\nEFLAGS: 00000246   EM: 1   CONTEXT: pv guest\n") << out;
    EXPECT_NE(out.find("ebx: 00000b0b"), std::string::npos);
    EXPECT_NE(out.find("cr0: 8005003b   cr4: "), std::string::npos);
    EXPECT_EQ(out.find("CPU:    "), std::string::npos);  // not the current CPU's form
    EXPECT_EQ(out.find("Guest stack trace"), std::string::npos);
    EXPECT_EQ(atomic_read(&v->pause_count), 0);          // paused for the dump only
}

TEST_F(Traps, NewDomainsGetTheirX86State)
{
    EXPECT_NE(dom0->shared_info, nullptr);
    EXPECT_TRUE(dom0->arch.has_32bit_shinfo);
    EXPECT_EQ(dom0->vcpu[0]->periodic_period, 10000000);
    EXPECT_EQ(dom0->vcpu[0]->vcpu_info, &dom0->shared_info->vcpu_info[0]);
    // All ones means that no separate frame is registered; vcpu_info still points into the shared
    // info page.
    EXPECT_EQ(dom0->vcpu[0]->arch.vcpu_info_mfn, 0xFFFFFFFFul);
    // 0x90 covers the CR4 bits PSE (0x10) and PGE (0x80). Both are set in the live value 6f0 but
    // must be clear in a new guest context.
    EXPECT_EQ(dom0->vcpu[0]->arch.guest_context.ctrlreg[4] & 0x90, 0u);
    EXPECT_NE(dom0->arch.ioport_caps, nullptr);
    EXPECT_EQ(page_get_owner(heap_index_to_page(va_to_heap_index(reinterpret_cast<unsigned long>(dom0->shared_info)))), dom0);

    domain *g = domain_create(0x4001, DOMCRF_hvm | DOMCRF_hap, 0);
    ASSERT_NE(g, nullptr);
    vcpu *v = alloc_vcpu(g, 0, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->periodic_period, 0);
    EXPECT_FALSE(g->arch.has_32bit_shinfo);
    EXPECT_FALSE(g->arch.hvm_domain.hap_enabled);  // the host offers none here
    // Nonzero start values make the first leaf prove that zeros are really written. A new domain
    // answers zero for basic, extended and out-of-range leaves alike.
    u32 a = 1, b = 1, c = 1, e = 1;
    for (u32 leaf : {0u, 1u, 0x80000001u, 0xFFFFFFFFu}) {
        domain_cpuid(g, leaf, 0, &a, &b, &c, &e);
        EXPECT_EQ(a | b | c | e, 0u) << leaf;
    }
    as_vcpu(dom0->vcpu[0], [] { EXPECT_EQ(domain_kill(dom0), -22); });  // not itself
    // The refusal, -22 (EINVAL), must come before the domain is marked as dying.
    EXPECT_EQ(dom0->is_dying, DOMDYING_alive);
}

}  // namespace
