// A guest's restart from its firmware: the device model, having written the
// firmware into guest RAM again, asks for it (hvm_op's restart, which sets
// the domain's restart_pending); the virtual CPU takes its
// power-on state, and the devices inside the core theirs, at its next entry
// with no request to the device model in flight.
#pragma once

namespace vyr {

struct domain;
struct vcpu;

// Restarts v, the current virtual CPU, when asked and nothing of its last
// instruction is pending.
void hvm_restart_if_requested(vcpu *v);

}  // namespace vyr
