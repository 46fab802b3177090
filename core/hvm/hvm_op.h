// hvm_op: the device model's control of the guest platform.
#pragma once

namespace vyr {

// 0, or a negative errno value; operation 1 writes its record back.
long do_hvm_op(unsigned long op, void *arg);
// One attempt at flushing every vCPU's TLB of the own domain: 0, or -11
// (EAGAIN) while another flush holds the domain.
long hvmop_flush_tlb_all();

}  // namespace vyr
