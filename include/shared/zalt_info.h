// The host-services block: the one record through which the hypervisor image
// reaches its host. It lies inside the image; the driver fills it in place
// before starting the core, so every offset here is part of the interface.
#pragma once

#include <stdint.h>

struct vm_info;

extern "C" {

struct zalt_info_t {
    int (*zi_printf)(const char *fmt, ...);
    uint32_t zi_max_page;
    uint32_t zi_vyrheap_page_count;
    uint32_t *zi_vyrheap_pages;
    uint8_t *zi_vyrheap_va;
    void *zi_frametable;
    void *zi_vmaptable;
    void (*zi_kick_cpu)(uint32_t host_cpu, uint32_t vector);
    void (*zi_timer_interrupt)(void);
    uint32_t zi_reserved;
    uint64_t zi_cpu_active_mask;
    void (*zi_signal_idle_thread)(uint32_t host_cpu);
    uint32_t zi_running;
    void (*zi_set_host_preemption)(uint32_t disable);
    void (*zi_set_timer)(uint32_t host_cpu, uint64_t nanoseconds);
    uint32_t (*zi_get_unixtime)(void);
    uint64_t (*zi_get_hostime)(void);
    uint32_t zi_hostime_tick_frequency;
    void (*zi_halt_vm)(struct vm_info *vm);
    void (*zi_wake_vm)(struct vm_info *vm);
    void (*zi_on_each_cpu)(void (*fn)(void *), void *arg);
    void *(*zi_map_pages)(uint32_t count, uint32_t *mfns);
    int (*zi_unmap_pages)(uint32_t count, void *va);
};

// The guest-memory descriptor the driver builds and hands to the run entry.
struct vm_info {
    uint32_t vi_nrpages;
    uint32_t *vi_p2m;
    void *domain;
};

}  // extern "C"

#ifdef __i386__
static_assert(sizeof(zalt_info_t) == 96, "zalt_info is 96 bytes");
static_assert(__builtin_offsetof(zalt_info_t, zi_timer_interrupt) == 32);
static_assert(__builtin_offsetof(zalt_info_t, zi_cpu_active_mask) == 40);
static_assert(__builtin_offsetof(zalt_info_t, zi_running) == 52);
static_assert(__builtin_offsetof(zalt_info_t, zi_hostime_tick_frequency) == 72);
static_assert(__builtin_offsetof(zalt_info_t, zi_unmap_pages) == 92);
// The remaining members, so that every offset of the block is checked.
static_assert(__builtin_offsetof(zalt_info_t, zi_printf) == 0);
static_assert(__builtin_offsetof(zalt_info_t, zi_max_page) == 4);
static_assert(__builtin_offsetof(zalt_info_t, zi_vyrheap_page_count) == 8);
static_assert(__builtin_offsetof(zalt_info_t, zi_vyrheap_pages) == 12);
static_assert(__builtin_offsetof(zalt_info_t, zi_vyrheap_va) == 16);
static_assert(__builtin_offsetof(zalt_info_t, zi_frametable) == 20);
static_assert(__builtin_offsetof(zalt_info_t, zi_vmaptable) == 24);
static_assert(__builtin_offsetof(zalt_info_t, zi_kick_cpu) == 28);
static_assert(__builtin_offsetof(zalt_info_t, zi_signal_idle_thread) == 48);
static_assert(__builtin_offsetof(zalt_info_t, zi_set_host_preemption) == 56);
static_assert(__builtin_offsetof(zalt_info_t, zi_set_timer) == 60);
static_assert(__builtin_offsetof(zalt_info_t, zi_get_unixtime) == 64);
static_assert(__builtin_offsetof(zalt_info_t, zi_get_hostime) == 68);
static_assert(__builtin_offsetof(zalt_info_t, zi_halt_vm) == 76);
static_assert(__builtin_offsetof(zalt_info_t, zi_wake_vm) == 80);
static_assert(__builtin_offsetof(zalt_info_t, zi_on_each_cpu) == 84);
static_assert(__builtin_offsetof(zalt_info_t, zi_map_pages) == 88);
static_assert(__builtin_offsetof(vm_info, vi_p2m) == 4);
static_assert(__builtin_offsetof(vm_info, domain) == 8);
static_assert(sizeof(vm_info) == 12, "vm_info is 12 bytes");
#endif
