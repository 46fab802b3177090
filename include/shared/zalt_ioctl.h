// The driver's device-control requests: codes and records. Shared by the
// driver and every caller; records are read and written in place in the
// caller's memory through the caller's own 32-bit addresses.
#pragma once

#include <stdint.h>

// Device type 0x22 (unknown), transfer method 3 (neither), any access.
#define ZALT_CTL_CODE(fn) (0x220000u | ((uint32_t)(fn) << 2) | 3u)
// Function bits: the request carries an input record / an output record.
#define ZALT_FN_HAS_INPUT 0x800u
#define ZALT_FN_HAS_OUTPUT 0x400u
#define ZALT_CTL_FUNCTION(code) (((uint32_t)(code) >> 2) & 0xFFFu)

#define ZALTUNLOAD ZALT_CTL_CODE(0x3)
#define ZALTINIT ZALT_CTL_CODE(0x4)
#define ZALTSHUTDOWN ZALT_CTL_CODE(0x5)
#define ZALTRESET ZALT_CTL_CODE(0x6)
#define ZALTEXECUTE ZALT_CTL_CODE(0x11)
#define ZALTVERSION ZALT_CTL_CODE(0x401)
#define ZALTLOAD ZALT_CTL_CODE(0x802)
#define ZALTKEYHANDLER ZALT_CTL_CODE(0x807)
#define ZALTHYPERCALL ZALT_CTL_CODE(0x80A)
#define ZALTMEMOP ZALT_CTL_CODE(0x80B)
#define ZALTHVMOP ZALT_CTL_CODE(0x80C)
#define ZALTDOMCTL ZALT_CTL_CODE(0x80D)
#define ZALTMMAPBATCH ZALT_CTL_CODE(0x80E)
#define ZALTMUNMAP ZALT_CTL_CODE(0x80F)
#define ZALTVMAPPINGS ZALT_CTL_CODE(0x810)

// Largest view ZALTMMAPBATCH makes.
#define MAX_MDL_MAP_PAGES 16376
// Guest RAM is allocated and mapped in chunks of this many pages (32 MB).
#define ZALT_VMAP_CHUNK_PAGES 8192u

extern "C" {

struct zalt_load_desc {
    void *zld_uvaddr;   // the whole image file's bytes
    uint32_t zld_size;
};

struct zalt_version_desc {
    uint32_t zvd_driver_version_major;
    uint32_t zvd_driver_version_minor;
    char zvd_driver_version_tag[32];
};

struct zalt_hypercall_desc {
    uint64_t zhd_op;
    uint64_t zhd_arg[5];
};

struct zalt_memop_desc {
    uint32_t zmd_cmd;
    void *zmd_zma;      // the memory_op argument record
};

struct zalt_hvmop_desc {
    uint32_t zhd_cmd;
    void *zhd_zha;      // the 32-byte hvm_op argument union
};

struct zalt_domctl_desc {
    void *zdd_vd;       // a vyr_domctl record
};

struct zalt_mmapbatch_desc {
    int32_t zmd_num;
    uint16_t zmd_domid;
    uint16_t zmd_pad0;
    uint64_t zmd_addr;  // written by the driver: the new view (high half 0)
    uint32_t *zmd_arr;  // guest frames in, machine frames out
    uint32_t zmd_pad1;
};

struct zalt_munmap_desc {
    int32_t zmd_num;
    uint32_t zmd_pad0;
    uint64_t zmd_addr;  // a view made by ZALTMMAPBATCH
};

// One process address: per guest-RAM chunk in ZALTVMAPPINGS, per machine
// frame in the core's vmap table.
struct zalt_vmap {
    void *vaddr;
};

struct zalt_vmappings_desc {
    uint32_t zvd_nrpages;
    struct zalt_vmap *zvd_vmappings;  // one slot per 8192-page chunk
};

}  // extern "C"

#ifdef __i386__
static_assert(ZALTUNLOAD == 0x22000F && ZALTINIT == 0x220013 && ZALTSHUTDOWN == 0x220017);
static_assert(ZALTRESET == 0x22001B && ZALTEXECUTE == 0x220047 && ZALTVERSION == 0x221007);
static_assert(ZALTLOAD == 0x22200B && ZALTKEYHANDLER == 0x22201F && ZALTHYPERCALL == 0x22202B);
static_assert(ZALTMEMOP == 0x22202F && ZALTHVMOP == 0x222033 && ZALTDOMCTL == 0x222037);
static_assert(ZALTMMAPBATCH == 0x22203B && ZALTMUNMAP == 0x22203F && ZALTVMAPPINGS == 0x222043);
static_assert(sizeof(zalt_load_desc) == 8 && __builtin_offsetof(zalt_load_desc, zld_size) == 4);
static_assert(sizeof(zalt_version_desc) == 40);
static_assert(__builtin_offsetof(zalt_version_desc, zvd_driver_version_tag) == 8);
static_assert(sizeof(zalt_hypercall_desc) == 48 && __builtin_offsetof(zalt_hypercall_desc, zhd_arg) == 8);
static_assert(sizeof(zalt_memop_desc) == 8 && __builtin_offsetof(zalt_memop_desc, zmd_zma) == 4);
static_assert(sizeof(zalt_hvmop_desc) == 8 && __builtin_offsetof(zalt_hvmop_desc, zhd_zha) == 4);
static_assert(sizeof(zalt_domctl_desc) == 4);
static_assert(sizeof(zalt_mmapbatch_desc) == 24);
static_assert(__builtin_offsetof(zalt_mmapbatch_desc, zmd_domid) == 4);
static_assert(__builtin_offsetof(zalt_mmapbatch_desc, zmd_addr) == 8);
static_assert(__builtin_offsetof(zalt_mmapbatch_desc, zmd_arr) == 16);
static_assert(sizeof(zalt_munmap_desc) == 16 && __builtin_offsetof(zalt_munmap_desc, zmd_addr) == 8);
static_assert(sizeof(zalt_vmap) == 4);
static_assert(sizeof(zalt_vmappings_desc) == 8);
static_assert(__builtin_offsetof(zalt_vmappings_desc, zvd_vmappings) == 4);
#endif
