// Records of the version hypercall (number 17): the command numbers and what
// each copies out to the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define VYRVER_version 0
#define VYRVER_extraversion 1
#define VYRVER_compile_info 2
#define VYRVER_capabilities 3
#define VYRVER_changeset 4
#define VYRVER_platform_parameters 5
#define VYRVER_get_features 6
#define VYRVER_pagesize 7
#define VYRVER_guest_handle 8

// No struct below uses these lengths, so no assertion here catches a change to one.
#define VYR_EXTRAVERSION_LEN 16
#define VYR_CHANGESET_LEN 64
#define VYR_CAPABILITIES_LEN 1024
#define VYR_DOMAIN_HANDLE_LEN 16

// Char arrays need no padding, so each offset is the sum of the sizes before it: compile_domain at
// 64 + 16 = 80, compile_date at 80 + 32 = 112, 144 bytes in all. Resizing one array moves those
// after it.
struct vyr_compile_info {
    char compiler[64];
    char compile_by[16];
    char compile_domain[32];
    char compile_date[32];
};
static_assert(sizeof(vyr_compile_info) == 144);
static_assert(offsetof(vyr_compile_info, compile_by) == 64);
static_assert(offsetof(vyr_compile_info, compile_domain) == 80);
static_assert(offsetof(vyr_compile_info, compile_date) == 112);

struct vyr_platform_parameters {
    // Fixed width keeps the record at 4 bytes whatever the pointer size of the code that includes
    // it.
    uint32_t virt_start;
};
static_assert(sizeof(vyr_platform_parameters) == 4);

struct vyr_feature_info {
    uint32_t submap_idx;
    uint32_t submap;
};
static_assert(sizeof(vyr_feature_info) == 8);
static_assert(offsetof(vyr_feature_info, submap) == 4);

}  // extern "C"
