// The devices inside the core see every guest I/O request before the device
// model: port and buffered-write handlers in a per-domain table, the local
// APIC and IOAPIC through a fixed list of MMIO handlers.
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"

namespace vyr {

namespace {

const hvm_mmio_handler *const hvm_mmio_handlers[] = {&vlapic_mmio_handler,
                                                     &vioapic_mmio_handler};

// Guest-physical address of element i of a string request.
u64 element_gpa(const ioreq *p, u64 base, unsigned long i)
{
    u64 step = i * p->size;
    return p->df ? base - step : base + step;
}

// A string write none of whose elements is served here goes whole to the
// device model. Handlers that snoop the writes they leave to it (the
// standard VGA's registers) must still see every element, as the device
// model will; the first one they have seen already.
void snoop_remaining_writes(portio_action_t action, const ioreq *p)
{
    u32 port = static_cast<u32>(p->addr);
    u32 bytes = static_cast<u32>(p->size);
    for (unsigned long i = 1; i < p->count; i++) {
        u32 data = 0;
        (void)hvm_copy_from_guest_phys(&data, element_gpa(p, p->data, i), static_cast<int>(bytes));
        (void)action(IOREQ_DIR_WRITE, port, bytes, &data);
    }
}

int process_portio_intercept(portio_action_t action, ioreq *p)
{
    u32 port = static_cast<u32>(p->addr);
    u32 bytes = static_cast<u32>(p->size);
    if (!p->data_is_ptr) {
        u32 data = static_cast<u32>(p->data);
        int rc = action(p->dir, port, bytes, &data);
        if (p->dir == IOREQ_DIR_READ)
            p->data = data;
        return rc;
    }

    int rc = X86EMUL_RC_OK;
    unsigned long i = 0;
    for (; i < p->count; i++) {
        u64 gpa = element_gpa(p, p->data, i);
        u32 data = 0;
        if (p->dir == IOREQ_DIR_READ) {
            rc = action(IOREQ_DIR_READ, port, bytes, &data);
            if (rc != X86EMUL_RC_OK)
                break;
            (void)hvm_copy_to_guest_phys(gpa, &data, static_cast<int>(bytes));
        } else {
            (void)hvm_copy_from_guest_phys(&data, gpa, static_cast<int>(bytes));
            rc = action(IOREQ_DIR_WRITE, port, bytes, &data);
            if (rc != X86EMUL_RC_OK)
                break;
        }
    }
    if (i != 0) {
        p->count = i;
        rc = X86EMUL_RC_OK;
    } else if (rc == X86EMUL_RC_CANNOT && p->dir == IOREQ_DIR_WRITE) {
        snoop_remaining_writes(action, p);
    }
    return rc;
}

int hvm_mmio_access(vcpu *v, ioreq *p, hvm_mmio_read_t read_handler,
                    hvm_mmio_write_t write_handler)
{
    unsigned long bytes = static_cast<unsigned long>(p->size);
    if (!p->data_is_ptr) {
        if (p->dir == IOREQ_DIR_READ) {
            unsigned long data = 0;
            int rc = read_handler(v, static_cast<unsigned long>(p->addr), bytes, &data);
            p->data = data;
            return rc;
        }
        // A string store writes its one value to each element in turn.
        int rc = X86EMUL_RC_OK;
        unsigned long i = 0;
        for (; i < p->count; i++) {
            rc = write_handler(v, static_cast<unsigned long>(element_gpa(p, p->addr, i)), bytes,
                               static_cast<unsigned long>(p->data));
            if (rc != X86EMUL_RC_OK)
                break;
        }
        if (i != 0) {
            p->count = i;
            rc = X86EMUL_RC_OK;
        }
        return rc;
    }

    int rc = X86EMUL_RC_OK;
    unsigned long i = 0;
    for (; i < p->count; i++) {
        unsigned long addr = static_cast<unsigned long>(element_gpa(p, p->addr, i));
        u64 gpa = element_gpa(p, p->data, i);
        unsigned long data = 0;
        if (p->dir == IOREQ_DIR_READ) {
            rc = read_handler(v, addr, bytes, &data);
            if (rc != X86EMUL_RC_OK)
                break;
            (void)hvm_copy_to_guest_phys(gpa, &data, static_cast<int>(bytes));
        } else {
            (void)hvm_copy_from_guest_phys(&data, gpa, static_cast<int>(bytes));
            rc = write_handler(v, addr, bytes, data);
            if (rc != X86EMUL_RC_OK)
                break;
        }
    }
    p->count = i;
    if (i != 0)
        rc = X86EMUL_RC_OK;
    return rc;
}

}  // namespace

void register_io_handler(domain *d, unsigned long addr, unsigned long size, void *action,
                         int type)
{
    hvm_io_handler &h = d->arch.hvm_domain.io_handler;
    BUG_ON(h.num_slot >= static_cast<int>(MAX_IO_HANDLER));
    io_handler &e = h.hdl_list[h.num_slot++];
    e.type = type;
    e.addr = addr;
    e.size = size;
    e.action.ptr = action;
}

void relocate_portio_handler(domain *d, portio_action_t action, unsigned long port,
                             unsigned long size)
{
    hvm_io_handler &h = d->arch.hvm_domain.io_handler;
    for (int i = 0; i < h.num_slot; i++) {
        io_handler &e = h.hdl_list[i];
        if (e.type != IO_HANDLER_PORT || e.action.portio != action)
            continue;
        // Empty while it moves: another vCPU's access never meets the new
        // start with the old size.
        __atomic_store_n(&e.size, 0ul, __ATOMIC_RELEASE);
        __atomic_store_n(&e.addr, port, __ATOMIC_RELEASE);
        __atomic_store_n(&e.size, size, __ATOMIC_RELEASE);
    }
}

int hvm_io_intercept(ioreq *p, int type)
{
    const hvm_io_handler &h = current->domain->arch.hvm_domain.io_handler;
    for (int i = 0; i < h.num_slot; i++) {
        const io_handler &e = h.hdl_list[i];
        // The access must lie wholly inside the range.
        if (e.type != type || p->addr < e.addr ||
            p->addr + p->size > static_cast<u64>(e.addr) + e.size)
            continue;
        if (type == IO_HANDLER_PORT)
            return process_portio_intercept(e.action.portio, p);
        return e.action.mmio(p);
    }
    return X86EMUL_RC_CANNOT;
}

int hvm_mmio_intercept(ioreq *p)
{
    vcpu *v = current;
    for (const hvm_mmio_handler *h : hvm_mmio_handlers)
        if (h->check_handler(v, static_cast<unsigned long>(p->addr)))
            return hvm_mmio_access(v, p, h->read_handler, h->write_handler);
    return X86EMUL_RC_CANNOT;
}

}  // namespace vyr
