// Guest RAM for the device tests: pages of the domain heap owned by the
// guest and entered in the control fixture's guest map, and the HVM layer's
// guest-physical copies over them (anything else is not RAM).
#pragma once

#include "core/domain.h"
#include "core/types.h"

namespace platform_test {

// Gives d a RAM page at gfn; its bytes through the core's address.
vyr::u8 *add_guest_ram(vyr::domain *d, unsigned long gfn);
// Releases every page added since the last call.
void release_guest_ram();

}  // namespace platform_test
