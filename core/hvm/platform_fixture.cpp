/*
 * Builds and resets the guest that the device tests run against, and turns their port and MMIO
 * accesses into ioreq requests for the in-core handler tables. The guest is created once and found
 * again by its ID, so SetUp has to bring its devices back to a fresh state before each test. It
 * also makes vCPU 0 current, because the PIT handlers find their domain that way, and TearDown
 * undoes this. Tests then move guest time and run timers separately.
 */
#include "core/hvm/platform_fixture.h"

#include "core/event_channel.h"
#include "core/hvm/hvm_domain.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/pending_ops.h"
#include "core/softirq.h"
#include "core/timer.h"

namespace platform_test {

namespace {
constexpr vyr::domid_t kGuest = 1;
}  // namespace

// One instance for the whole process; SetUp replaces its contents, so recorded interrupts do not
// leak between tests.
lapic_model &lapic()
{
    static lapic_model m;
    return m;
}

void Platform::SetUp()
{
    using namespace vyr;
    Control::SetUp();
    lapic() = lapic_model{};
    d = rcu_lock_domain_by_id(kGuest);
    if (d == nullptr) {
        d = domain_create(kGuest, DOMCRF_hvm, 0);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(alloc_vcpu(d, 0, 0), nullptr);
        ASSERT_NE(alloc_vcpu(d, 1, 0), nullptr);
        // What the HVM layer's vCPU creation does for these devices.
        for_each_vcpu(d, v) {
            INIT_LIST_HEAD(&v->arch.hvm_vcpu.tm_list);
            spin_lock_init(&v->arch.hvm_vcpu.tm_lock);
            v->arch.hvm_vcpu.vyr_port = alloc_unbound_vyr_event_channel(v, 0);
            ASSERT_GT(v->arch.hvm_vcpu.vyr_port, 0);
        }
    }
    v0 = d->vcpu[0];
    v1 = d->vcpu[1];
    saved_current = current;
    set_current(v0);

    // The devices as domain and vCPU creation leave them.
    pit_deinit(d);
    hvm_domain &h = d->arch.hvm_domain;
    // Empties the handler table before the devices register again, as pit_init does on each call.
    h.io_handler.num_slot = 0;
    memset(&h.irq, 0, sizeof(h.irq));
    memset(h.params, 0, sizeof(h.params));
    h.params[HVM_PARAM_TIMER_MODE] = 1;
    h.params[HVM_PARAM_ACPI_PM_BASE] = PM_BASE_DEFAULT;
    spin_lock_init(&h.irq_lock);
    hvm_init_guest_time(d);
    for_each_vcpu(d, v) {
        v->arch.hvm_vcpu.stime_offset = 0;
        v->nmi_pending = false;
    }
    vpic_init(d);
    ASSERT_EQ(vioapic_init(d), 0);
    pit_init(v0, cpu_khz);
    // Cleared last, so a test sees only messages printed after setup.
    fake_host::printed().clear();
}

void Platform::TearDown()
{
    // Stops channel 0's source, so it cannot fire into a later test.
    pit_deinit(d);
    vyr::set_current(saved_current);
}

bool Platform::out(unsigned int port, unsigned int val, unsigned int size)
{
    ioreq p{};
    p.addr = port;
    p.size = size;
    p.count = 1;
    p.data = val;
    p.dir = IOREQ_DIR_WRITE;
    return vyr::hvm_portio_intercept(&p) == vyr::X86EMUL_RC_OK;
}

unsigned int Platform::in(unsigned int port, unsigned int size, bool *served)
{
    ioreq p{};
    p.addr = port;
    p.size = size;
    p.count = 1;
    p.dir = IOREQ_DIR_READ;
    bool ok = vyr::hvm_portio_intercept(&p) == vyr::X86EMUL_RC_OK;
    if (served != nullptr)
        *served = ok;
    // Returned even when no handler served the access, so a test that must tell the difference
    // passes served.
    return static_cast<unsigned int>(p.data);
}

bool Platform::mmio_write(unsigned long addr, unsigned long val, unsigned int size)
{
    ioreq p{};
    p.addr = addr;
    p.size = size;
    p.count = 1;
    p.data = val;
    p.dir = IOREQ_DIR_WRITE;
    p.type = IOREQ_MEM_COPY;
    return vyr::hvm_mmio_intercept(&p) == vyr::X86EMUL_RC_OK;
}

unsigned long Platform::mmio_read(unsigned long addr, unsigned int size, bool *served)
{
    ioreq p{};
    p.addr = addr;
    p.size = size;
    p.count = 1;
    p.dir = IOREQ_DIR_READ;
    p.type = IOREQ_MEM_COPY;
    bool ok = vyr::hvm_mmio_intercept(&p) == vyr::X86EMUL_RC_OK;
    if (served != nullptr)
        *served = ok;
    return static_cast<unsigned long>(p.data);
}

void Platform::advance_guest_ns(unsigned long long ns)
{
    // Shifts the domain-wide offset; the per-vCPU offsets stay at the 0 set in SetUp.
    d->arch.hvm_domain.pl_time.stime_offset += static_cast<vyr::s64>(ns);
}

void Platform::run_timers()
{
    // Raised first, so that the call below finds timer work pending.
    vyr::raise_softirq(vyr::TIMER_SOFTIRQ);
    vyr::process_pending_timers();
}

}  // namespace platform_test
