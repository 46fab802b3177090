/*
 * Carries the device model's requests to the driver through one process-wide handle. zalt_setup
 * opens that handle, loads the core image and starts it, in this order, and has to come before the
 * other calls, which pass zalt_handle on as it stands. Control calls that need a record build it
 * on the stack. Guest RAM comes from zalt_alloc_mem as a table of chunk addresses, and
 * close_and_unload undoes the set-up at exit.
 */
#include "dm/zalt_win.h"

#include "control/zaltctllib.h"
#include "include/shared/zalt_ioctl.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

HANDLE zalt_handle = INVALID_HANDLE_VALUE;
int hv_handle = -1;
int domid = -1;
std::atomic<int> hv_gorf_use_foreign_mappings{0};

void err(int status, const char *format, ...)
{
    // Saved first, because the stdio calls below may change errno before strerror reads it.
    int saved = errno;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", zalt_progname());
    vfprintf(stderr, format, args);
    fprintf(stderr, ": %s\n", strerror(saved));
    va_end(args);
    exit(status);
}

// A run that never opened the device has no driver of its own to stop.
void close_and_unload(void)
{
    if (zalt_handle == INVALID_HANDLE_VALUE)
        return;
    zalt_close(zalt_handle);
    // With the handle reset, a second call returns at the test above.
    zalt_handle = INVALID_HANDLE_VALUE;
    zalt_manage_driver(0, 0);
}

int zalt_setup(void)
{
    // Registered before the open, so that a failed load or start, which leaves through exit, still
    // closes the device.
    atexit(close_and_unload);
    zalt_handle = zalt_open(0, 1);
    // The library has said why in its own line; a second would only repeat it.
    if (zalt_handle == INVALID_HANDLE_VALUE)
        exit(1);
    // The host's 1 ms timer resolution is the default here.
    if (zalt_load(zalt_handle, "zalt.elf") != 0)
        err(1, "zalt_load");
    if (zalt_init(zalt_handle) != 0)
        err(1, "zalt_init");
    return 0;
}

int zalt_exit(void)
{
    return zalt_shutdown(zalt_handle);
}

uint8_t **zalt_alloc_mem(uint64_t bytes)
{
    uint32_t pages = uint32_t((bytes + 4095) / 4096);
    // Both divisions round up: with chunks of 8192 pages, 20000 pages need 3 slots.
    uint32_t chunks = (pages + ZALT_VMAP_CHUNK_PAGES - 1) / ZALT_VMAP_CHUNK_PAGES;
    // At least one slot is asked for, since calloc may answer null for none, which would look like
    // a failure.
    zalt_vmap *table = static_cast<zalt_vmap *>(calloc(chunks ? chunks : 1, sizeof *table));
    if (!table)
        return nullptr;
    zalt_vmappings_desc desc = {pages, table};
    if (zalt_vmappings(zalt_handle, &desc) != 0) {
        free(table);
        return nullptr;
    }
    static_assert(sizeof(zalt_vmap) == sizeof(uint8_t *));
    return reinterpret_cast<uint8_t **>(table);
}

int zalt_run(void)
{
    return zalt_execute(zalt_handle);
}

int zalt_hv_hvmop(uint32_t op, void *arg)
{
    zalt_hvmop_desc desc = {op, arg};
    return zalt_hvmop(zalt_handle, &desc);
}

int zalt_hv_memop(uint32_t cmd, void *arg)
{
    zalt_memop_desc desc = {cmd, arg};
    return zalt_memop(zalt_handle, &desc);
}

int zalt_hv_domctl(vyr_domctl_t *domctl)
{
    domctl->interface_version = VYR_DOMCTL_INTERFACE_VERSION;
    zalt_domctl_desc desc = {domctl};
    return zalt_domctl(zalt_handle, &desc);
}

int zalt_hv_version(int cmd, void *buffer)
{
    zalt_hypercall_desc desc = {};
    desc.zhd_op = 17;
    // Through int64_t a negative cmd keeps its sign in the 64-bit argument.
    desc.zhd_arg[0] = uint64_t(int64_t(cmd));
    desc.zhd_arg[1] = uint64_t(uintptr_t(buffer));
    return zalt_hypercall(zalt_handle, &desc);
}

void *zalt_hv_mmapbatch(uint32_t *arr, int num, int, int dom)
{
    zalt_mmapbatch_desc desc = {};
    desc.zmd_num = num;
    desc.zmd_domid = uint16_t(dom);
    desc.zmd_arr = arr;
    if (zalt_mmapbatch(zalt_handle, &desc) != 0)
        return nullptr;
    return reinterpret_cast<void *>(uintptr_t(desc.zmd_addr));
}

int zalt_hv_munmap(void *addr, int pages)
{
    zalt_munmap_desc desc = {};
    desc.zmd_num = pages;
    desc.zmd_addr = uint64_t(uintptr_t(addr));
    return zalt_munmap(zalt_handle, &desc);
}

int zalt_hv_keyhandler(const char *keys)
{
    return zalt_trigger_keyhandler(zalt_handle, keys);
}
