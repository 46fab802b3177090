// The device model's side of the driver: the one device handle, bring-up of
// the hypervisor, guest RAM, the run call, and one call per control request.
// Below it the hypervisor-control wrappers used by device code and the
// domain builder.
#pragma once

#include "include/shared/domctl.h"
#include "platform/user/win32.h"

#include <atomic>
#include <stdint.h>

extern HANDLE zalt_handle;
extern int hv_handle;   // passed by device code to the wrappers; never used
extern int domid;       // the guest's domain id (-domid); -1 names none
// Set by the runner once the first run call has created the guest.
extern std::atomic<int> hv_gorf_use_foreign_mappings;

// The program name, ": ", the text, ": ", the error number's text; exits.
[[noreturn]] void err(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

int zalt_setup(void);
void close_and_unload(void);
int zalt_exit(void);
// One process address per 32 MB chunk, or null.
uint8_t **zalt_alloc_mem(uint64_t bytes);
int zalt_run(void);
int zalt_hv_hvmop(uint32_t op, void *arg);
int zalt_hv_memop(uint32_t cmd, void *arg);
int zalt_hv_domctl(vyr_domctl_t *domctl);
int zalt_hv_version(int cmd, void *buffer);
void *zalt_hv_mmapbatch(uint32_t *arr, int num, int prot, int dom);
int zalt_hv_munmap(void *addr, int pages);
int zalt_hv_keyhandler(const char *keys);

int hv_set_hvm_param(int handle, int dom, int index, uint32_t value);
int hv_get_hvm_param(int handle, int dom, int index, uint32_t *value);
int hv_hvm_set_isa_irq_level(int handle, int dom, uint8_t isa_irq, unsigned int level);
// Starts the guest's virtual CPU again from its firmware's entry at its next
// entry (the firmware must be in guest RAM again by then).
int hv_hvm_restart(int handle, int dom);
struct vyr_hvm_registers;
// The registers of the guest's virtual CPU as it last left the guest.
int hv_get_vcpu_registers(int handle, int dom, vyr_hvm_registers *regs);
int hv_hvm_set_pci_link_route(int handle, int dom, uint8_t link, uint8_t isa_irq);
int hv_hvm_set_pci_intx_level(int handle, int dom, uint8_t domain, uint8_t bus, uint8_t device,
                              uint8_t intx, unsigned int level);
int hv_hvm_track_dirty_vram(int handle, int dom, uint64_t first_pfn, uint64_t nr,
                            unsigned long *bitmap);
int hv_domain_memory_translate_gpfn_list(int handle, int dom, unsigned long nr_gpfns,
                                         uint32_t *gpfn_list, uint32_t *mfn_list);
void *hv_map_foreign_batch(int handle, int dom, int prot, uint32_t *arr, int num);
void *hv_map_foreign_pages(int handle, int dom, int prot, const uint32_t *arr, int num);
void *hv_map_foreign_range(int handle, int dom, int size, int prot, unsigned long mfn);
int hv_munmap(void *addr, int size);
int hv_clear_domain_page(int handle, int dom, unsigned long pfn);
int hv_version(int handle, int cmd, void *arg);
