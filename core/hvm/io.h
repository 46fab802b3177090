// Guest I/O: the request pages shared with the device model, the devices
// inside the core that see a request first, and MMIO emulation.
#pragma once

#include "core/hvm/hvm_domain.h"
#include "core/types.h"
#include "include/shared/ioreq.h"

namespace vyr {

struct domain;
struct vcpu;

// --- request pages ---
void hvm_init_ioreq_page(domain *d, hvm_ioreq_page *iorp);
[[nodiscard]] int hvm_set_ioreq_page(domain *d, hvm_ioreq_page *iorp, unsigned long gmfn);
void hvm_destroy_ioreq_page(domain *d, hvm_ioreq_page *iorp);
// Copies v's device-model port into its slot when the page is attached.
void hvm_set_vcpu_eport(vcpu *v);
vcpu_iodata *get_ioreq(vcpu *v);

// --- the request protocol (X86EMUL_RC_* results) ---
[[nodiscard]] int hvmemul_do_pio(unsigned long port, unsigned long *reps, int size, u64 ram_gpa,
                                 int dir, int df, void *p_data);
[[nodiscard]] int hvmemul_do_mmio(u64 gpa, unsigned long *reps, int size, u64 ram_gpa, int dir,
                                  int df, void *p_data);
void hvm_send_assist_req(vcpu *v);
void hvm_io_assist();
void hvm_do_resume(vcpu *v);
// 1 when the request went into the ring; 0: take the synchronous path.
int hvm_buffered_io_send(ioreq *p);
void send_timeoffset_req(unsigned long timeoff);
void send_invalidate_req();

// Emulates the current instruction for an I/O or MMIO exit: 1 done or handed
// over, 0 failed (the caller injects #GP).
int handle_mmio();
int handle_mmio_with_translation(unsigned long gva, unsigned long gpfn);

// --- devices inside the core ---
void register_io_handler(domain *d, unsigned long addr, unsigned long size, void *action,
                         int type);
inline void register_portio_handler(domain *d, unsigned long port, unsigned long size,
                                    portio_action_t action)
{
    register_io_handler(d, port, size, reinterpret_cast<void *>(action), IO_HANDLER_PORT);
}
// Moves the ports of the port handler `action`; size 0 takes it off the
// port space.
void relocate_portio_handler(domain *d, portio_action_t action, unsigned long port,
                             unsigned long size);
inline void register_buffered_io_handler(domain *d, unsigned long addr, unsigned long size,
                                         mmio_action_t action)
{
    register_io_handler(d, addr, size, reinterpret_cast<void *>(action), IO_HANDLER_BUFFERED);
}
[[nodiscard]] int hvm_io_intercept(ioreq *p, int type);
[[nodiscard]] inline int hvm_portio_intercept(ioreq *p)
{
    return hvm_io_intercept(p, IO_HANDLER_PORT);
}
[[nodiscard]] inline int hvm_buffered_io_intercept(ioreq *p)
{
    return hvm_io_intercept(p, IO_HANDLER_BUFFERED);
}
[[nodiscard]] int hvm_mmio_intercept(ioreq *p);

// MMIO devices inside the core: the local APIC, then the IOAPIC.
using hvm_mmio_check_t = int (*)(vcpu *v, unsigned long addr);
using hvm_mmio_read_t = int (*)(vcpu *v, unsigned long addr, unsigned long length,
                                unsigned long *val);
using hvm_mmio_write_t = int (*)(vcpu *v, unsigned long addr, unsigned long length,
                                 unsigned long val);
struct hvm_mmio_handler {
    hvm_mmio_check_t check_handler;
    hvm_mmio_read_t read_handler;
    hvm_mmio_write_t write_handler;
};
extern const hvm_mmio_handler vlapic_mmio_handler;
extern const hvm_mmio_handler vioapic_mmio_handler;

}  // namespace vyr
