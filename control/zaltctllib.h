// The control library: the user-mode side of every driver request. It
// installs, starts and stops the driver service, opens the control device and
// wraps each request in one call. Every message goes to standard error, led
// by the program name.
#pragma once

#include "include/shared/zalt_ioctl.h"
#include "platform/user/win32.h"

#include <stdio.h>

// The first word of every message; set once at start by the program.
void zalt_set_progname(const char *name);
const char *zalt_progname(void);

// Service and device.
int zalt_manage_driver(int load, int quiet);  // 1: install and start, 0: stop
HANDLE zalt_open(int never_install, int auto_load);  // INVALID_HANDLE_VALUE on failure
void zalt_close(HANDLE handle);

// One device-control request. After the code come (input address, input
// length) when the code's function carries an input record, then (output
// address, output length) when it carries an output record; lengths are
// size_t. Returns the byte count as an int, or -1 when the call fails.
int zalt_ioctl(HANDLE handle, unsigned long code, ...);

// Requests: 0 (or the operation's result) on success, negative on failure.
int zalt_init(HANDLE handle);
int zalt_shutdown(HANDLE handle);
int zalt_unload(HANDLE handle);
// 0 when the virtual CPU waits for the device model, -1 when the run ended
// (or, with a line on standard error, when the request was refused).
int zalt_execute(HANDLE handle);
int zalt_load(HANDLE handle, const char *path);
int zalt_output_version_info(HANDLE handle, FILE *stream);
int zalt_trigger_keyhandler(HANDLE handle, const char *keys);
int zalt_hypercall(HANDLE handle, zalt_hypercall_desc *desc);
int zalt_hvmop(HANDLE handle, zalt_hvmop_desc *desc);
int zalt_memop(HANDLE handle, zalt_memop_desc *desc);
int zalt_domctl(HANDLE handle, zalt_domctl_desc *desc);
int zalt_mmapbatch(HANDLE handle, zalt_mmapbatch_desc *desc);
int zalt_munmap(HANDLE handle, zalt_munmap_desc *desc);
int zalt_vmappings(HANDLE handle, zalt_vmappings_desc *desc);
