// The virtual machine's run state and the reset, shutdown and power-down
// requests that devices raise and the I/O request service acts on.
#pragma once

typedef void VMChangeStateHandler(void *opaque, int running);
typedef void VMStopHandler(void *opaque, int reason);
typedef void GORFResetHandler(void *opaque);
typedef int GORFBootSetHandler(const char *boot_devices);

struct VMChangeStateEntry;

extern int vm_running;
extern int no_reboot;

void vm_start(void);
void vm_stop(int reason);
VMChangeStateEntry *gorf_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque);
void gorf_del_vm_change_state_handler(VMChangeStateEntry *entry);
int gorf_add_vm_stop_handler(VMStopHandler *cb, void *opaque);
int gorf_del_vm_stop_handler(void);

void gorf_register_reset(GORFResetHandler *func, void *opaque);
void gorf_system_reset(void);
void gorf_system_reset_request(void);
void gorf_system_shutdown_request(void);
void gorf_system_powerdown_request(void);
// Each returns the request's flag and clears it.
int gorf_reset_requested(void);
int gorf_shutdown_requested(void);
int gorf_powerdown_requested(void);

void gorf_register_boot_set(GORFBootSetHandler *handler);
extern GORFBootSetHandler *gorf_boot_set_handler;
