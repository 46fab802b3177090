// Domain control records: what the control side passes to the core's domctl
// operation, read and written in place in the caller's memory. Little-endian,
// 32-bit; every offset below is part of the interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define VYR_DOMCTL_INTERFACE_VERSION 5u

#define VYR_DOMCTL_createdomain 1u
#define VYR_DOMCTL_destroydomain 2u
#define VYR_DOMCTL_max_vcpus 15u
#define VYR_DOMCTL_set_cpuid 49u

// Creation flags of createdomain.
#define VYR_DOMCTL_CDF_hvm_guest (1u << 0)
#define VYR_DOMCTL_CDF_hap (1u << 1)

// A sub-leaf that matches every sub-leaf of its leaf.
#define VYR_CPUID_INPUT_UNUSED 0xFFFFFFFFu

struct vyr_domctl_createdomain {
    uint32_t ssidref;
    uint8_t handle[16];
    uint32_t flags;
};

struct vyr_domctl_max_vcpus {
    uint32_t max;
};

struct vyr_domctl_cpuid {
    uint32_t input[2];  // leaf, sub-leaf
    uint32_t eax, ebx, ecx, edx;
};

struct vyr_domctl {
    uint32_t cmd;
    uint32_t interface_version;
    uint16_t domain;
    uint8_t reserved[6];
    union {
        vyr_domctl_createdomain createdomain;
        vyr_domctl_max_vcpus max_vcpus;
        vyr_domctl_cpuid cpuid;
        uint8_t pad[128];
    } u;
};
typedef struct vyr_domctl vyr_domctl_t;

static_assert(sizeof(vyr_domctl_t) == 144);
static_assert(offsetof(vyr_domctl_t, interface_version) == 4);
static_assert(offsetof(vyr_domctl_t, domain) == 8);
static_assert(offsetof(vyr_domctl_t, u) == 16);
static_assert(offsetof(vyr_domctl_t, u.createdomain.ssidref) == 16);
static_assert(offsetof(vyr_domctl_t, u.createdomain.handle) == 20);
static_assert(offsetof(vyr_domctl_t, u.createdomain.flags) == 36);
static_assert(offsetof(vyr_domctl_t, u.max_vcpus.max) == 16);
static_assert(sizeof(vyr_domctl_cpuid) == 24);
static_assert(offsetof(vyr_domctl_t, u.cpuid.input) == 16);
static_assert(offsetof(vyr_domctl_t, u.cpuid.eax) == 24);
static_assert(offsetof(vyr_domctl_t, u.cpuid.edx) == 36);

}  // extern "C"
