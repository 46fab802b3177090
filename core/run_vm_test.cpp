// The phases of the run entry on one load of the image: creation, release,
// then runs that end for the device model (0) or for good (-1).
#include <thread>
#include <vector>

#include "core/bitops.h"
#include "core/mm.h"
#include "core/runtime_fixture.h"
#include "core/sched.h"
#include "core/softirq.h"
#include "core/timer.h"

using namespace vyr;
using runtime_test::ops;

extern "C" long zalt_run_vm(vm_info *vm);

namespace {

TEST(RunVm, PhasesFromCreationToTheEndOfTheRun)
{
    runtime_test::boot(0b110);
    ops().hvm_vcpu_up = false;  // the second call finds the virtual CPU down

    constexpr uint32_t n = 512;
    std::vector<uint32_t> p2m(n);
    static char ram[n];
    for (uint32_t i = 0; i < n; i++) {
        p2m[i] = 2048 + i;
        vmap_table[p2m[i]].vaddr = &ram[i];
    }
    vm_info vm = {n, p2m.data(), nullptr};

    // First call: domain 1 with its virtual CPU, owning every frame, paused.
    ASSERT_EQ(zalt_run_vm(&vm), 0);
    auto *d = static_cast<domain *>(vm.domain);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->domain_id, 1);
    vcpu *v = d->vcpu[0];
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(current, v);
    EXPECT_EQ(d->tot_pages, n);
    EXPECT_EQ(mfn_to_page(p2m[0xA5])->count_info, 0x80000001u);
    EXPECT_EQ(page_get_owner(mfn_to_page(p2m[n - 1])), d);
    EXPECT_EQ(ops().physmap_calls, static_cast<int>(n - 32));  // 0xA0-0xBF unmapped
    EXPECT_EQ(ops().ioreq_gfn, n - 2);
    EXPECT_EQ(ops().buf_ioreq_gfn, n - 4);
    EXPECT_EQ(ops().vmx_do_resume_calls, 1);
    EXPECT_EQ(atomic_read(&d->pause_count), 1);
    const std::string &out = fake_host::printed();
    EXPECT_EQ(out.find("run_vm init\n"), 0u);
    EXPECT_NE(out.find("create domain 1: "), std::string::npos);
    EXPECT_NE(out.find("vcpu alloc 0: "), std::string::npos);

    // Second call: still down, so not runnable; the phase stays.
    fake_host::printed().clear();
    EXPECT_EQ(zalt_run_vm(&vm), -1);
    EXPECT_EQ(fake_host::printed(), "vcpu not runnable 2 0 0\n");
    // A retry drops nothing more: the creation pause was dropped once.
    fake_host::printed().clear();
    EXPECT_EQ(zalt_run_vm(&vm), -1);
    EXPECT_EQ(fake_host::printed(), "vcpu not runnable 2 0 0\n");
    EXPECT_EQ(atomic_read(&d->pause_count), 0);
    clear_bit(PAUSEF_down, &v->pause_flags);

    // The guest runs: an I/O access for the device model, then HLT, a timer
    // of the guest's CPU waking the parked runner, and the run ending.
    static timer guest_timer;
    init_timer(&guest_timer, [](void *data) { vcpu_unblock(static_cast<vcpu *>(data)); }, v, 0);
    std::thread other_cpu;
    int entries = 0;
    ops().vmentry = [&] {
        entries++;
        do_softirq();
        switch (entries) {
        case 1:  // waits for the device model
            set_bit(PAUSEF_blocked_in_core, &v->pause_flags);
            raise_softirq(SCHEDULE_SOFTIRQ);
            do_softirq();
            break;
        case 2:  // HLT with nothing pending; another CPU arms the wake-up
            EXPECT_EQ(do_sched_op_compat(SCHEDOP_block, 0), 0);
            do_softirq();
            other_cpu = std::thread([] {
                fake_cpus::set_host_cpu(2);
                while (fake_cpus::halts() == 0)
                    std::this_thread::yield();
                set_timer(&guest_timer, 0);
            });
            break;
        case 3:  // the timer ran in this entry's soft interrupts: woken
            EXPECT_EQ(v->runstate.state, VCPU_RS_runnable);
            break;
        case 4:  // the loop marked it running again; the host ends the run
            EXPECT_EQ(v->runstate.state, VCPU_RS_running);
            zalt_info.zi_running = 0;
            break;
        }
    };

    EXPECT_EQ(zalt_run_vm(&vm), 0);
    EXPECT_EQ(entries, 1);
    EXPECT_TRUE(test_bit(PAUSEF_blocked_in_core, &v->pause_flags));
    EXPECT_GT(v->runstate.state, VCPU_RS_runnable);

    EXPECT_EQ(zalt_run_vm(&vm), -1);
    other_cpu.join();
    EXPECT_FALSE(test_bit(PAUSEF_blocked_in_core, &v->pause_flags));
    EXPECT_EQ(entries, 4);
    EXPECT_EQ(fake_cpus::halts(), 1);
    EXPECT_EQ(fake_cpus::wakes(), 1);
    EXPECT_EQ(ops().hvm_do_resume_calls, 1);  // once per run call after the second

    // After the end every call returns -1 without entering the guest.
    EXPECT_EQ(zalt_run_vm(&vm), -1);
    EXPECT_EQ(entries, 4);
}

}  // namespace
