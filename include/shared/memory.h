// Records of memory_op: the command word and the argument records of its
// commands. Little-endian, 4-byte aligned; offsets are part of the interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Command word: bits 0-3 the command, bits 4-31 the restart position of a
// list command.
#define VYRMEMOP_CMD_MASK 0xFu
#define VYRMEMOP_EXTENT_SHIFT 4

#define VYRMEM_maximum_ram_page 2u
#define VYRMEM_add_to_physmap 7u
#define VYRMEM_translate_gpfn_list 8u
#define VYRMEM_remove_from_physmap 15u

// Names the caller's own domain.
#define VYR_DOMID_SELF 0x7FF0u

// Spaces of add_to_physmap.
#define VYRMAPSPACE_shared_info 0u
#define VYRMAPSPACE_grant_table 1u
#define VYRMAPSPACE_mfn 2u
#define VYRMAPSPACE_vlapic 3u
#define VYRMAPSPACE_shared_info_alt 4u
#define VYRMAPSPACE_vlapic_alt 0x80000000u
#define VYRMAPSPACE_own_gpfn 0x80000001u

struct vyr_add_to_physmap {
    uint16_t domid;
    uint16_t pad;
    uint32_t space;
    uint32_t idx;
    uint32_t gpfn;
};
static_assert(sizeof(vyr_add_to_physmap) == 16);
static_assert(offsetof(vyr_add_to_physmap, space) == 4);
static_assert(offsetof(vyr_add_to_physmap, idx) == 8);
static_assert(offsetof(vyr_add_to_physmap, gpfn) == 12);

struct vyr_remove_from_physmap {
    uint16_t domid;
    uint16_t pad;
    uint32_t gpfn;
};
static_assert(sizeof(vyr_remove_from_physmap) == 8);
static_assert(offsetof(vyr_remove_from_physmap, gpfn) == 4);

// The two arrays may be one array: the list is translated in place.
struct vyr_translate_gpfn_list {
    uint16_t domid;
    uint16_t pad;
    uint32_t nr_gpfns;
    uint32_t gpfn_list;  // caller's address of nr_gpfns 32-bit guest frames
    uint32_t mfn_list;   // caller's address of nr_gpfns 32-bit machine frames, written
};
static_assert(sizeof(vyr_translate_gpfn_list) == 16);
static_assert(offsetof(vyr_translate_gpfn_list, nr_gpfns) == 4);
static_assert(offsetof(vyr_translate_gpfn_list, gpfn_list) == 8);
static_assert(offsetof(vyr_translate_gpfn_list, mfn_list) == 12);

}  // extern "C"
