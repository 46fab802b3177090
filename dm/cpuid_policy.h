// The guest's CPUID answers: each leaf the guest may see is read from the
// host, masked by a fixed policy and stored in the hypervisor.
#pragma once

#include <stdint.h>

// {input, sub-input}; the sub-input is -1 except for leaf 4.
struct cpuid_leaf {
    uint32_t input;
    uint32_t subinput;
};

#define CPUID_SUBINPUT_NONE 0xFFFFFFFFu

int hv_cpuid_apply_policy(int handle, int domain);
void hv_cpuid_policy(int handle, int domain, const uint32_t *input, uint32_t *regs);
int hv_cpuid_do_domctl(int handle, int domain, const uint32_t *input, const uint32_t *regs);

// The host's CPUID; a test may put another processor in its place.
typedef void cpuid_host_fn(uint32_t input, uint32_t subinput, uint32_t *regs);
extern cpuid_host_fn *cpuid_host;
