/*
 * Holds the run flag, the callbacks told of its changes, the reset handlers and three request
 * flags. vm_start and vm_stop do nothing unless the state really changes, and then call each
 * change-state handler. A request function only raises a flag and interrupts the current CPU; the
 * matching gorf_*_requested function later hands the flag out and clears it.
 */
#include "dm/run_state.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/timers.h"

int vm_running;
int no_reboot;
GORFBootSetHandler *gorf_boot_set_handler;

struct VMChangeStateEntry {
    VMChangeStateHandler *cb;
    void *opaque;
    VMChangeStateEntry *prev;
    VMChangeStateEntry *next;
};

namespace {

struct GORFResetEntry {
    GORFResetHandler *func;
    void *opaque;
    GORFResetEntry *next;
};

VMChangeStateEntry *vm_change_state_head;
VMStopHandler *vm_stop_cb;
void *vm_stop_opaque;
GORFResetEntry *first_reset_entry;
int reset_requested;
int shutdown_requested;
int powerdown_requested;

void vm_state_notify(int running)
{
    for (VMChangeStateEntry *e = vm_change_state_head; e; e = e->next)
        e->cb(e->opaque, running);
}

// The flag is set before the interrupt, so whoever runs once the CPU has left its loop finds it
// raised.
void raise_request(int *flag)
{
    *flag = 1;
    if (cpu_single_env)
        cpu_interrupt(cpu_single_env, CPU_INTERRUPT_EXIT);
}

// Requests repeated before a poll count as one.
int take(int *flag)
{
    int value = *flag;
    *flag = 0;
    return value;
}

}  // namespace

void vm_start(void)
{
    if (vm_running)
        return;
    // Ticks and vm_running change before the handlers are called, so these already see the new
    // state.
    cpu_enable_ticks();
    vm_running = 1;
    vm_state_notify(1);
}

void vm_stop(int reason)
{
    if (!vm_running)
        return;
    cpu_disable_ticks();
    vm_running = 0;
    // Only a stop with a nonzero reason reaches the stop handler, ahead of the change-state
    // handlers.
    if (reason && vm_stop_cb)
        vm_stop_cb(vm_stop_opaque, reason);
    vm_state_notify(0);
}

VMChangeStateEntry *gorf_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque)
{
    VMChangeStateEntry *e = static_cast<VMChangeStateEntry *>(gorf_mallocz(sizeof *e));
    if (!e)
        return nullptr;
    e->cb = cb;
    e->opaque = opaque;
    // Added at the head, so the newest handler is called first. prev is left as allocated and must
    // be null, since deletion takes a null prev to mean the head.
    e->next = vm_change_state_head;
    if (e->next)
        e->next->prev = e;
    vm_change_state_head = e;
    return e;
}

void gorf_del_vm_change_state_handler(VMChangeStateEntry *e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        vm_change_state_head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    gorf_free(e);
}

int gorf_add_vm_stop_handler(VMStopHandler *cb, void *opaque)
{
    vm_stop_cb = cb;
    vm_stop_opaque = opaque;
    return 0;
}

int gorf_del_vm_stop_handler(void)
{
    vm_stop_cb = nullptr;
    vm_stop_opaque = nullptr;
    return 0;
}

void gorf_register_reset(GORFResetHandler *func, void *opaque)
{
    // A device whose reset cannot be recorded would silently keep stale
    // state across resets; stop instead.
    GORFResetEntry *e = static_cast<GORFResetEntry *>(gorf_mallocz(sizeof *e));
    if (!e)
        hw_error("gorf_register_reset: out of memory");
    e->func = func;
    e->opaque = opaque;
    // Added at the tail, so devices are reset in the order they registered.
    GORFResetEntry **link = &first_reset_entry;
    while (*link)
        link = &(*link)->next;
    *link = e;
}

void gorf_system_reset(void)
{
    for (GORFResetEntry *e = first_reset_entry; e; e = e->next)
        e->func(e->opaque);
}

void gorf_system_reset_request(void)
{
    raise_request(no_reboot ? &shutdown_requested : &reset_requested);
}

void gorf_system_shutdown_request(void)
{
    raise_request(&shutdown_requested);
}

void gorf_system_powerdown_request(void)
{
    raise_request(&powerdown_requested);
}

int gorf_reset_requested(void)
{
    return take(&reset_requested);
}

int gorf_shutdown_requested(void)
{
    return take(&shutdown_requested);
}

int gorf_powerdown_requested(void)
{
    return take(&powerdown_requested);
}

void gorf_register_boot_set(GORFBootSetHandler *handler)
{
    gorf_boot_set_handler = handler;
}
