// hvm_op: the device model's control of the guest platform.
#pragma once

namespace vyr {

// 0, or a negative errno value; operation 1 writes its record back.
long do_hvm_op(unsigned long op, void *arg);

}  // namespace vyr
