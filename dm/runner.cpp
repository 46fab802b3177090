#include "dm/runner.h"

#include "dm/cpu_record.h"
#include "dm/cpuid_policy.h"
#include "dm/event_loop.h"
#include "dm/ioreq_service.h"
#include "dm/run_state.h"
#include "dm/vyrstore.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "platform/user/wait_objects.h"

#include <atomic>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

HANDLE signalEvent;
HANDLE completedEvent;
HANDLE vmrunEndEvent;
cpu_set_t runner_processors;

namespace {

// Set while the virtual machine runs: the runner enters the guest only
// then, so -S holds the guest before its first instruction and "stop"
// holds it at its next request to the device model.
HANDLE vmRunningEvent;

void follow_run_state(void *, int running)
{
    if (running)
        SetEvent(vmRunningEvent);
    else
        ResetEvent(vmRunningEvent);
}

bool wait_until_running(void)
{
    return WaitForSingleObject(vmRunningEvent, INFINITE) == WAIT_OBJECT_0;
}

// Set once the device model has stopped the hypervisor itself: a run that
// ends otherwise was ended by the hypervisor, for the guest's domain. The
// runner then makes no further run call, which the driver would refuse.
std::atomic<bool> hypervisor_stopped;

// Why the hypervisor ended the guest's domain, by its shutdown code.
const char *const domain_end_reasons[] = {
    "every processor halted with interrupts off",
    "its processor shut down (a triple fault)",
    "it was suspended",
    "the hypervisor found it in a state it cannot run (see its debug output)",
};

// The run's exit status: 0 for an end the device model asked for (a
// power-off, a shutdown, the monitor's quit); otherwise 1, with the reason.
int run_end_status(void)
{
    if (hypervisor_stopped)
        return 0;
    uint32_t code = ~0u;
    hv_get_hvm_param(hv_handle, domid, HVMP_SHUTDOWN_CODE, &code);
    if (code < sizeof domain_end_reasons / sizeof domain_end_reasons[0])
        fprintf(stderr, "gorf: the guest's run ended without a power-off: %s\n",
                domain_end_reasons[code]);
    else
        fprintf(stderr, "gorf: the guest's run ended without a power-off\n");
    return 1;
}

// A triple fault shuts the domain down for reboot: the machine then restarts
// from its firmware as after any reset (the restart takes the shutdown
// back), unless -no-reboot asks for the run to end.
bool reset_after_reboot_shutdown(void)
{
    uint32_t code = ~0u;
    if (no_reboot || hypervisor_stopped ||
        hv_get_hvm_param(hv_handle, domid, HVMP_SHUTDOWN_CODE, &code) != 0 || code != 1)
        return false;
    fprintf(logfile, "the guest's processor shut down: the machine restarts\n");
    gorf_system_reset_request();
    return true;
}

}  // namespace

void destroy_hvm_domain(void)
{
    if (hypervisor_stopped.exchange(true))
        return;
    fprintf(logfile, "XXX Should issue domain %d poweroff\n", domid);
    zalt_exit();
    // The request pages lay in the guest's RAM, which went with the domain.
    shared_page = nullptr;
    buffered_io_page = nullptr;
}

void vmrunEndHandler(void *)
{
    int status = run_end_status();
    destroy_hvm_domain();
    exit(status);
}

void end_of_run(void)
{
    SetEvent(vmrunEndEvent);
}

void ioreq_answered(void)
{
    SetEvent(completedEvent);
}

void *zalt_runner(void *)
{
    if (zalt_run() != 0) {
        end_of_run();
        return nullptr;
    }
    // The first run call created the guest without entering it.
    (void)hv_cpuid_apply_policy(-1, domid);
    hv_gorf_use_foreign_mappings = 1;
    for (;;) {
        SetEvent(signalEvent);
        if (WaitForSingleObject(completedEvent, INFINITE) != WAIT_OBJECT_0)
            break;
        ResetEvent(completedEvent);
        if (!wait_until_running() || hypervisor_stopped)
            break;
        if (zalt_run() != 0 && !reset_after_reboot_shutdown())
            break;
    }
    end_of_run();
    return nullptr;
}

bool create_run_events(void)
{
    signalEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!signalEvent)
        return false;
    gorf_add_wait_object(signalEvent, cpu_handle_ioreq, cpu_single_env);
    completedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!completedEvent)
        return false;
    vmrunEndEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!vmrunEndEvent)
        return false;
    gorf_add_wait_object(vmrunEndEvent, vmrunEndHandler, nullptr);
    vmRunningEvent = CreateEventA(nullptr, TRUE, vm_running ? TRUE : FALSE, nullptr);
    if (!vmRunningEvent || !gorf_add_vm_change_state_handler(follow_run_state, nullptr))
        return false;
    return true;
}

bool start_runner(void)
{
    // Sharing the main thread's processor, every hand-over of a request
    // would wait for the other thread to be scheduled there. Set before it
    // starts, so that it begins as it goes on (the waits take their manner
    // of looking from it).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (CPU_COUNT(&runner_processors) > 0)
        (void)pthread_attr_setaffinity_np(&attr, sizeof runner_processors, &runner_processors);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, zalt_runner, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (started)
        pthread_detach(thread);
    return started;
}

void main_loop(void)
{
    main_loop_prepare();
    arm_buffered_io_timer(cur_cpu);
    vyrstore_record_dm_state("running");
    if (!create_run_events())
        exit(0);
    if (!start_runner()) {
        destroy_hvm_domain();
        exit(0);
    }
    for (;;)
        main_loop_wait(10);
}
