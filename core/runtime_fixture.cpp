/*
 * Builds a small running core on fake host CPUs for the runtime tests, and supplies simple
 * versions of the subsystems that the runtime calls. boot clears the global state, numbers the
 * CPUs, starts the scheduler, timers and callbacks, and then creates the idle domain and domain 0.
 * The simple versions share one record, ops(), where they count calls, store arguments and look up
 * hooks set by a test. Since boot resets that record, tests must set their hooks after it.
 */
#include "core/runtime_fixture.h"

#include <cstring>
#include <thread>

#include "core/arch/cpufeature.h"
#include "core/arch/traps.h"
#include "core/domctl.h"
#include "core/event_channel.h"
#include "core/hvm/hvm_domain.h"
#include "core/hvm/vmcs.h"
#include "core/memory.h"
#include "core/version.h"
#include "core/keyhandler.h"
#include "core/pending_ops.h"
#include "core/rcupdate.h"
#include "core/sched.h"
#include "core/softirq.h"
#include "core/timer.h"
#include "core/page_alloc.h"

namespace runtime_test {

later_ops &ops()
{
    static later_ops o;
    return o;
}

// Each set bit of host_mask is one host CPU, numbered from 0 in rising order. 0b110 makes host CPU
// 1 core CPU 0 and host CPU 2 core CPU 1, with an online map of 0b11. A failed ASSERT here ends
// boot but not the calling test.
void boot(uint64_t host_mask)
{
    using namespace vyr;
    // The heaps are built once per program: the small-object allocator
    // keeps its free list across a rebuilt block.
    static bool heaps_built;
    if (!heaps_built) {
        fake_host::reset();
        fake_host::make_heap(2048, 4096);
        setup_heaps();
        heaps_built = true;
    }
    fake_cpus::install(host_mask);
    ops() = later_ops{};

    // These tables would otherwise still point at domains and virtual CPUs of the previous boot.
    std::memset(cpu_info_space, 0, sizeof(cpu_info_space));
    std::memset(irq_stat, 0, sizeof(irq_stat));
    domain_list = nullptr;
    std::memset(domain_hash, 0, sizeof(domain_hash));
    for (auto &v : idle_vcpu)
        v = nullptr;
    cpu_online_map = 0;

    unsigned int n = 0;
    for (unsigned int host = 0; host < 64; host++) {
        if (!((host_mask >> host) & 1))
            continue;
        // cpu_info_space is indexed by host number, while x86_cpu_to_apicid and the online map go
        // by core number. Mixing them up goes unnoticed only when the mask has no gaps from bit 0.
        cpu_info_space[host].info.processor_id = n;
        x86_cpu_to_apicid[n] = host;
        cpu_online_map = cpu_online_map | (1u << n);
        n++;
    }
    // The calling thread becomes core CPU 0 before anything below asks which CPU it is on.
    fake_cpus::set_host_cpu(x86_cpu_to_apicid[0]);

    scheduler_init();
    key_table['a'] = key_entry{};  // timer_init registers its key each boot
    timer_init();
    rcu_init();
    for (unsigned int cpu = 1; cpu < n; cpu++)
        rcu_online_cpu(cpu);
    init_vcpu_kick_softirq();

    domain *idle = domain_create(IDLE_DOMAIN_ID, 0, 0);
    ASSERT_NE(idle, nullptr);
    // Every CPU starts out on its idle virtual CPU, so both records of what is running there must
    // name it.
    for (unsigned int cpu = 0; cpu < n; cpu++) {
        vcpu *v = alloc_vcpu(idle, cpu, cpu);
        ASSERT_NE(v, nullptr);
        idle_vcpu[cpu] = v;
        cpu_info_space[x86_cpu_to_apicid[cpu]].info.current_vcpu = v;
        per_cpu(curr_vcpu, cpu) = v;
    }
    dom0 = domain_create(0, 0, 0);
    ASSERT_NE(dom0, nullptr);
    ASSERT_NE(alloc_vcpu(dom0, 0, 0), nullptr);
    dom0->is_privileged = true;
    // Drops the messages of the boot itself, so a test can match output from the first character.
    fake_host::printed().clear();
}

// host is a host number, not a core number. The join makes the call wait for fn, which also keeps
// the captured references valid.
void on_host_cpu(unsigned int host, const std::function<void()> &fn)
{
    std::thread([&] {
        fake_cpus::set_host_cpu(host);
        fn();
    }).join();
}

}  // namespace runtime_test

// Stand-ins for the subsystems that plug into the runtime.
namespace vyr {

using runtime_test::ops;

int arch_domain_create(domain *, unsigned int)
{
    return 0;
}
void arch_domain_destroy(domain *)
{
}
// Only virtual CPU 0 of an HVM guest is brought up, and only while hvm_vcpu_up is set. With it
// off, PAUSEF_down stays set and the virtual CPU is not runnable.
int vcpu_initialise(vcpu *v)
{
    if (is_hvm_vcpu(v) && v->vcpu_id == 0 && ops().hvm_vcpu_up) {
        clear_bit(PAUSEF_down, &v->pause_flags);
        v->is_initialised = true;
    }
    return 0;
}
int evtchn_init(domain *)
{
    return 0;
}
void evtchn_destroy(domain *)
{
}
// The two pages are told apart by the address of their slot in the domain.
int hvm_set_ioreq_page(domain *d, hvm_ioreq_page *iorp, unsigned long gmfn)
{
    if (iorp == &d->arch.hvm_domain.ioreq)
        ops().ioreq_gfn = gmfn;
    else
        ops().buf_ioreq_gfn = gmfn;
    return 0;
}
void vmx_do_resume(vcpu *)
{
    ops().vmx_do_resume_calls++;
}
void hvm_do_resume(vcpu *)
{
    ops().hvm_do_resume_calls++;
}
// A hook replaces the whole entry, so it must call do_softirq itself if the test depends on soft
// interrupts running.
extern "C" void vmx_asm_do_vmentry(void)
{
    if (ops().vmentry)
        ops().vmentry();
    else
        do_softirq();
}
bool hvm_local_events_need_delivery(vcpu *v)
{
    return ops().events_pending ? ops().events_pending(v) : false;
}
void pt_save_timer(vcpu *)
{
}

// Returning 0 means that no bytes were left uncopied.
unsigned long copy_to_user_hvm(void *to, const void *from, unsigned int len)
{
    ops().hvm_copies++;
    std::memcpy(to, from, len);
    return 0;
}
void hvm_cpu_down()
{
}
void shadow_init_allocation(domain *, unsigned int)
{
}
int guest_physmap_add_page(domain *, unsigned long, unsigned long, unsigned int)
{
    ops().physmap_calls++;
    return 0;
}
long do_memory_op(unsigned long, void *)
{
    // -38 is -ENOSYS, the answer for a call that is not provided.
    return -38;
}
long do_hvm_op(unsigned long, void *)
{
    return -38;
}
long do_domctl(void *)
{
    return ops().domctl ? ops().domctl() : -38;
}
long do_vyr_version(int, void *)
{
    // Major number in the upper half, minor in the lower: 3 and 2 give 0x30002.
    return (3 << 16) | 2;
}
void start_vmx()
{
}

}  // namespace vyr
