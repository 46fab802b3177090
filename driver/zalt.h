// Driver-wide state and helpers shared by the driver's modules.
#pragma once

#include "include/shared/zalt_info.h"
#include "include/shared/zalt_ioctl.h"
#include "platform/kernel/kernel_services.h"

#define ZALT_POOL_TAG 0x746C617A   // "zalt"
#define MAXIMUM_PROCESSORS 32

// The device extension, created with the device and zeroed at entry.
struct zalt_devext {
    FAST_IO_DISPATCH fast_io;
    KEVENT vm_event;
    uint32_t requested_pages;
    struct vm_info vm_info;
    uint32_t nr_chunks;
    MDL **chunks;
    // Process views of guest RAM, removed before its pages go back to the
    // host: one per chunk, and the batch views made since.
    void **chunk_views;
    struct zalt_batch_view *batch_views;
    // One bit per machine frame that belongs to guest RAM.
    uint32_t *guest_frames;
    // The page shown for list entries that are not guest RAM.
    MDL *scratch;
};

struct zalt_batch_view {
    struct zalt_batch_view *next;
    void *address;
    uint32_t pages;
};

// The twelve values bound from the image, in binding order.
struct zalt_bound {
    zalt_info_t *info;
    void (*start_vyr)(void);
    int (*run_vm)(struct vm_info *);
    void (*dispatch_ipi)(uint32_t vector);
    void (*do_softirq)(void);
    uint32_t sizeof_page_info;
    void (*handle_keypress)(uint8_t key);
    void (*shutdown_vyr)(void);
    int (*do_hypercall)(struct zalt_hypercall_desc *);
    int (*do_memop)(struct zalt_memop_desc *);
    int (*do_hvmop)(struct zalt_hvmop_desc *);
    int (*do_domctl)(struct zalt_domctl_desc *);
};

extern struct zalt_devext *zalt_devext;
extern struct zalt_bound zalt_bound;
extern uint8_t *zalt_image;          // null while nothing is loaded
extern uint32_t zalt_image_size;
extern const void *zalt_fault_table;
extern const void *zalt_fault_table_end;
extern uint32_t zalt_guest_cpu;
extern volatile uint8_t zalt_idle_stop;
// Set when a fault in the core stopped it: its timers and idle threads no
// longer call it (inter-processor calls still reach it, for their senders).
extern volatile uint8_t zalt_core_faulted;

// Debug output.
extern "C" int zalt_printf(const char *fmt, ...);
int zalt_vprintf(const char *fmt, va_list args);
int zalt_warn(const char *fmt, ...);
#define zalt_assert(cond) \
    do { if (!(cond)) RtlAssert(#cond, __FILE__, __LINE__, nullptr); } while (0)

// CPU helpers (zalt_cpu.cpp).
uint32_t zalt_first_active_cpu(void);
void zalt_bind_to_cpu(uint32_t cpu);
void zalt_bind_to_first_cpu(void);
void zalt_unbind_cpu(void);
uint32_t zalt_current_cpu(void);
void zalt_get_cpu_mask(void *out, uint32_t mask_size);
extern "C" void zalt_on_each_cpu(void (*fn)(void *), void *arg);
long zalt_debug_break(NTSTATUS code, EXCEPTION_POINTERS *pointers, void *context);
// Runs fn(arg) under the core-exception policy; false after an exception.
bool zalt_call_core(void (*fn)(void *), void *arg);

// Image loader (image_loader.cpp).
int zalt_load(struct zalt_load_desc *desc);
int zalt_unload(void);

// Host services (host_services.cpp).
int zalt_init(void);
int zalt_shutdown(void);
void zalt_free_host_memory(void);
void zalt_image_loaded(void);
// Wakes a parked run call and waits until no ZALTEXECUTE is in the core.
void zalt_end_runs(void);
extern int64_t zalt_hold_until;

// Guest RAM (zalt_mem.cpp).
int zalt_create_vmappings(struct zalt_vmappings_desc *desc);
int zalt_mmapbatch(struct zalt_mmapbatch_desc *desc);
int zalt_munmap(struct zalt_munmap_desc *desc);
extern "C" void *zalt_map_pages_to_user(uint32_t count, uint32_t *mfns);
extern "C" int zalt_unmap_pages_from_user(uint32_t count, void *va);
void zalt_free_vmappings(struct zalt_devext *ext);
