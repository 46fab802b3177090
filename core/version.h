// The core's version: build constants, the version hypercall and its
// capability string.
#pragma once

#include "core/console.h"
#include "core/types.h"

namespace vyr {

unsigned int vyr_major_version();
unsigned int vyr_minor_version();
const char *vyr_extra_version();
const char *vyr_changeset();
const char *vyr_compiler();
const char *vyr_compile_date();
const char *vyr_compile_time();
const char *vyr_compile_by();
const char *vyr_compile_domain();
const char *vyr_compile_host();
// The six lines of the start-up banner.
const char *const *vyr_banner();
// All of the above as the console's start-up lines take them.
console_version vyr_console_version();

// The capability string, written into a zeroed buffer of 1024 bytes.
void arch_get_vyr_caps(char info[1024]);

long do_vyr_version(int cmd, void *arg);
// The not-implemented hypercall: no table slot refers to it.
long do_ni_hypercall();

// do_vyr_version as a control entry (no caller).
extern "C" long zalt_do_vyr_version(int cmd, void *arg);

}  // namespace vyr
