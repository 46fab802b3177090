// hvm_op argument records: what the device model passes to the core's hvm_op
// operation, inside the driver's 32-byte argument union. Little-endian,
// 32-bit; every offset below is part of the interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define HVM_OP_SET_PARAM 0u
#define HVM_OP_GET_PARAM 1u
#define HVM_OP_SET_PCI_INTX_LEVEL 2u
#define HVM_OP_SET_ISA_IRQ_LEVEL 3u
#define HVM_OP_SET_PCI_LINK_ROUTE 4u
#define HVM_OP_FLUSH_TLBS 5u
#define HVM_OP_GET_TIME 6u
#define HVM_OP_PROCESS_DYING 7u
#define HVM_OP_TRACK_DIRTY_VRAM 0x80u
#define HVM_OP_MODIFIED_MEMORY 0x81u
#define HVM_OP_SET_MEM_TYPE 0x82u
// Restarts the guest's virtual CPU from its firmware (a vyr_hvm_restart).
#define HVM_OP_RESTART 0x90u
// Copies the registers of the guest's virtual CPU as it last left the
// guest (a vyr_hvm_get_registers naming a vyr_hvm_registers).
#define HVM_OP_GET_REGISTERS 0x91u
#define HVM_OP_TRACE 0x100u
#define HVM_OP_GET_TIME_ALT 0x101u
#define HVM_OP_PROCESS_DYING_ALT 0x102u
#define HVM_OP_NOP 0x103u

// HVM parameter indexes.
#define HVMP_CALLBACK_IRQ 0u
#define HVMP_PAE_ENABLED 4u
#define HVMP_IOREQ_PFN 5u
#define HVMP_BUFIOREQ_PFN 6u
#define HVMP_NX_ENABLED 7u
#define HVMP_VIRIDIAN 9u
#define HVMP_TIMER_MODE 10u
#define HVMP_HPET_ENABLED 11u
#define HVMP_IDENT_PT 12u
#define HVMP_DM_DOMAIN 13u
#define HVMP_ACPI_S_STATE 14u
#define HVMP_VM86_TSS 15u
#define HVMP_ACPI_PM_BASE 16u  // the PM function's port block, as its base register says
// Read only: why the domain is shutting down (0 power-off, 1 reboot,
// 2 suspend, 3 crash), all ones while it is not.
#define HVMP_SHUTDOWN_CODE 17u
#define HVMP_NR 18u

#define HVMMEM_ram_rw 0u
#define HVMMEM_ram_ro 1u
#define HVMMEM_mmio_dm 2u

struct vyr_hvm_param {
    uint16_t domid;
    uint16_t pad;
    uint32_t index;
    uint64_t value;
};
static_assert(sizeof(vyr_hvm_param) == 16);
static_assert(offsetof(vyr_hvm_param, index) == 4 && offsetof(vyr_hvm_param, value) == 8);

struct vyr_hvm_restart {
    uint16_t domid;
    uint16_t pad;
};
static_assert(sizeof(vyr_hvm_restart) == 4);

struct vyr_hvm_registers {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
    uint32_t eip, eflags;
    uint32_t cr0, cr2, cr3, cr4;
};
static_assert(sizeof(vyr_hvm_registers) == 56);

struct vyr_hvm_get_registers {
    uint16_t domid;
    uint16_t pad;
    uint32_t registers;  // caller address of a vyr_hvm_registers
};
static_assert(sizeof(vyr_hvm_get_registers) == 8);

struct vyr_hvm_set_pci_intx_level {
    uint16_t domid;
    uint8_t domain;
    uint8_t bus;
    uint8_t device;
    uint8_t intx;
    uint8_t level;
    uint8_t pad;
};
static_assert(sizeof(vyr_hvm_set_pci_intx_level) == 8);
static_assert(offsetof(vyr_hvm_set_pci_intx_level, device) == 4);
static_assert(offsetof(vyr_hvm_set_pci_intx_level, level) == 6);

struct vyr_hvm_set_isa_irq_level {
    uint16_t domid;
    uint8_t isa_irq;
    uint8_t level;
};
static_assert(sizeof(vyr_hvm_set_isa_irq_level) == 4);

struct vyr_hvm_set_pci_link_route {
    uint16_t domid;
    uint8_t link;
    uint8_t isa_irq;
};
static_assert(sizeof(vyr_hvm_set_pci_link_route) == 4);

struct vyr_hvm_track_dirty_vram {
    uint16_t domid;
    uint8_t pad[6];
    uint64_t first_pfn;
    uint64_t nr;
    uint64_t dirty_bitmap;  // the caller's address of the bitmap
};
static_assert(sizeof(vyr_hvm_track_dirty_vram) == 32);
static_assert(offsetof(vyr_hvm_track_dirty_vram, first_pfn) == 8);
static_assert(offsetof(vyr_hvm_track_dirty_vram, nr) == 16);
static_assert(offsetof(vyr_hvm_track_dirty_vram, dirty_bitmap) == 24);

struct vyr_hvm_modified_memory {
    uint16_t domid;
    uint8_t pad[6];
    uint64_t first_pfn;
    uint64_t nr;
};
static_assert(sizeof(vyr_hvm_modified_memory) == 24);
static_assert(offsetof(vyr_hvm_modified_memory, first_pfn) == 8);
static_assert(offsetof(vyr_hvm_modified_memory, nr) == 16);

struct vyr_hvm_set_mem_type {
    uint16_t domid;
    uint16_t pad;
    uint32_t hvmmem_type;
    uint64_t first_pfn;
    uint64_t nr;
};
static_assert(sizeof(vyr_hvm_set_mem_type) == 24);
static_assert(offsetof(vyr_hvm_set_mem_type, hvmmem_type) == 4);
static_assert(offsetof(vyr_hvm_set_mem_type, first_pfn) == 8);

struct vyr_hvm_get_time {
    uint64_t now;  // written back
};
static_assert(sizeof(vyr_hvm_get_time) == 8);

struct vyr_hvm_vyrtrace {
    uint16_t event;
    uint16_t extra_bytes;
    uint8_t extra[28];
};
static_assert(sizeof(vyr_hvm_vyrtrace) == 32 && offsetof(vyr_hvm_vyrtrace, extra) == 4);

// The union every hvm_op record travels in.
union zalt_hvmop_arg {
    vyr_hvm_param param;
    vyr_hvm_set_pci_intx_level pci_intx_level;
    vyr_hvm_set_isa_irq_level isa_irq_level;
    vyr_hvm_set_pci_link_route pci_link_route;
    vyr_hvm_track_dirty_vram track_dirty_vram;
    vyr_hvm_modified_memory modified_memory;
    vyr_hvm_set_mem_type set_mem_type;
    vyr_hvm_get_time get_time;
    vyr_hvm_vyrtrace trace;
    vyr_hvm_restart restart;
    vyr_hvm_get_registers get_registers;
    uint8_t bytes[32];
};
static_assert(sizeof(zalt_hvmop_arg) == 32);

}  // extern "C"
