// hvm_op through the driver's control entry: each operation's record,
// valid and invalid, and what a parameter write stores.
#include <cstring>
#include <functional>
#include <string>

#include "core/arch/cpufeature.h"
#include "core/console.h"
#include "core/hvm/hvm_domain.h"
#include "core/hvm/platform_fixture.h"
#include "core/mm/p2m.h"
#include "core/time.h"
#include "include/shared/hvm_op.h"
#include "include/shared/zalt_ioctl.h"

// Checks hvm_op from the caller's side: a test builds a record in caller memory, hvmop wraps it in
// a descriptor for zalt_do_hvmop, and the test looks at the return code, the guest's state or the
// printed text. The HvmOp fixture gives the guest a small frame map and turns diagnostics on. Two
// tables run one test per row, one for parameter writes and one for the result code of a record;
// the remaining tests cover effects that need several steps. Expected errors are written as plain
// negative numbers, such as -22 for EINVAL.
extern "C" long zalt_do_hvmop(zalt_hvmop_desc *desc);

using namespace vyr;
using control_test::caller_alloc;
using control_test::caller_alloc_at_guard;

namespace {

constexpr u16 kGuest = 1;
// An id that belongs to no domain, so a request that gets as far as the lookup ends in -3 (ESRCH).
constexpr u16 kNobody = 0x55;

// Places a copy of the value in caller memory, where the operation will read it. The pointer is
// returned so that a test can also read what the operation wrote back.
template <typename T>
T *record(const T &value)
{
    auto *p = static_cast<T *>(caller_alloc(sizeof(T)));
    std::memcpy(p, &value, sizeof(T));
    return p;
}

// The descriptor can live on the stack because the call is finished when it returns.
long hvmop(u32 op, void *arg)
{
    zalt_hvmop_desc desc{op, arg};
    return zalt_do_hvmop(&desc);
}

class HvmOp : public platform_test::Platform {
protected:
    // Frames 0-15 are the guest's; start-up diagnostics on.
    void SetUp() override
    {
        Platform::SetUp();
        p2m = p2m_domain{};
        // The highest mapped frame, which puts the range limit between frames 15 and 16 for the
        // table below: 8 frames from 8 pass, 9 do not.
        p2m.max_mapped_pfn = 15;
        d->arch.p2m = &p2m;
        // Needed by the tests that search the output for zalt_printk messages.
        zalt_printk_enabled = 1;
    }
    void TearDown() override
    {
        zalt_printk_enabled = 0;
        // The map is a member of the fixture, so the domain's pointer to it is cleared before the
        // base class tears down.
        d->arch.p2m = nullptr;
        Platform::TearDown();
    }
    p2m_domain p2m;
    long set_param(u32 index, u64 value, u16 dom = kGuest)
    {
        return hvmop(HVM_OP_SET_PARAM, record(vyr_hvm_param{dom, 0, index, value}));
    }
    long get_param(u32 index, u64 *value, u16 dom = kGuest)
    {
        // 0xDEAD marks a record that was not written: if a get fails before its copy out, that
        // value is what the test receives.
        auto *r = record(vyr_hvm_param{dom, 0, index, 0xDEAD});
        long rc = hvmop(HVM_OP_GET_PARAM, r);
        *value = r->value;
        return rc;
    }
    // Reads the array directly, so a test of the set operation does not depend on the get
    // operation.
    u64 param(u32 index) { return hd().params[index]; }
    bool printed(const std::string &text) { return fake_host::printed().find(text) != std::string::npos; }
};

// One parameter write: what is sent, the result code, and what the slot holds afterwards. Result
// and stored value are separate because a write can succeed without being kept.
struct param_case {
    const char *name;
    u32 index;
    u64 value;
    long rc;
    u64 stored;  // params[index] afterwards (it starts at 7)
};

class HvmParam : public HvmOp, public ::testing::WithParamInterface<param_case> {};

TEST_P(HvmParam, SetStoresAsTheIndexSays)
{
    const param_case &c = GetParam();
    // 7 is written straight into the slot, past the set operation, so a row whose stored value is
    // 7 shows that the write was not kept.
    hd().params[c.index] = 7;
    EXPECT_EQ(set_param(c.index, c.value), c.rc);
    EXPECT_EQ(param(c.index), c.stored);
}

// Rows where rc and stored seem to disagree are deliberate: acpi_s_state returns 0 but leaves 7,
// since that state goes into a flag, and index 8 ignores a zero. The timer mode rows sit on both
// sides of its limit, with 3 stored and 4 refused. ident_pt expects -22 because the caller is
// privileged here.
INSTANTIATE_TEST_SUITE_P(
    Cases, HvmParam,
    ::testing::Values(param_case{"unnamed_1", 1, 0x1234, 0, 0x1234},
                      param_case{"pae", HVMP_PAE_ENABLED, 1, 0, 1},
                      param_case{"ioreq_page_refused", HVMP_IOREQ_PFN, 0x3FE, -22, 7},
                      param_case{"index_8_zero_not_stored", 8, 0, 0, 7},
                      param_case{"index_8_stored", 8, 5, 0, 5},
                      param_case{"timer_mode_4_refused", HVMP_TIMER_MODE, 4, -22, 7},
                      param_case{"timer_mode_3", HVMP_TIMER_MODE, 3, 0, 3},
                      param_case{"ident_pt_privileged", HVMP_IDENT_PT, 0x1000, -22, 7},
                      param_case{"acpi_s_state", HVMP_ACPI_S_STATE, 3, 0, 7},
                      param_case{"acpi_s_state_s4_refused", HVMP_ACPI_S_STATE, 4, -22, 7},
                      param_case{"shutdown_code_read_only", HVMP_SHUTDOWN_CODE, 0, -1, 7},
                      param_case{"vm86_tss", HVMP_VM86_TSS, 0x9000, 0, 0x9000},
                      param_case{"pm_base", HVMP_ACPI_PM_BASE, 0xB000, 0, 0xB000},
                      param_case{"pm_base_off", HVMP_ACPI_PM_BASE, 0, 0, 0},
                      param_case{"pm_base_inside_a_block", HVMP_ACPI_PM_BASE, 0xB004, -22, 7},
                      param_case{"pm_base_beyond_the_ports", HVMP_ACPI_PM_BASE, 0x10000, -22, 7}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HvmOp, ParamRecordErrors)
{
    u64 value;
    // HVMP_NR is the first index past the array and 0xFFFFFFFF, used next, the largest possible
    // one.
    EXPECT_EQ(set_param(HVMP_NR, 1), -22);
    EXPECT_EQ(get_param(0xFFFFFFFF, &value), -22);
    EXPECT_EQ(set_param(1, 1, kNobody), -3);
    EXPECT_EQ(set_param(1, 1, 0), -22);  // the control domain is not HVM
    // Eight bytes end before the record's 64-bit value, so copying it in runs into the guard and
    // gives -14 (EFAULT).
    auto *r = static_cast<vyr_hvm_param *>(caller_alloc_at_guard(8));
    EXPECT_EQ(hvmop(HVM_OP_SET_PARAM, r), -14);

    // From here the caller is neither privileged nor the guest's controller, and both writes below
    // are refused with -1 (EPERM).
    dom0->is_privileged = false;
    EXPECT_EQ(set_param(1, 1), -1);
    EXPECT_EQ(set_param(HVMP_DM_DOMAIN, 0), -1);
    dom0->target = d;  // a controller of the guest may
    EXPECT_EQ(set_param(1, 9), 0);
    // Being the controller is not enough for this index: hvm_set_param looks at is_privileged
    // itself, so the error is -1 and not the -22 a privileged caller gets.
    EXPECT_EQ(set_param(HVMP_IDENT_PT, 1), -1);
    dom0->target = nullptr;
    dom0->is_privileged = true;
    // 9 came from the controller's write; the refused writes of 1 left no trace.
    EXPECT_EQ(param(1), 9u);
}

TEST_F(HvmOp, GetReturnsTheStoredValueOrTheSleepState)
{
    hd().params[HVMP_VIRIDIAN] = 0xABCD;
    u64 value;
    ASSERT_EQ(get_param(HVMP_VIRIDIAN, &value), 0);
    EXPECT_EQ(value, 0xABCDu);
    // A 5 in the slot must not show up in the result: the get reads the suspend flag, which is
    // clear, and returns 0.
    hd().params[HVMP_ACPI_S_STATE] = 5;
    ASSERT_EQ(get_param(HVMP_ACPI_S_STATE, &value), 0);
    EXPECT_EQ(value, 0u);
    hd().is_s3_suspended = true;
    ASSERT_EQ(get_param(HVMP_ACPI_S_STATE, &value), 0);
    // Put back before the check; the value has already been fetched.
    hd().is_s3_suspended = false;
    EXPECT_EQ(value, 3u);
}

// The device model marks an S3 suspend and its end; the mark is what a get
// reports.
TEST_F(HvmOp, SleepStateMarksTheSuspend)
{
    u64 value;
    // Unlike the test above, the flag is changed through the set operation itself, so set and get
    // are checked against each other.
    ASSERT_EQ(set_param(HVMP_ACPI_S_STATE, 3), 0);
    EXPECT_TRUE(hd().is_s3_suspended);
    ASSERT_EQ(get_param(HVMP_ACPI_S_STATE, &value), 0);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(set_param(HVMP_ACPI_S_STATE, 0), 0);
    EXPECT_FALSE(hd().is_s3_suspended);
}

// Why a domain is shutting down, for the device model whose run call ended.
TEST_F(HvmOp, ShutdownCodeWhileShuttingDown)
{
    u64 value;
    ASSERT_EQ(get_param(HVMP_SHUTDOWN_CODE, &value), 0);
    // With no shutdown under way, the get still succeeds and returns all ones in the low 32 bits.
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // The get needs both flags before it reports shutdown_code.
    d->is_shutting_down = true;
    d->has_shutdown_code = true;
    d->shutdown_code = 3;
    ASSERT_EQ(get_param(HVMP_SHUTDOWN_CODE, &value), 0);
    d->is_shutting_down = false;
    d->has_shutdown_code = false;
    EXPECT_EQ(value, 3u);
}

// A virtual CPU that is no CPU's current one reports its saved context.
TEST_F(HvmOp, RegistersOfTheGuestsVirtualCpu)
{
    vcpu *v = d->vcpu[0];
    ASSERT_NE(v, nullptr);
    // The values go into the two places the operation reads for a vCPU that is not current: the
    // saved context for eax and eip, guest_cr for cr0.
    v->arch.guest_context.user_regs.eax = 0x1234;
    v->arch.guest_context.user_regs.eip = 0x7C00;
    v->arch.hvm_vcpu.guest_cr[0] = 0x11;
    auto *out = static_cast<vyr_hvm_registers *>(caller_alloc(sizeof(vyr_hvm_registers)));
    auto *r = static_cast<vyr_hvm_get_registers *>(caller_alloc(sizeof(vyr_hvm_get_registers)));
    *r = {d->domain_id, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out))};
    ASSERT_EQ(hvmop(HVM_OP_GET_REGISTERS, r), 0);
    EXPECT_EQ(out->eax, 0x1234u);
    EXPECT_EQ(out->eip, 0x7C00u);
    EXPECT_EQ(out->cr0, 0x11u);
    // The same record, now naming no domain, must fail in the lookup.
    r->domid = kNobody;
    EXPECT_EQ(hvmop(HVM_OP_GET_REGISTERS, r), -3);
}

TEST_F(HvmOp, RestartMarksTheDomainForItsNextEntry)
{
    vyr_hvm_restart op{};
    op.domid = d->domain_id;
    auto *r = static_cast<vyr_hvm_restart *>(caller_alloc(sizeof op));
    *r = op;
    ASSERT_EQ(hvmop(HVM_OP_RESTART, r), 0);
    // The operation only sets the mark. No guest entry follows in this test to consume it, so the
    // next line clears it by hand.
    EXPECT_TRUE(hd().restart_pending);
    hd().restart_pending = false;
    r->domid = kNobody;
    EXPECT_EQ(hvmop(HVM_OP_RESTART, r), -3);
}

TEST_F(HvmOp, NxParamNeedsHostNx)
{
    hd().params[HVMP_NX_ENABLED] = 0;
    EXPECT_EQ(set_param(HVMP_NX_ENABLED, 1), 0);
    // The outcome depends on the host: with NX the 1 is stored, without it the slot keeps the 0
    // set above. The call returns 0 in both cases.
    EXPECT_EQ(param(HVMP_NX_ENABLED), cpu_has_nx ? 1u : 0u);
}

TEST_F(HvmOp, CallbackParamWiresTheLine)
{
    // The value 11 is taken as GSI 11, which the callback type and the printed line below confirm.
    EXPECT_EQ(set_param(HVMP_CALLBACK_IRQ, 11), 0);
    EXPECT_EQ(param(HVMP_CALLBACK_IRQ), 11u);
    EXPECT_EQ(hd().irq.callback_via_type, HVMIRQ_callback_gsi);
    EXPECT_TRUE(printed("Dom1 callback via changed to GSI 11"));
}

TEST_F(HvmOp, DmDomainGivesEveryVcpuANewPort)
{
    // The old ports are kept for comparison. The new port is allocated while the old one is still
    // held, so the two numbers must differ.
    int before0 = v0->arch.hvm_vcpu.vyr_port, before1 = v1->arch.hvm_vcpu.vyr_port;
    EXPECT_EQ(set_param(HVMP_DM_DOMAIN, DOMID_SELF), 0);
    // The caller is domain 0, so DOMID_SELF has been replaced by 0 before it was stored.
    EXPECT_EQ(param(HVMP_DM_DOMAIN), 0u);  // the caller's own id
    EXPECT_GT(v0->arch.hvm_vcpu.vyr_port, 0);
    EXPECT_NE(v0->arch.hvm_vcpu.vyr_port, before0);
    EXPECT_NE(v1->arch.hvm_vcpu.vyr_port, before1);
    EXPECT_NE(v0->arch.hvm_vcpu.vyr_port, v1->arch.hvm_vcpu.vyr_port);
}

// One request and its expected result code. arg is a function, not a pointer, because the table is
// built before the fixture is set up; the record is then allocated inside the running test.
struct record_case {
    const char *name;
    u32 op;
    std::function<void *()> arg;
    long rc;
};

class HvmOpRecord : public HvmOp, public ::testing::WithParamInterface<record_case> {};

TEST_P(HvmOpRecord, Result)
{
    EXPECT_EQ(hvmop(GetParam().op, GetParam().arg()), GetParam().rc);
}

// The builders take the fields in record order and leave range checks to the operation, so a row
// can pass values that are out of range.
void *intx(u16 dom, u8 domain, u8 bus, u8 dev, u8 pin, u8 level)
{
    return record(vyr_hvm_set_pci_intx_level{dom, domain, bus, dev, pin, level, 0});
}
void *isa(u16 dom, u8 irq, u8 level)
{
    return record(vyr_hvm_set_isa_irq_level{dom, irq, level});
}
void *route(u16 dom, u8 link, u8 irq)
{
    return record(vyr_hvm_set_pci_link_route{dom, link, irq});
}
void *mem_type(u16 dom, u32 type, u64 first, u64 nr)
{
    return record(vyr_hvm_set_mem_type{dom, 0, type, first, nr});
}
void *modified(u16 dom, u64 first, u64 nr)
{
    return record(vyr_hvm_modified_memory{dom, {}, first, nr});
}
// The extra bytes are zero; the rows vary the event number and the claimed length.
void *trace(u16 event, u16 extra)
{
    return record(vyr_hvm_vyrtrace{event, extra, {}});
}

// Several rows pin down the order of checks: bus 1 with an unknown domain gives -22, not -3, and
// level 2 is paired with the highest valid device and pin so that nothing else can cause the
// refusal. For the ranges, 8 + 8 ends at frame 15 and passes, 8 + 9 ends at 16, a count of ~0
// wraps to 6, and 15 + 2 ends at 16. Trace accepts 28 extra bytes and refuses 29. A flush with an
// argument gives -38 (ENOSYS).
INSTANTIATE_TEST_SUITE_P(
    Cases, HvmOpRecord,
    ::testing::Values(
        record_case{"intx_bus_1_before_lookup", 2, [] { return intx(kNobody, 0, 1, 0, 0, 1); }, -22},
        record_case{"intx_pci_domain_1", 2, [] { return intx(kGuest, 1, 0, 0, 0, 1); }, -22},
        record_case{"intx_device_32", 2, [] { return intx(kGuest, 0, 0, 32, 0, 1); }, -22},
        record_case{"intx_pin_4", 2, [] { return intx(kGuest, 0, 0, 0, 4, 1); }, -22},
        record_case{"intx_unknown_domain", 2, [] { return intx(kNobody, 0, 0, 0, 0, 1); }, -3},
        record_case{"intx_not_hvm", 2, [] { return intx(0, 0, 0, 0, 0, 1); }, -22},
        record_case{"intx_level_2", 2, [] { return intx(kGuest, 0, 0, 31, 3, 2); }, -22},
        record_case{"intx_at_guard", 2, [] { return caller_alloc_at_guard(7); }, -14},
        record_case{"isa_irq_16", 3, [] { return isa(kGuest, 16, 1); }, -22},
        record_case{"isa_unknown_domain", 3, [] { return isa(kNobody, 1, 1); }, -3},
        record_case{"isa_not_hvm", 3, [] { return isa(0, 1, 1); }, -22},
        record_case{"isa_level_2", 3, [] { return isa(kGuest, 1, 2); }, -22},
        record_case{"isa_at_guard", 3, [] { return caller_alloc_at_guard(3); }, -14},
        record_case{"route_link_4", 4, [] { return route(kGuest, 4, 5); }, -22},
        record_case{"route_irq_16", 4, [] { return route(kGuest, 0, 16); }, -22},
        record_case{"route_unknown_domain", 4, [] { return route(kNobody, 0, 5); }, -3},
        record_case{"flush_with_argument", 5, [] { return caller_alloc(4); }, -38},
        record_case{"flush", 5, []() -> void * { return nullptr; }, 0},
        record_case{"time_at_guard", 6, [] { return caller_alloc_at_guard(4); }, -14},
        record_case{"process_dying", 7, []() -> void * { return nullptr; }, 0},
        record_case{"process_dying_alt", 0x102, []() -> void * { return nullptr; }, 0},
        record_case{"dirty_vram_not_shadowed", 0x80,
                    [] { return record(vyr_hvm_track_dirty_vram{kGuest, {}, 0xA0, 32, 0}); }, -22},
        record_case{"dirty_vram_not_hvm", 0x80,
                    [] { return record(vyr_hvm_track_dirty_vram{0, {}, 0xA0, 32, 0}); }, -22},
        record_case{"modified_range", 0x81, [] { return modified(kGuest, 8, 8); }, 0},
        record_case{"modified_beyond", 0x81, [] { return modified(kGuest, 8, 9); }, -22},
        record_case{"modified_first_beyond", 0x81, [] { return modified(kGuest, 16, 1); }, -22},
        record_case{"modified_wraps", 0x81, [] { return modified(kGuest, 8, ~0ull); }, -22},
        record_case{"modified_none", 0x81, [] { return modified(kGuest, 8, 0); }, -22},
        record_case{"mem_type_ro", 0x82, [] { return mem_type(kGuest, HVMMEM_ram_ro, 0, 16); }, 0},
        record_case{"mem_type_3", 0x82, [] { return mem_type(kGuest, 3, 0, 1); }, -22},
        record_case{"mem_type_beyond", 0x82, [] { return mem_type(kGuest, 0, 15, 2); }, -22},
        record_case{"mem_type_unknown_domain", 0x82, [] { return mem_type(kNobody, 0, 0, 1); }, -3},
        record_case{"trace", 0x100, [] { return trace(0xFFF, 28); }, 0},
        record_case{"trace_29_bytes", 0x100, [] { return trace(1, 29); }, -22},
        record_case{"trace_event_0x1000", 0x100, [] { return trace(0x1000, 0); }, -22},
        record_case{"nop", 0x103, []() -> void * { return nullptr; }, 0},
        record_case{"unknown_8", 8, []() -> void * { return nullptr; }, -38}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HvmOp, LevelOperationsDriveTheLines)
{
    // Uses the highest device and pin the operation accepts: the line appears as bit 31 in the
    // word for pin 3, and GSI 18 counts one assertion.
    EXPECT_EQ(hvmop(2, intx(kGuest, 0, 0, 31, 3, 1)), 0);
    EXPECT_TRUE(hd().irq.pci_intx[3] & (1u << 31));
    EXPECT_EQ(hd().irq.gsi_assert_count[18], 1);
    // Lowering the level must clear the bit again; the whole word is compared with 0, so a stray
    // bit would be noticed as well.
    EXPECT_EQ(hvmop(2, intx(kGuest, 0, 0, 31, 3, 0)), 0);
    EXPECT_EQ(hd().irq.pci_intx[3], 0u);

    // 15 is the highest ISA interrupt accepted; 16 is refused in the table above.
    EXPECT_EQ(hvmop(3, isa(kGuest, 15, 1)), 0);
    EXPECT_TRUE(hd().irq.isa_irq & (1u << 15));
    EXPECT_EQ(hvmop(3, isa(kGuest, 15, 0)), 0);
    EXPECT_EQ(hd().irq.isa_irq, 0u);

    // The last link and the last interrupt, checked in the routing state as well as in the printed
    // line.
    EXPECT_EQ(hvmop(4, route(kGuest, 3, 15)), 0);
    EXPECT_EQ(hd().irq.pci_link.route[3], 15);
    EXPECT_TRUE(printed("set pci link route link 3 = irq 15"));
}

TEST_F(HvmOp, IsaLevelFailuresSayWhy)
{
    // The first three calls each stop at a later check than the one before: the interrupt number,
    // the lookup, then the HVM test. Their result codes are covered by the table, so just the
    // messages are checked here.
    hvmop(3, isa(kGuest, 16, 1));
    EXPECT_TRUE(printed("hvmop_set_isa_irq_level irq fail"));
    hvmop(3, isa(kNobody, 1, 1));
    EXPECT_TRUE(printed("hvmop_set_isa_irq_level rcu lock fail"));
    hvmop(3, isa(0, 1, 1));
    EXPECT_TRUE(printed("hvmop_set_isa_irq_level is hvm fail"));
    dom0->is_privileged = false;
    EXPECT_EQ(hvmop(3, isa(kGuest, 1, 1)), -1);
    // Privilege is restored before the text is checked, since the messages are already in the
    // output. The flag was printed as a number, hence "is priv 0".
    dom0->is_privileged = true;
    EXPECT_TRUE(printed("hvmop_set_isa_irq_level is priv for fail"));
    EXPECT_TRUE(printed("current domain 0 is priv 0"));
}

TEST_F(HvmOp, TimeIsSystemTime)
{
    // Starts from 0 so that a time equal to NOW() can only have been written by the operation. The
    // comparison needs the clock to stand still between the call and the check.
    auto *t = record(vyr_hvm_get_time{0});
    EXPECT_EQ(hvmop(6, t), 0);
    EXPECT_EQ(t->now, static_cast<u64>(NOW()));
    // Cleared again so that the alternative number, 0x101, has to fill it in by itself.
    t->now = 0;
    EXPECT_EQ(hvmop(0x101, t), 0);
    EXPECT_EQ(t->now, static_cast<u64>(NOW()));
}

TEST_F(HvmOp, UnknownOperationIsReported)
{
    // 0x200 matches no case, so the null argument is never touched. The message gives the number
    // in decimal, 512.
    EXPECT_EQ(hvmop(0x200, nullptr), -38);
    EXPECT_TRUE(printed("Bad HVM op 512."));
}

}  // namespace
