// The time-stamp counter. The image reads the processor's
// (processor_insns.cpp); host builds of the core read the test's clock.
#pragma once

#include "core/types.h"

namespace vyr {

u64 rdtsc();

}  // namespace vyr
