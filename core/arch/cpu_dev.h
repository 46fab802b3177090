// Vendor records of CPU identification.
#pragma once

#include "core/arch/cpufeature.h"

namespace vyr {

// Ties a vendor's CPUID identity to its model names and to the hooks that identify_cpu runs
// through this_cpu.
struct cpu_model_info {
    int vendor;
    int family;
    const char *model_names[16];
};

// c_ident[0] must be set in registered records, since it is compared unchecked; c_ident[1] may be
// null.
struct cpu_dev {
    const char *c_vendor;
    const char *c_ident[2];
    cpu_model_info c_models[4];
    void (*c_init)(cpuinfo_x86 *c);
    void (*c_identify)(cpuinfo_x86 *c);
    unsigned int (*c_size_cache)(cpuinfo_x86 *c, unsigned int size);
};

extern cpu_dev *cpu_devs[X86_VENDOR_NUM];
extern cpu_dev intel_cpu_dev;
extern cpu_dev default_cpu;
extern cpu_dev *this_cpu;

void generic_identify(cpuinfo_x86 *c);
void get_cpu_vendor(cpuinfo_x86 *c, int early);

}  // namespace vyr
