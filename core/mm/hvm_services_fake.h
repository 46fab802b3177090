// The HVM services the shadow code calls, as the tests provide them: flat
// 32-bit segments, guest-virtual copies through the guest's own paging,
// and records of injected exceptions and MMIO hand-offs.
#pragma once

#include <vector>

namespace hvm_fake {

struct exception {
    unsigned int trap;
    int error_code;
    unsigned long cr2;
};
struct mmio {
    unsigned long gva, gpfn;
};

void reset();
std::vector<exception> &exceptions();
std::vector<mmio> &mmios();
void set_event_pending(bool on);
void set_user_mode(bool on);  // SS.DPL 3

}  // namespace hvm_fake
