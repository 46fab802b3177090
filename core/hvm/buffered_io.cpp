// The buffered ring: writes (and the window accesses the VGA cache has
// already answered) that the device model takes in order, without an answer.
#include "core/domain.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"

namespace vyr {

int hvm_buffered_io_send(ioreq *p)
{
    vcpu *v = current;
    hvm_ioreq_page &iorp = v->domain->arch.hvm_domain.buf_ioreq;
    if (p->addr > 0xFFFFF || p->data_is_ptr || p->count != 1)
        return 0;

    unsigned int size_code;
    switch (p->size) {
    case 1: size_code = BUF_IOREQ_SIZE_1; break;
    case 2: size_code = BUF_IOREQ_SIZE_2; break;
    case 4: size_code = BUF_IOREQ_SIZE_4; break;
    case 8: size_code = BUF_IOREQ_SIZE_8; break;
    default:
        guest_printk(GLOG_WARNING, v->domain->domain_id, "unexpected ioreq size:%lld\n",
                     static_cast<long long>(p->size));
        return 0;
    }

    buf_ioreq bp{};
    bp.type = p->type;
    bp.dir = p->dir;
    bp.size = size_code;
    bp.addr = static_cast<u32>(p->addr);
    bp.data = static_cast<u32>(p->data);
    unsigned int slots = size_code == BUF_IOREQ_SIZE_8 ? 2 : 1;

    spin_lock(&iorp.lock);
    auto *pg = static_cast<buffered_iopage *>(iorp.va);
    if (pg == nullptr) {
        spin_unlock(&iorp.lock);
        return 0;
    }
    // The device model writes read_pointer: a value that claims more than
    // the ring holds counts as full.
    u32 wp = pg->write_pointer;
    u32 used = wp - __atomic_load_n(&pg->read_pointer, __ATOMIC_ACQUIRE);
    if (used > IOREQ_BUFFER_SLOT_NUM - slots) {
        spin_unlock(&iorp.lock);
        return 0;
    }
    pg->buf_ioreq[wp % IOREQ_BUFFER_SLOT_NUM] = bp;
    if (slots == 2) {
        bp.data = static_cast<u32>(p->data >> 32);
        pg->buf_ioreq[(wp + 1) % IOREQ_BUFFER_SLOT_NUM] = bp;
    }
    // The entries are stored before the pointer that publishes them.
    __atomic_store_n(&pg->write_pointer, wp + slots, __ATOMIC_RELEASE);
    spin_unlock(&iorp.lock);
    return 1;
}

}  // namespace vyr
