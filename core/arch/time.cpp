// System time: each CPU extrapolates nanoseconds from its TSC with its own
// scale; once a second the CPUs meet, read the host's time counter and
// correct their scales so that all agree with it.
#include "core/time.h"

#include "core/arch/div64.h"
#include "core/arch/irq.h"
#include "core/arch/processor.h"
#include "core/arch/time_scale.h"
#include "core/arch/tsc.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/keyhandler.h"
#include "core/lib.h"
#include "core/perfc.h"
#include "core/smp.h"
#include "core/softirq.h"
#include "core/spinlock.h"
#include "core/timer.h"

namespace vyr {

unsigned long cpu_khz;

namespace {

constexpr u64 NS_PER_SEC = 1000000000ull;
constexpr s_time_t EPOCH = MILLISECS(1000);

// One CPU's clock as a straight line: the time is stime_local_stamp plus the TSC ticks since
// local_tsc_stamp, put through tsc_scale. stime_master_stamp is the platform time of the same
// moment, from which the next calibration measures its epoch.
struct cpu_time {
    u64 local_tsc_stamp;
    s_time_t stime_local_stamp;
    s_time_t stime_master_stamp;
    time_scale tsc_scale;
};

// Raw sample that the rendezvous takes in a signal handler. local_time_calibration later turns it
// into a new cpu_time, so the running clock is not changed by the signal itself.
struct cpu_calibration {
    u64 local_tsc_stamp;
    s_time_t stime_local_stamp;
    s_time_t stime_master_stamp;
};

DEFINE_PER_CPU(cpu_time, cpu_time);
DEFINE_PER_CPU(cpu_calibration, cpu_calibration);

struct platform_timesource {
    const char *id;
    const char *name;
    u64 frequency;
    u64 (*read_counter)(void);
    int (*init)(platform_timesource *);
    void (*resume)(platform_timesource *);
    int counter_bits;
};

// Host count at which the platform counter starts, so that read_hostime_count begins near 0 and
// wraps after 2^32 ticks.
u64 hostime_zero;

u64 read_hostime_count()
{
    return static_cast<u32>(zalt_info.zi_get_hostime() - hostime_zero);
}

int init_hostime(platform_timesource *pts)
{
    hostime_zero = zalt_info.zi_get_hostime();
    pts->frequency = zalt_info.zi_hostime_tick_frequency;
    // A positive result means usable; init_platform_timer goes on to the next source for anything
    // else.
    return 1;
}

platform_timesource plt_hostime = {
    "hostime", "HOSTIME", 0, read_hostime_count, init_hostime, nullptr, 32,
};

platform_timesource *const plt_timers[] = {&plt_hostime};

DEFINE_SPINLOCK(platform_timer_lock);
// platform_timer_lock guards the stamps below once the timer runs. plt_stamp is the last raw
// counter value and plt_stamp64 the same point without wraps; platform_timer_stamp and
// stime_platform_stamp are one moment as a tick count and as system time.
platform_timesource plt_src;
u64 plt_mask;
time_scale plt_scale;
s_time_t plt_overflow_period;
u64 plt_stamp;
u64 plt_stamp64;
u64 platform_timer_stamp;
s_time_t stime_platform_stamp;
timer plt_overflow_timer;
timer calibration_timer;

DEFINE_SPINLOCK(wc_lock);
// Wall-clock time at system time 0, not the present time: readers add the system time to it.
u32 wc_sec, wc_nsec;
bool tsc_invariant;
const char opt_clocksource[10] = "";

DEFINE_SPINLOCK(calibration_print_lock);

// Shared record of one round, on the stack of time_calibration. nr_cpus first counts arrivals and
// then, raised once more by CPU 0, gives the sign to go on.
struct calibration_rendezvous {
    cpumask_t cpu_calibration_map;
    volatile int nr_cpus;
    s_time_t master_stime;
};

void hostime_timer_interrupt()
{
    perfc_incr(hostime_timer);
    // Only the soft interrupt: no timer runs in the host's timer routine.
    raise_local_softirq(cpu_info_space[host_cpu_number_bx1()].info.processor_id, TIMER_SOFTIRQ);
}

// A host time read with the TSC taken just before and after it. Of a few
// tries the one with the two TSC reads closest wins: a try the host's
// scheduler cut into would count the time the thread lost.
struct hostime_stamp {
    u64 tsc;
    u32 count;
};

hostime_stamp read_hostime_stamp()
{
    hostime_stamp best{};
    u64 best_span = ~0ull;
    for (int i = 0; i < 8; ++i) {
        u64 before = rdtsc();
        u32 count = static_cast<u32>(zalt_info.zi_get_hostime());
        u64 span = rdtsc() - before;
        if (span < best_span) {
            best_span = span;
            // The host time is matched with the middle of the two TSC reads: before 1000 and span
            // 60 give 1030, at most 30 ticks off.
            best = {before + span / 2, count};
        }
    }
    return best;
}

// Counts TSC ticks over one second of host time, scaled by the host time
// that passed between the two stamps (the wait overshoots a second when the
// thread is descheduled). The wait is on the difference of the counter's
// low 32 bits, so a wrap during it is harmless.
u64 init_hostime_and_calibrate_tsc()
{
    zalt_info.zi_timer_interrupt = hostime_timer_interrupt;
    u32 freq = zalt_info.zi_hostime_tick_frequency;
    hostime_stamp start = read_hostime_stamp();
    while (static_cast<u32>(zalt_info.zi_get_hostime()) - start.count < freq)
        asm volatile("pause" ::: "memory");
    hostime_stamp end = read_hostime_stamp();
    u64 ticks = end.tsc - start.tsc;
    u32 elapsed = end.count - start.count;
    // ticks * freq / elapsed, without a 64-bit product that could overflow.
    u64 whole = ticks;
    // do_div leaves the quotient in its first argument and returns the remainder. With freq
    // 10,000,000, elapsed 10,001,000 and 2,400,240,500 ticks, whole is 240 and rem 500; the result
    // is 2,400,000,000 + 499. Both factors of the product below are 32 bits wide, so it fits in
    // 64.
    u32 rem = do_div(whole, elapsed);
    u64 part = u64(rem) * freq;
    do_div(part, elapsed);
    return whole * freq + part;
}

// One pass of the platform time: the extended counter and its system time.
// A counter that wrapped unnoticed shows as a platform time that lags this
// CPU's clock by more than half a wrap; the lost wraps are added back.
s_time_t __read_platform_stime(u64 *count_out, int *lost_out)
{
    int lost = 0;
    for (;;) {
        s_time_t local = NOW();
        // The masked difference survives one wrap: a stamp of 0xFFFFFFF0 and a reading of 0x10
        // give 0x20 ticks. Two or more wraps since the stamp look like fewer, which the test below
        // catches.
        u64 count = plt_stamp64 + ((plt_src.read_counter() - plt_stamp) & plt_mask);
        s_time_t stime =
            stime_platform_stamp + static_cast<s_time_t>(scale_delta(count - platform_timer_stamp,
                                                                     &plt_scale));
        // At 10 MHz a wrap is 429.5 s and plt_overflow_period 214.7 s. After 500 unseen seconds
        // the platform seems to have moved 70.5 s; 70.5 + 214.7 is still below 500, so one wrap is
        // added and the next pass agrees. A local stamp of 0 turns this comparison off, as the
        // CPU's clock has no calibrated base yet.
        if (count < platform_timer_stamp ||
            (stime + plt_overflow_period < local && this_cpu(cpu_time).stime_local_stamp != 0)) {
            // The repair is made in the shared stamp, so later readers start from the corrected
            // count.
            plt_stamp64 += plt_mask + 1;
            lost++;
            continue;
        }
        *count_out = count;
        *lost_out = lost;
        return stime;
    }
}

s_time_t read_platform_stime()
{
    // The lock is also taken in the rendezvous signal on CPU 0. If that signal came while this CPU
    // held it, the handler would spin forever.
    ASSERT(!local_irq_is_enabled());
    u64 count;
    int lost;
    spin_lock(&platform_timer_lock);
    s_time_t stime = __read_platform_stime(&count, &lost);
    spin_unlock(&platform_timer_lock);
    // The message is printed after the lock is released, which keeps the other readers from
    // waiting for the console.
    if (lost > 0)
        printk("KT-24901: CPU %i fixed up %i lost platform-timer cycles\n", smp_processor_id(),
               lost);
    return stime;
}

// Moves the base of the platform time to now. Both stamps come from one reading and change under
// the lock, so time runs on without a step and the tick difference to be scaled stays small.
void platform_time_calibration()
{
    u64 count;
    int lost;
    unsigned long flags;
    spin_lock_irqsave(&platform_timer_lock, flags);
    s_time_t stime = __read_platform_stime(&count, &lost);
    stime_platform_stamp = stime;
    platform_timer_stamp = count;
    spin_unlock_irqrestore(&platform_timer_lock, flags);
    if (lost > 0)
        printk("KT-24901: CPU %i fixed up %i lost platform-timer cycles\n", smp_processor_id(),
               lost);
}

// Folds the ticks since the last call into the 64-bit count and arms itself again. Running every
// half wrap leaves as much again as a margin before a wrap could go unnoticed.
void plt_overflow(void *)
{
    unsigned long flags;
    spin_lock_irqsave(&platform_timer_lock, flags);
    u64 count = plt_src.read_counter();
    plt_stamp64 += (count - plt_stamp) & plt_mask;
    plt_stamp = count;
    spin_unlock_irqrestore(&platform_timer_lock, flags);
    set_timer(&plt_overflow_timer, NOW() + plt_overflow_period);
}

void init_platform_timer()
{
    platform_timesource *pts = nullptr;
    if (opt_clocksource[0] != '\0') {
        int rc = -1;
        for (platform_timesource *candidate : plt_timers) {
            if (strcmp(opt_clocksource, candidate->id) == 0) {
                pts = candidate;
                rc = pts->init(pts);
                break;
            }
        }
        // rc is still -1 if no entry has the name, and 0 if the entry was found but did not start.
        // In both cases the list is tried in order below.
        if (rc <= 0) {
            printk("WARNING: %s clocksource '%s'.\n", rc == 0 ? "Could not initialise" : "Unrecognised",
                   opt_clocksource);
            pts = nullptr;
        }
    }
    if (pts == nullptr) {
        for (platform_timesource *candidate : plt_timers) {
            if (candidate->init(candidate) > 0) {
                pts = candidate;
                break;
            }
        }
    }
    BUG_ON(pts == nullptr);

    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 32 bits the mask is
    // 0xFFFFFFFF.
    plt_mask = (pts->counter_bits == 64) ? ~0ull : ((1ull << pts->counter_bits) - 1);
    set_time_scale(&plt_scale, pts->frequency);
    // Time of half a wrap: 2^31 ticks at 10 MHz are about 214.7 s.
    plt_overflow_period =
        static_cast<s_time_t>(scale_delta(1ull << (pts->counter_bits - 1), &plt_scale));
    init_timer(&plt_overflow_timer, plt_overflow, nullptr, 0);
    // The source must be in place before plt_overflow is called, as that reads the counter through
    // it. The direct call takes the first stamps and arms the timer, and its count becomes the
    // base for system time.
    plt_src = *pts;
    plt_overflow(nullptr);
    platform_timer_stamp = plt_stamp64;

    u64 freq = pts->frequency;
    // Down to kHz for printing: 10,000,000 Hz becomes 10000, shown as 10.000MHz.
    do_div(freq, 1000);
    u32 khz = static_cast<u32>(freq);
    printk("Platform timer is %u.%03uMHz %s\n", khz / 1000, khz % 1000, pts->name);
}

// Lets all CPUs sample their clocks at nearly one moment. With two CPUs, CPU 1 raises nr_cpus to
// 1, CPU 0 sees total - 1, reads the platform time and raises it to 2, and both go on. CPU 0 must
// be in the map, or the others would wait without end.
void time_calibration_rendezvous(void *data)
{
    auto *r = static_cast<calibration_rendezvous *>(data);
    int total = static_cast<int>(cpus_weight(r->cpu_calibration_map));
    unsigned int cpu = smp_processor_id();

    if (cpu == 0) {
        while (__atomic_load_n(&r->nr_cpus, __ATOMIC_SEQ_CST) != total - 1)
            asm volatile("pause" ::: "memory");
        r->master_stime = read_platform_stime();
        // The master time has to be visible before the count that releases the others, who read it
        // right after their wait.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_fetch_add(&r->nr_cpus, 1, __ATOMIC_SEQ_CST);
    } else {
        __atomic_fetch_add(&r->nr_cpus, 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&r->nr_cpus, __ATOMIC_SEQ_CST) != total)
            asm volatile("pause" ::: "memory");
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }

    cpu_calibration *c = &per_cpu(cpu_calibration, cpu);
    c->local_tsc_stamp = rdtsc();
    c->stime_local_stamp = get_s_time();
    c->stime_master_stamp = r->master_stime;
    // The new scale is worked out in the soft interrupt, outside the signal handler.
    raise_softirq(LOCAL_TIME_CALIBRATION_SOFTIRQ);
}

void time_calibration(void *)
{
    // The online map is read once, so the CPUs signalled and the total they wait for are the same
    // set. The call waits for completion because r is on this stack.
    calibration_rendezvous r = {cpu_online_map, 0, 0};
    on_selected_cpus(r.cpu_calibration_map, time_calibration_rendezvous, &r, 0, 1);
}

void local_time_calibration()
{
    unsigned int cpu = smp_processor_id();
    cpu_time *t = &per_cpu(cpu_time, cpu);
    // A copy of the old record: the start of the epoch is needed for the differences and for the
    // report after the new values are known.
    cpu_time prev = *t;

    unsigned long flags = local_irq_save_flags();
    // Interrupts are off for the copy so that a rendezvous signal cannot replace half of the
    // sample.
    cpu_calibration curr = per_cpu(cpu_calibration, cpu);
    local_irq_restore(flags);

    s_time_t local_before = curr.stime_local_stamp;
    // A slow clock jumps forward to the platform.
    if (curr.stime_local_stamp < curr.stime_master_stamp)
        curr.stime_local_stamp = curr.stime_master_stamp;

    // Both differences cover the same stretch, once in platform nanoseconds and once in TSC ticks;
    // their ratio is the true speed of this CPU's TSC.
    s_time_t stime_elapsed = curr.stime_master_stamp - prev.stime_master_stamp;
    u64 tsc_elapsed = curr.local_tsc_stamp - prev.local_tsc_stamp;

    // A stretch under 500 ms leaves the record as it is, so the next round measures from the same
    // old stamps and covers both stretches.
    if (stime_elapsed >= EPOCH / 2) {
        bool report = stime_elapsed > 2 * EPOCH;
        // Not negative, thanks to the jump above. A clock that is ahead is not set back, which
        // would let time run backwards; it is slowed until the platform catches up.
        u64 ahead = static_cast<u64>(curr.stime_local_stamp - curr.stime_master_stamp);
        time_scale scale = calibration_scale(static_cast<u64>(stime_elapsed), tsc_elapsed, ahead);

        // Reported are epochs of more than two seconds and a shift that grew by more than one,
        // that is, a TSC that seems to have lost much of its speed.
        if (report || scale.shift > prev.tsc_scale.shift + 1) {
            spin_lock(&calibration_print_lock);
            local_irq_save(flags);
            s_time_t now = NOW();
            s_time_t plt = read_platform_stime();
            local_irq_restore(flags);
            printk("CPU%u: \n  t %16.16llx, %16.16llx, %16.16llx\n  c %16.16llx, %16.16llx, "
                   "%16.16llx\nNOW                   %16.16llx, %16.16llx\nold scale <<%i "
                   "*%8.8x, new scale: <<%i *%8.8x\n",
                   cpu, static_cast<unsigned long long>(prev.local_tsc_stamp),
                   static_cast<unsigned long long>(prev.stime_local_stamp),
                   static_cast<unsigned long long>(prev.stime_master_stamp),
                   static_cast<unsigned long long>(curr.local_tsc_stamp),
                   static_cast<unsigned long long>(local_before),
                   static_cast<unsigned long long>(curr.stime_master_stamp),
                   static_cast<unsigned long long>(now), static_cast<unsigned long long>(plt),
                   prev.tsc_scale.shift, prev.tsc_scale.mul_frac, scale.shift, scale.mul_frac);
            spin_unlock(&calibration_print_lock);
        }

        // Stamps and scale belong together. A signal that read the time between these lines would
        // put new ticks on an old base.
        local_irq_save(flags);
        t->local_tsc_stamp = curr.local_tsc_stamp;
        t->stime_local_stamp = curr.stime_local_stamp;
        t->stime_master_stamp = curr.stime_master_stamp;
        t->tsc_scale = scale;
        local_irq_restore(flags);
        if (current != nullptr)
            update_vcpu_system_time(current);
    }

    if (cpu == 0) {
        // Armed again only now, after CPU 0 has used its sample, so that the next round does not
        // overwrite it first.
        set_timer(&calibration_timer, NOW() + EPOCH);
        platform_time_calibration();
    }
}

struct clock_snapshot {
    s_time_t now;
    u64 tsc;
};
DEFINE_PER_CPU(clock_snapshot, clock_snapshot);
// One bit for each CPU whose snapshot is ready; read_clocks clears it before it sends the signal.
volatile cpumask_t clocks_taken;
DEFINE_SPINLOCK(read_clocks_lock);
// Totals over all uses of the key, kept under read_clocks_lock.
u64 stime_skew_max, stime_skew_sum, cycles_skew_max, cycles_skew_sum;
unsigned int skew_samples;

void read_clocks_slave(void *)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags = local_irq_save_flags();
    per_cpu(clock_snapshot, cpu).now = NOW();
    per_cpu(clock_snapshot, cpu).tsc = rdtsc();
    local_irq_restore(flags);
    // Set last, since read_clocks reads the snapshot once it sees the bit.
    cpu_set_atomic(cpu, &clocks_taken);
}

}  // namespace

void set_time_scale(time_scale *ts, u64 ticks_per_sec)
{
    ASSERT(ticks_per_sec != 0);
    int shift = 0;
    u64 tps64 = ticks_per_sec;
    while (tps64 > 2000000000ull) {
        tps64 >>= 1;
        shift--;
    }
    u32 tps32 = static_cast<u32>(tps64);
    while (tps32 <= 1000000000u) {
        tps32 <<= 1;
        shift++;
    }
    ts->mul_frac = div_frac(1000000000u, tps32);
    ts->shift = shift;
}

// Scale for the next epoch from the ticks and nanoseconds of the last. For 1 s and 2,400,000,000
// ticks, the ticks are halved once and the result is shift -1 with 1.0/1.2 = 0.8333, the same as
// set_time_scale gives for 2.4 GHz.
time_scale calibration_scale(u64 stime_elapsed, u64 tsc_elapsed, u64 local_ahead)
{
    u32 error_factor = 0;
    if (local_ahead != 0) {
        // A clock 1 ms ahead gets the factor 1 / 1.001, about 0.999, and so loses roughly that
        // millisecond over the next second. The cap at one second keeps the factor from falling
        // below one half and the sum within 32 bits.
        u32 err = local_ahead > NS_PER_SEC ? static_cast<u32>(NS_PER_SEC) : static_cast<u32>(local_ahead);
        error_factor = div_frac(static_cast<u32>(NS_PER_SEC), static_cast<u32>(NS_PER_SEC) + err);
    }

    // Both values are halved together, so their ratio stays. An epoch of 500 s takes eight
    // halvings. Below 2^31, twice the time still fits in 32 bits, which also bounds the ticks
    // after the next loop.
    while ((stime_elapsed >> 31) != 0) {
        stime_elapsed >>= 1;
        tsc_elapsed >>= 1;
    }
    int shift = 0;
    while (tsc_elapsed > 2 * stime_elapsed) {
        tsc_elapsed >>= 1;
        shift--;
    }
    ASSERT((tsc_elapsed >> 32) == 0 && tsc_elapsed != 0);
    u32 tsc32 = static_cast<u32>(tsc_elapsed);
    u32 stime32 = static_cast<u32>(stime_elapsed);
    // The ticks must exceed the time for a fraction below 1. Doubling cannot overflow, as the
    // value doubled is at most stime32, but 0 would loop forever; the assertion above rules that
    // out.
    while (tsc32 <= stime32) {
        tsc32 <<= 1;
        shift++;
    }
    u32 mul = div_frac(stime32, tsc32);
    if (error_factor != 0)
        mul = mul_frac(mul, error_factor);
    return time_scale{shift, mul};
}

// Valid for the CPU it runs on, as ticks, stamp and scale all have to come from the same one.
s_time_t get_s_time()
{
    const cpu_time *t = &this_cpu(cpu_time);
    u64 delta = rdtsc() - t->local_tsc_stamp;
    return t->stime_local_stamp + static_cast<s_time_t>(scale_delta(delta, &t->tsc_scale));
}

void early_time_init()
{
    u64 tmp = init_hostime_and_calibrate_tsc();
    // CPU 0 gets a usable scale from the measured rate. The other CPUs' scales stay 0 until their
    // first calibration, so their clocks stand still until then.
    set_time_scale(&per_cpu(cpu_time, 0).tsc_scale, tmp);
    do_div(tmp, 1000);
    cpu_khz = static_cast<unsigned long>(tmp);
    printk("Detected %lu.%03lu MHz processor.\n", cpu_khz / 1000, cpu_khz % 1000);
}

void init_percpu_time()
{
    unsigned int cpu = smp_processor_id();
    cpu_time *t = &per_cpu(cpu_time, cpu);
    unsigned long flags = local_irq_save_flags();
    t->local_tsc_stamp = rdtsc();
    // Before init_platform_timer has filled in plt_src there is no counter to read, so the clock
    // starts at 0. This holds for CPUs started by smp_prepare_cpus and for the call from
    // init_vyr_time.
    s_time_t now = plt_src.read_counter != nullptr ? read_platform_stime() : 0;
    // The record changes only with preemption stopped: a signal in between
    // would read the new TSC stamp with the old time stamp.
    t->stime_master_stamp = t->stime_local_stamp = now;
    local_irq_restore(flags);

    // One timer serves all CPUs, since its handler calls them together.
    if (cpu == 0) {
        init_timer(&calibration_timer, time_calibration, nullptr, 0);
        set_timer(&calibration_timer, now + EPOCH);
    }
}

// The wall clock to the host's 100 ns where the host's time counter is its
// system time (100 ns units since 1601), so that clocks started from it (a
// guest's RTC) turn their seconds when the host's do; to the second
// otherwise.
static void set_wallclock_from_host(s_time_t now)
{
    u32 secs = zalt_info.zi_get_unixtime();
    // The constant is the span from 1601 to 1970 in 100 ns units. If the counter is not the system
    // time, the result does not match the host's seconds and the fallback below is taken.
    u64 since_1970 = zalt_info.zi_get_hostime() - 116444736000000000ull;
    u32 rem = do_div(since_1970, 10000000);
    // One second more is accepted because the second may turn between the two reads. The remainder
    // is in 100 ns units, hence the factor of 100.
    if (since_1970 == secs || since_1970 == secs + 1ull)
        do_settime(static_cast<unsigned long>(since_1970), rem * 100ul, static_cast<u64>(now));
    else
        do_settime(secs, 0, static_cast<u64>(now));
}

void init_vyr_time()
{
    tsc_invariant = (cpuid_edx(0x80000007) >> 8) & 1;

    // Registered before the calibration timer is armed, so the first round finds its handler.
    open_softirq(LOCAL_TIME_CALIBRATION_SOFTIRQ, local_time_calibration);
    init_percpu_time();

    // The local clock was just started at 0 and the platform time now starts at 0 as well, so the
    // two begin together.
    stime_platform_stamp = 0;
    init_platform_timer();

    s_time_t now = NOW();
    set_wallclock_from_host(now);

    register_keyhandler('t', read_clocks, "display multi-cpu clock info");
}

void update_vcpu_system_time(vcpu *v)
{
    if (v->vcpu_info == nullptr)
        return;
    const cpu_time *t = &this_cpu(cpu_time);
    vcpu_time_info *u = &v->vcpu_info->time;
    // An equal TSC stamp means that the guest already has this epoch's values.
    if (u->tsc_timestamp == t->local_tsc_stamp)
        return;
    // Odd while the fields change, even when they are done: 4 becomes 5 and then 6. An odd 5 left
    // behind becomes 7 and then 8. A reader that sees an odd or changed version has to read again,
    // and the fences keep the fields between the two steps.
    u->version = (u->version + 1) | 1;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    u->tsc_timestamp = t->local_tsc_stamp;
    u->system_time = static_cast<u64>(t->stime_local_stamp);
    u->tsc_to_system_mul = t->tsc_scale.mul_frac;
    u->tsc_shift = static_cast<s8>(t->tsc_scale.shift);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    u->version++;
}

void update_domain_wallclock_time(domain *d)
{
    if (d->shared_info == nullptr)
        return;
    spin_lock(&wc_lock);
    shared_info *s = d->shared_info;
    // The same odd-then-even protocol as in update_vcpu_system_time, here for the wall clock.
    s->wc_version = (s->wc_version + 1) | 1;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The cast lets a negative offset work, as adding it modulo 2^32 subtracts.
    s->wc_sec = wc_sec + static_cast<u32>(d->time_offset_seconds);
    s->wc_nsec = wc_nsec;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    s->wc_version++;
    spin_unlock(&wc_lock);
}

void do_settime(unsigned long secs, unsigned long nsecs, u64 system_time_base)
{
    // Takes the system time off to get the wall clock at system time 0: 1000 s at a system time of
    // 5.25 s gives wc_sec 994 and wc_nsec 750,000,000. The wall time must not be less than the
    // base, or the unsigned difference wraps.
    u64 x = static_cast<u64>(secs) * NS_PER_SEC + nsecs - system_time_base;
    u32 rem = do_div(x, static_cast<u32>(NS_PER_SEC));
    spin_lock(&wc_lock);
    wc_sec = static_cast<u32>(x);
    wc_nsec = rem;
    spin_unlock(&wc_lock);
    // Done after the unlock, because update_domain_wallclock_time takes wc_lock itself.
    for_each_domain(d)
        update_domain_wallclock_time(d);
}

u64 get_localtime_ns(domain *d)
{
    // Signed, so that a negative domain offset is subtracted.
    s64 seconds = static_cast<s64>(wc_sec) + d->time_offset_seconds;
    return static_cast<u64>(seconds) * NS_PER_SEC + wc_nsec + static_cast<u64>(NOW());
}

unsigned long get_localtime(domain *d)
{
    u64 ns = get_localtime_ns(d);
    do_div(ns, static_cast<u32>(NS_PER_SEC));
    return static_cast<unsigned long>(ns);
}

unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                     unsigned int min, unsigned int sec)
{
    // March is month 1, so the leap day ends the year.
    if (0 >= static_cast<int>(mon -= 2)) {
        // January and February become months 11 and 12 of the year before. For January, mon has
        // wrapped below 0 as an unsigned number and adding 12 brings it back to 11.
        mon += 12;
        year -= 1;
    }
    // For 1970-01-01, mon is 11 and year 1969: 492 - 19 + 4 + 336 + 1 + 718685 - 719499 = 0 days.
    // The term 367 * mon / 12 rounds down to the month lengths.
    u32 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// Splits seconds since 1970 into date and time. The input is cut to 32 bits, which reaches into
// the year 2106.
tm gmtime(unsigned long t)
{
    static constexpr unsigned short days_before[2][13] = {
        {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
        {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
    };
    tm out = {};
    u32 secs = static_cast<u32>(t);
    u32 days = secs / 86400;
    u32 rem = secs % 86400;
    out.tm_hour = static_cast<int>(rem / 3600);
    rem %= 3600;
    out.tm_min = static_cast<int>(rem / 60);
    out.tm_sec = static_cast<int>(rem % 60);
    out.tm_wday = static_cast<int>((4 + days) % 7);  // 1970-01-01 was a Thursday

    unsigned int y = 1970;
    // Takes off whole years until the remaining days lie within one, which leaves y as the year
    // and days as the day of it, counted from 0.
    for (;;) {
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        u32 len = leap ? 366 : 365;
        if (days < len)
            break;
        days -= len;
        y++;
    }
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    out.tm_year = static_cast<int>(y - 1900);
    out.tm_yday = static_cast<int>(days);
    int m = 0;
    // Day 59 of a leap year stays below 60, so m is 1 and the day 59 - 31 + 1 = 29 February. In
    // other years 59 reaches the next entry and gives 1 March. As days is below the last entry, m
    // ends at 11 at most.
    while (days >= days_before[leap][m + 1])
        m++;
    out.tm_mon = m;
    out.tm_mday = static_cast<int>(days - days_before[leap][m] + 1);
    out.tm_isdst = 0;
    return out;
}

// Prints all clocks and how far they lie apart. Interrupts must be on, as on_selected_cpus
// asserts.
void read_clocks(unsigned char)
{
    spin_lock(&read_clocks_lock);
    unsigned int self = smp_processor_id();
    clocks_taken = 0;
    cpumask_t others = cpu_online_map & ~cpumask_of(self);
    // Does not wait for the calls to finish, so this CPU takes its own snapshot close to the
    // others'. clocks_taken tells below when all are ready.
    on_selected_cpus(others, read_clocks_slave, nullptr, 0, 0);
    read_clocks_slave(nullptr);
    while ((clocks_taken & cpu_online_map) != cpu_online_map)
        asm volatile("pause" ::: "memory");

    s_time_t min_stime = 0, max_stime = 0;
    u64 min_tsc = 0, max_tsc = 0;
    bool first = true;
    for_each_online_cpu(cpu) {
        const clock_snapshot *s = &per_cpu(clock_snapshot, cpu);
        const cpu_calibration *c = &per_cpu(cpu_calibration, cpu);
        const cpu_time *t = &per_cpu(cpu_time, cpu);
        printk("CPU%2.2u now %16.16llx,%16.16llx ipi %16.16llx,%16.16llx,%16.16llx cal "
               "%16.16llx,%16.16llx,%16.16llx\n",
               cpu, static_cast<unsigned long long>(s->now), static_cast<unsigned long long>(s->tsc),
               static_cast<unsigned long long>(c->stime_master_stamp),
               static_cast<unsigned long long>(c->stime_local_stamp),
               static_cast<unsigned long long>(c->local_tsc_stamp),
               static_cast<unsigned long long>(t->stime_master_stamp),
               static_cast<unsigned long long>(t->stime_local_stamp),
               static_cast<unsigned long long>(t->local_tsc_stamp));
        if (first || s->now < min_stime)
            min_stime = s->now;
        if (first || s->now > max_stime)
            max_stime = s->now;
        if (first || s->tsc < min_tsc)
            min_tsc = s->tsc;
        if (first || s->tsc > max_tsc)
            max_tsc = s->tsc;
        // The first CPU sets all four limits; without the flag the starting 0 would stay the
        // minimum.
        first = false;
    }
    // The spread between the CPUs includes the different delays with which they took the signal,
    // so it is not pure clock error.
    u64 stime_skew = static_cast<u64>(max_stime - min_stime);
    u64 cycles_skew = max_tsc - min_tsc;
    if (stime_skew > stime_skew_max)
        stime_skew_max = stime_skew;
    if (cycles_skew > cycles_skew_max)
        cycles_skew_max = cycles_skew;
    stime_skew_sum += stime_skew;
    cycles_skew_sum += cycles_skew;
    skew_samples++;
    // Copies, since do_div overwrites its first argument and the sums must live on for the next
    // use.
    u64 stime_avg = stime_skew_sum, cycles_avg = cycles_skew_sum;
    do_div(stime_avg, skew_samples);
    do_div(cycles_avg, skew_samples);
    printk("Synced stime skew: max=%lluns avg=%lluns samples=%u current=%lluns\n",
           static_cast<unsigned long long>(stime_skew_max), static_cast<unsigned long long>(stime_avg),
           skew_samples, static_cast<unsigned long long>(stime_skew));
    printk("Synced cycles skew: max=%llu avg=%llu samples=%u current=%llu\n",
           static_cast<unsigned long long>(cycles_skew_max),
           static_cast<unsigned long long>(cycles_avg), skew_samples,
           static_cast<unsigned long long>(cycles_skew));
    spin_unlock(&read_clocks_lock);
}

}  // namespace vyr
