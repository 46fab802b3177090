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
#define HVM_OP_TRACK_DIRTY_VRAM 0x80u

#define HVMP_PAE_ENABLED 4u
#define HVMP_IOREQ_PFN 5u
#define HVMP_BUFIOREQ_PFN 6u

struct vyr_hvm_param {
    uint16_t domid;
    uint16_t pad;
    uint32_t index;
    uint64_t value;
};
static_assert(sizeof(vyr_hvm_param) == 16);
static_assert(offsetof(vyr_hvm_param, index) == 4 && offsetof(vyr_hvm_param, value) == 8);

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

// The union every hvm_op record travels in.
union zalt_hvmop_arg {
    vyr_hvm_param param;
    vyr_hvm_set_pci_intx_level pci_intx_level;
    vyr_hvm_set_isa_irq_level isa_irq_level;
    vyr_hvm_set_pci_link_route pci_link_route;
    vyr_hvm_track_dirty_vram track_dirty_vram;
    uint8_t bytes[32];
};
static_assert(sizeof(zalt_hvmop_arg) == 32);

}  // extern "C"
