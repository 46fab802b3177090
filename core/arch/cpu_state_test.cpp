/*
 * Tests the TLB flush clock with the local flushes, the FPU state handling and the NUMA map. Flush
 * tests read back the instructions that the simulated processor recorded. FPU tests execute on the
 * real FPU, so they put its control registers back before they end. NUMA tests work on global
 * tables, and the one that builds a two-node map finishes by restoring the single node.
 */
#include "core/foundation_fixture.h"

#include <cstdlib>
#include <string>

#include "core/arch/cpufeature.h"
#include "core/arch/flushtlb.h"
#include "core/arch/i387.h"
#include "core/arch/numa.h"
#include "core/domain.h"
#include "platform/cpu/processor.h"

// The exception table of the core's host build.
extern "C" const char __start___ex_table[], __stop___ex_table[];

namespace {

using namespace vyr;

class FlushClock : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        open_softirq(NEW_TLBFLUSH_CLOCK_PERIOD_SOFTIRQ, new_tlbflush_clock_period);
        // Zeroes the cache line and cache sizes, which the cache flush reads from here to choose
        // its method.
        std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
    }
    fake_processor::state &cpu() { return fake_processor::cpu(); }
    bool new_period_pending() { return (softirq_pending(0) >> NEW_TLBFLUSH_CLOCK_PERIOD_SOFTIRQ) & 1; }
};

TEST_F(FlushClock, The1023rdFullFlushWrapsTheClockAndRaisesANewPeriod)
{
    // The clock starts at 1 and each full flush adds one, so 1022 flushes bring it to 1023.
    for (int i = 0; i < 1022; i++)
        flush_area_local(nullptr, FLUSH_TLB);
    EXPECT_EQ(tlbflush_clock, 1023u);
    EXPECT_EQ(tlbflush_time[0], 1023u);
    EXPECT_FALSE(new_period_pending());
    flush_area_local(nullptr, FLUSH_TLB);
    EXPECT_EQ(tlbflush_clock, 0u);
    EXPECT_TRUE(new_period_pending());
    EXPECT_EQ(cpu().cr3_loads, 1023);

    // While the wrap is handled nothing is stamped and every CPU needs a flush.
    EXPECT_EQ(pre_flush(), 0u);
    EXPECT_EQ(tlbflush_clock, 0u);
    // Stamp 500 is later than last use 10, which would normally spare the flush; clock value 0
    // overrides the comparison.
    EXPECT_TRUE(NEED_FLUSH(500, 10));
    EXPECT_TRUE(NEED_FLUSH(0, 0));

    // Called directly, as the raised soft interrupt would do. The new period starts at 1 because 0
    // marks a wrap in progress.
    new_tlbflush_clock_period();
    EXPECT_EQ(tlbflush_clock, 1u);
}

TEST_F(FlushClock, NeedFlushFilter)
{
    tlbflush_clock = 10;
    struct {
        u32 cpu_stamp, last_use;
        bool need;
    } cases[] = {
        {3, 5, true},    // flushed before the page's last use
        {5, 5, true},    // same tick: the flush may have come first
        {6, 5, false},   // flushed since
        {3, 11, false},  // a stamp from the future (previous period)
    };
    for (const auto &c : cases)
        EXPECT_EQ(NEED_FLUSH(c.cpu_stamp, c.last_use), c.need) << c.cpu_stamp << " " << c.last_use;
    tlbflush_time[0] = 4;
    tlbflush_time[1] = 8;
    // CPU 0 flushed at 4, before the last use at 6, and stays in the mask; CPU 1 flushed at 8 and
    // drops out.
    EXPECT_EQ(tlbflush_filter(0x3, 6), 0x1u);
}

TEST_F(FlushClock, LocalFlushKinds)
{
    int dummy = 0;
    flush_area_local(&dummy, FLUSH_TLB | FLUSH_ORDER(0));
    ASSERT_EQ(cpu().invlpgs.size(), 1u);
    EXPECT_EQ(cpu().invlpgs[0], &dummy);
    EXPECT_EQ(cpu().cr3_loads, 0);
    EXPECT_EQ(tlbflush_clock, 1u);  // single pages leave the clock alone

    flush_area_local(nullptr, FLUSH_TLB);
    EXPECT_EQ(cpu().cr3_loads, 1);
    EXPECT_EQ(tlbflush_time[0], 2u);

    // Global entries: toggling PGE flushes them, CR3 is left alone.
    fake_processor::registers().cr4 = 0x6F0;
    flush_area_local(nullptr, FLUSH_TLB_GLOBAL);
    // PGE is bit 7 of CR4: the first write clears it, 0x6F0 to 0x670, and the second restores the
    // old value.
    ASSERT_EQ(cpu().cr4_writes.size(), 2u);
    EXPECT_EQ(cpu().cr4_writes[0], 0x670u);
    EXPECT_EQ(cpu().cr4_writes[1], 0x6F0u);
    EXPECT_EQ(cpu().cr3_loads, 1);
    // Without PGE a global flush reloads CR3.
    fake_processor::registers().cr4 = 0x670;
    flush_area_local(nullptr, FLUSH_TLB_GLOBAL);
    EXPECT_EQ(cpu().cr3_loads, 2);
    EXPECT_FALSE(fake_host::preemption_disabled());
}

TEST_F(FlushClock, CacheFlushLineByLineOrWhole)
{
    cpu_data[0].x86_clflush_size = 64;
    cpu_data[0].x86_cache_size = 4096;
    void *va = reinterpret_cast<void *>(0x12345678);
    // Order 9 is 512 pages, 2 MB, and the unaligned address is rounded down to that size:
    // 0x12345678 becomes 0x12200000. That makes 32768 lines of 64 bytes.
    flush_area_local(va, FLUSH_CACHE | FLUSH_ORDER(9));
    ASSERT_EQ(cpu().clflushes.size(), 2u * 1024 * 1024 / 64);
    EXPECT_EQ(cpu().clflushes.front(), reinterpret_cast<void *>(0x12200000));
    EXPECT_EQ(cpu().clflushes.back(), reinterpret_cast<void *>(0x12200000 + 2 * 1024 * 1024 - 64));
    EXPECT_EQ(cpu().wbinvds, 0);

    flush_area_local(va, FLUSH_CACHE | FLUSH_ORDER(19));
    EXPECT_EQ(cpu().wbinvds, 1);
    // An area as large as the cache is written back whole.
    flush_area_local(va, FLUSH_CACHE | FLUSH_ORDER(10));
    // Order 10 is 1024 pages, 4096 KB, equal to the cache size, so line-by-line flushing needs an
    // area strictly smaller.
    EXPECT_EQ(cpu().wbinvds, 2);
    // Without CLFLUSH too.
    cpu_data[0].x86_clflush_size = 0;
    flush_area_local(va, FLUSH_CACHE | FLUSH_ORDER(0));
    EXPECT_EQ(cpu().wbinvds, 3);
}

class FpuState : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        mem = std::aligned_alloc(128, sizeof(vcpu));
        std::memset(mem, 0, sizeof(vcpu));
        v = static_cast<vcpu *>(mem);
        // init_fpu takes no argument and works on the current virtual CPU, so the fixture's one
        // must be current.
        set_current(v);
        std::memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
        set_bit_cap(&boot_cpu_data, X86_FEATURE_FXSR);
        set_bit_cap(&boot_cpu_data, X86_FEATURE_XMM);
    }
    void TearDown() override
    {
        // Done before the free, so that the CPU's record does not keep a pointer to released
        // memory.
        set_current(nullptr);
        std::free(mem);
    }
    void *mem;
    vcpu *v;
};

// The FPU instructions run on the real FPU: read back what they loaded, and
// leave the test's FPU as a fresh one.
u32 mxcsr_now()
{
    u32 v;
    asm volatile("stmxcsr %0" : "=m"(v));
    return v;
}
u16 control_word_now()
{
    u16 v;
    asm volatile("fnstcw %0" : "=m"(v));
    return v;
}
void load_mxcsr_now(u32 v)
{
    asm volatile("ldmxcsr %0" : : "m"(v));
}
void fresh_fpu()
{
    // FNINIT resets the x87 state but leaves MXCSR alone, hence the separate load.
    asm volatile("fninit");
    load_mxcsr_now(0x1F80);
}

TEST_F(FpuState, InitialisationGivesTheDefaultMxcsr)
{
    u16 cw = 0x27F;
    asm volatile("fldcw %0" : : "m"(cw));
    load_mxcsr_now(0x9F80);  // flush to zero
    init_fpu();
    EXPECT_EQ(control_word_now(), 0x37F);
    EXPECT_EQ(mxcsr_now(), 0x1F80u);
    EXPECT_TRUE(v->fpu_initialised);

    clear_bit_cap(&boot_cpu_data, X86_FEATURE_XMM);
    load_mxcsr_now(0x9F80);
    init_fpu();
    EXPECT_EQ(mxcsr_now(), 0x9F80u) << "no SSE: MXCSR is not loaded";
    fresh_fpu();
}

TEST_F(FpuState, RestoreRetriesABadAreaAfterClearingIt)
{
    // FXRSTOR's fault reaches the core's fix-up through the host processor
    // layer, as in the image.
    ASSERT_EQ(platform::cpu::processor_start(), 0);
    // Registers the fix-up addresses, so that a faulting FXRSTOR resumes in the core's recovery
    // code.
    ASSERT_EQ(platform::cpu::register_exception_table(__start___ex_table, __stop___ex_table), 0);
    u8 *area = v->arch.guest_context.fpu_ctxt;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 16, 0u);
    fresh_fpu();
    asm volatile("fxsave (%0)" : : "r"(area) : "memory");
    const u32 flush_to_zero = 0x9F80;
    // MXCSR lies at byte 24 of the FXSAVE image; on little-endian its low byte, 0x80, comes first.
    std::memcpy(area + 24, &flush_to_zero, 4);
    restore_fpu(v);
    EXPECT_EQ(mxcsr_now(), flush_to_zero);
    EXPECT_EQ(area[24], 0x80) << "a good area is left as it is";

    area[26] = 0xFF;  // reserved MXCSR bits: FXRSTOR faults
    restore_fpu(v);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(area[i], 0) << i;
    // A zero MXCSR leaves the SSE exceptions unmasked, so the fresh state is loaded straight
    // afterwards.
    EXPECT_EQ(mxcsr_now(), 0u) << "the cleared area was loaded";
    fresh_fpu();

    clear_bit_cap(&boot_cpu_data, X86_FEATURE_FXSR);
    asm volatile("fnsave (%0)" : : "r"(area) : "memory");  // also initialises the FPU
    area[0] = 0x7F, area[1] = 0x02;                        // control word 0x27F
    restore_fpu(v);
    // FNSAVE left the control word at its default 0x37F, so 0x27F can only have come from the
    // area.
    EXPECT_EQ(control_word_now(), 0x27F);
    platform::cpu::unregister_exception_table(__start___ex_table);
    fresh_fpu();
}

class NumaMap : public foundation_test::Foundation {};

TEST_F(NumaMap, OneFakedNodeHoldsEverything)
{
    numa_initmem_init(0, 4096);
    EXPECT_EQ(fake_host::printed(),
              "<2>NUMA turned off\n<2>Faking a node at 0000000000000000-0000000001000000\n");
    EXPECT_EQ(node_data[0].node_start_pfn, 0u);
    EXPECT_EQ(node_data[0].node_spanned_pages, 4096u);
    EXPECT_EQ(node_online_map, 1u);
    // Only CPU 0 is in the node's mask, although cpu_to_node already maps all 32 CPUs there;
    // numa_add_cpu adds the others one at a time.
    EXPECT_EQ(node_to_cpumask[0], 1u);
    for (u64 addr : {0ull, 0x1000ull, 0xFFFFF000ull, 0x7FFFFFFFFFFFull})
        EXPECT_EQ(phys_to_nid(addr), 0u) << addr;
    for (unsigned int cpu = 0; cpu < 32; cpu++)
        EXPECT_EQ(cpu_to_node[cpu], 0);
    numa_add_cpu(3);
    EXPECT_EQ(node_to_cpumask[0], 0x9u);
}

TEST_F(NumaMap, HashShiftForSeveralNodes)
{
    node_range nodes[2] = {{0, 1ull << 30}, {1ull << 30, 2ull << 30}};
    // The nodes meet at 1 GB, so 30 is the largest shift that keeps them in separate map slots.
    EXPECT_EQ(compute_hash_shift(nodes, 2), 30);
    EXPECT_EQ(memnodemap[0], 0);
    EXPECT_EQ(memnodemap[1], 1);
    node_range overlap[2] = {{0, 3ull << 29}, {1ull << 29, 2ull << 30}};
    // With 512 MB slots, node 0 covers slots 0 to 2 and node 1 starts at slot 1; a slot claimed
    // twice gives -1.
    EXPECT_EQ(populate_memnodemap(overlap, 2, 29), -1);
    // Back to the one node of this core.
    numa_initmem_init(0, 4096);
    EXPECT_EQ(phys_to_nid(3ull << 30), 0u);
}

}  // namespace
