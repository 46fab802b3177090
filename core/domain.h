// Domains and virtual CPUs: the records, their creation, lookup, pausing,
// waking, shutdown and crash, and the switch of a CPU's current virtual CPU.
#pragma once

#include "core/arch/arch_domain.h"
#include "core/arch/current.h"
#include "core/cpumask.h"
#include "core/list.h"
#include "core/rangeset.h"
#include "core/recursive_lock.h"
#include "core/spinlock.h"
#include "core/time.h"
#include "core/timer.h"
#include "core/types.h"

namespace vyr {

using domid_t = u16;

constexpr domid_t DOMID_SELF = 0x7FF0;
constexpr domid_t IDLE_DOMAIN_ID = 0x7FFF;
constexpr unsigned int MAX_VIRT_CPUS = 32;

// Creation flags.
constexpr unsigned int DOMCRF_hvm = 1;
constexpr unsigned int DOMCRF_hap = 2;
constexpr unsigned int DOMCRF_dummy = 4;

// Pause flags (bit numbers of vcpu::pause_flags).
enum : unsigned int {
    PAUSEF_blocked = 0,
    PAUSEF_down = 1,
    PAUSEF_blocked_in_core = 2,
    PAUSEF_migrating = 3,
};

// Run states.
enum : int {
    VCPU_RS_running = 0,
    VCPU_RS_runnable = 1,
    VCPU_RS_blocked = 2,
    VCPU_RS_offline = 3,
};

enum domdying_t : int {
    DOMDYING_alive = 0,
    DOMDYING_dying = 1,
    DOMDYING_dead = 2,
};

constexpr int SHUTCODE_reboot = 1;
constexpr int SHUTCODE_crash = 3;

struct atomic_t {
    volatile int counter;
};

inline int atomic_read(const atomic_t *a)
{
    return a->counter;
}
inline void atomic_set(atomic_t *a, int v)
{
    a->counter = v;
}
inline int atomic_inc_return(atomic_t *a)
{
    return __atomic_add_fetch(&a->counter, 1, __ATOMIC_SEQ_CST);
}
inline int atomic_dec_return(atomic_t *a)
{
    return __atomic_sub_fetch(&a->counter, 1, __ATOMIC_SEQ_CST);
}
inline void atomic_inc(atomic_t *a)
{
    atomic_inc_return(a);
}
inline void atomic_dec(atomic_t *a)
{
    atomic_dec_return(a);
}

// The guest-visible time block of a virtual CPU (a published layout).
struct vcpu_time_info {
    u32 version;  // odd while an update is in progress
    u32 pad0;
    u64 tsc_timestamp;
    u64 system_time;
    u32 tsc_to_system_mul;
    s8 tsc_shift;
    s8 pad1[3];
};
static_assert(sizeof(vcpu_time_info) == 32);

struct arch_vcpu_info {
    u32 cr2;
    u32 pad[5];
};

struct vcpu_info {
    u8 evtchn_upcall_pending;
    u8 evtchn_upcall_mask;
    u16 pad;
    u32 evtchn_pending_sel;
    arch_vcpu_info arch;
    vcpu_time_info time;
};
static_assert(sizeof(vcpu_info) == 64);
static_assert(__builtin_offsetof(vcpu_info, time) == 32);

struct shared_info {
    struct vcpu_info vcpu_info[MAX_VIRT_CPUS];
    unsigned long evtchn_pending[32];
    unsigned long evtchn_mask[32];
    u32 wc_version;
    u32 wc_sec;
    u32 wc_nsec;
};

struct vcpu_runstate_info {
    int state;
    u64 state_entry_time;
    u64 time[4];
};
static_assert(sizeof(vcpu_runstate_info) == 44);

struct domain_runstate_info {
    u32 state;
    u32 missed_changes;
    u64 state_entry_time;
    u64 time[6];
};

struct rangeset;
struct evtchn;
struct vcpu;

struct viridian_domain {
    u64 guest_os_id;
    u64 hypercall_gpa;
};

struct domain {
    domid_t domain_id;
    struct shared_info *shared_info;
    spinlock_t domain_lock;
    spinlock_recursive_t page_alloc_lock;  // page ownership: the free path takes it recursively
    list_head page_list;
    list_head vyrpage_list;
    unsigned int tot_pages;
    unsigned int max_pages;
    unsigned int vyrheap_pages;
    void *sched_priv;
    domain *next_in_list;
    domain *next_in_hashbucket;
    list_head rangesets;
    spinlock_t rangesets_lock;
    struct evtchn *evtchn[8];
    spinlock_t evtchn_lock;
    void *grant_table;
    u16 pirq_to_evtchn[256];
    unsigned long pirq_mask[8];
    rangeset *iomem_caps;
    rangeset *irq_caps;
    bool is_hvm;
    bool need_iommu;
    bool is_privileged;
    domain *target;
    bool debugger_attached;
    bool is_polling;
    domdying_t is_dying;
    bool is_paused_by_controller;
    bool is_pinned;
    spinlock_t shutdown_lock;
    bool is_shutting_down;
    bool is_shut_down;
    bool has_shutdown_code;
    int shutdown_code;
    int suspend_evtchn;
    atomic_t pause_count;
    unsigned long vm_assist;
    atomic_t refcnt;
    struct vcpu *vcpu[MAX_VIRT_CPUS];
    cpumask_t domain_dirty_cpumask;
    arch_domain arch;
    void *ssid;
    u8 handle[16];
    void *vyroprof;
    s32 time_offset_seconds;
    spinlock_t watchdog_lock;
    timer watchdog_timer[2];
    spinlock_t hypercall_deadlock_mutex;
    void *dirty_vram;
    spinlock_t runstate_lock;
    atomic_t runstate_missed_changes;
    domain_runstate_info runstate;
    unsigned int cores_per_socket;
    viridian_domain viridian;
};

struct vcpu {
    int vcpu_id;
    int processor;
    struct vcpu_info *vcpu_info;
    struct domain *domain;
    vcpu *next_in_list;
    s_time_t periodic_period;
    s_time_t periodic_last_event;
    timer periodic_timer;
    timer singleshot_timer;
    timer poll_timer;
    void *sched_priv;
    vcpu_runstate_info runstate;
    void *runstate_guest;
    bool fpu_initialised;
    bool fpu_dirtied;
    bool is_polling;
    bool mce_pending;
    bool nmi_pending;
    bool is_initialised;
    volatile bool is_running;
    u16 old_trap_priority;
    u16 trap_priority;
    volatile bool defer_shutdown;
    bool paused_for_shutdown;
    bool affinity_locked;
    unsigned long pause_flags;
    atomic_t pause_count;
    void *pauser;
    u16 virq_to_evtchn[24];
    spinlock_t virq_lock;
    cpumask_t paused_dependent;
    atomic_t dependent_pause_deferred;
    unsigned int pause_self_count;
    unsigned int pause_self_woken;
    unsigned int deferred_wake;
    cpumask_t cpu_affinity;
    cpumask_t cpu_affinity_tmp;
    cpumask_t vcpu_dirty_cpumask;
    arch_vcpu arch;
} __attribute__((aligned(128)));

extern domain *domain_list;
extern domain *domain_hash[256];
extern spinlock_t domlist_update_lock;
extern domain *dom0;
extern vcpu *idle_vcpu[NR_CPUS];

// The virtual CPU whose register state this CPU holds.
DECLARE_PER_CPU(vcpu *, curr_vcpu);

inline bool is_idle_domain(const domain *d)
{
    return d->domain_id == IDLE_DOMAIN_ID;
}
inline bool is_idle_vcpu(const vcpu *v)
{
    return is_idle_domain(v->domain);
}
inline bool is_hvm_domain(const domain *d)
{
    return d->is_hvm;
}
inline bool is_hvm_vcpu(const vcpu *v)
{
    return is_hvm_domain(v->domain);
}

// The domain of this CPU's current virtual CPU; null before it has one.
inline domain *current_domain()
{
    vcpu *v = current;
    return v ? v->domain : nullptr;
}
// The id that messages about the current guest name: the idle domain's
// before there is a current virtual CPU.
inline int current_domid()
{
    domain *d = current_domain();
    return d ? d->domain_id : IDLE_DOMAIN_ID;
}

// Whether a domain was granted I/O ports or has devices assigned. No device
// is ever assigned here, so the granted ports decide.
inline bool domain_has_ioports_or_devices(const domain *d)
{
    return !rangeset_is_empty(d->arch.ioport_caps);
}

#define for_each_domain(d) for (::vyr::domain *d = ::vyr::domain_list; d; d = d->next_in_list)
#define for_each_vcpu(d, v) for (::vyr::vcpu *v = (d)->vcpu[0]; v; v = v->next_in_list)

// Records.
[[nodiscard]] domain *alloc_domain_struct();
void free_domain_struct(domain *d);
[[nodiscard]] vcpu *alloc_vcpu_struct();
void free_vcpu_struct(vcpu *v);

[[nodiscard]] domain *domain_create(domid_t id, unsigned int flags, u32 ssidref);
[[nodiscard]] vcpu *alloc_vcpu(domain *d, unsigned int vcpu_id, unsigned int cpu);
[[nodiscard]] vcpu *alloc_idle_vcpu(unsigned int cpu);

// Lookup. No reference is taken: domains are never removed.
domain *rcu_lock_domain_by_id(domid_t id);
inline void rcu_unlock_domain(domain *)
{
}
domain *rcu_lock_current_domain();
[[nodiscard]] int rcu_lock_target_domain_by_id(domid_t id, domain **d);
domain *get_domain_by_id(domid_t id);

// Pausing and waking.
void vcpu_pause(vcpu *v);
void vcpu_pause_nosync(vcpu *v);
void vcpu_unpause(vcpu *v);
void domain_pause(domain *d);
void domain_unpause(domain *d);
void vcpu_pause_self_deferred(vcpu *target);
void vcpu_unblock(vcpu *v);
void vcpu_kick(vcpu *v);

// Shutdown and crash.
void domain_shutdown(domain *d, u8 reason);
// Takes back a shutdown for reboot (the machine restarts instead); true when
// there was one.
bool domain_lift_reboot_shutdown(domain *d);
void vcpu_check_shutdown(vcpu *v);
bool vcpu_start_shutdown_deferral(vcpu *v);
void vcpu_end_shutdown_deferral(vcpu *v);

// Switching the current virtual CPU.
void context_switch(vcpu *prev, vcpu *next);
extern "C" void zalt_context_switch(vcpu *prev, vcpu *next);
void sync_vcpu_execstate(vcpu *v);
// Synchronises lazily held state on this CPU; true when a switch was needed.
bool __sync_lazy_execstate();

// Not supported by this design: each stops with the BUG line.
[[noreturn]] void domain_destroy(domain *d);
[[noreturn]] void domain_pause_for_debugger();
[[noreturn]] void __domain_crash_synchronous();
[[noreturn]] void vcpu_reset(vcpu *v);
[[noreturn]] void vcpu_migrate(vcpu *v);
void vcpu_periodic_timer_fn(void *data);
void vcpu_singleshot_timer_fn(void *data);
void poll_timer_fn(void *data);
[[noreturn]] void vcpu_mark_events_pending(vcpu *v);
[[noreturn]] void default_idle();
[[noreturn]] int pirq_guest_bind(vcpu *v, int irq, int will_share);
[[noreturn]] void pirq_guest_unbind(domain *d, int irq);

}  // namespace vyr
