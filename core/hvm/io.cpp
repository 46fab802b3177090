// The I/O request protocol with the device model: requests built from
// emulated accesses, offered to the devices inside the core, posted on the
// shared slot or the buffered ring, and completed when the answer is back.
#include "core/bitops.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/emulate.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/pending_ops.h"
#include "core/softirq.h"

namespace vyr {

namespace {

// Moves guest port and memory accesses from the emulator to whoever answers them, and brings the
// answer back into the same instruction. hvmemul_do_io fills the vCPU's slot; an answer from
// inside the core completes in that call, otherwise hvm_send_assist_req marks the slot READY and
// blocks the vCPU. Later hvm_do_resume finds the response, hvm_io_assist saves it in io_data, and
// for MMIO handle_mmio emulates the instruction again to collect it. The slot's state is shared
// with the device model, while io_state is the vCPU's own record of what it waits for; a new
// request needs the slot at NONE.
constexpr int EINVAL = 22, ENOMEM = 12;

hvm_vcpu &hvm_of(vcpu *v)
{
    return v->arch.hvm_vcpu;
}

void full_barrier()
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// The state is the low four bits of byte 32, so the rest of the byte is masked off. The acquire
// load keeps later reads of the slot from being done before the state is seen.
u8 read_state(const ioreq *p)
{
    return __atomic_load_n(reinterpret_cast<const u8 *>(p) + 32, __ATOMIC_ACQUIRE) & 0xF;
}

// An instruction that waits for an MMIO answer runs again from its start:
// the reads answered so far are served from their records (in any order,
// as ENTER reads downwards), writes to consecutive bytes once the first has
// gone out.
bool served_by_multicycle_cache(hvm_vcpu &hv, u64 addr, int size, int dir, void *p_data)
{
    if (dir == IOREQ_DIR_WRITE) {
        u64 pa = hv.mmio_large_write_pa;
        // With pa 0x1000 and 4 bytes sent, a 4-byte write at 0x1000 is skipped on the rerun, while
        // one at 0x1004 ends at 0x1008 and still goes out. With 0 bytes sent nothing matches.
        return addr >= pa && addr + size <= pa + hv.mmio_large_write_bytes;
    }
    for (unsigned int i = 0; i < hv.mmio_read_count; i++) {
        const mmio_read_record &r = hv.mmio_reads[i];
        if (addr >= r.pa && addr + size <= r.pa + r.size) {
            // Shifts the wanted bytes down: from a 4-byte record of 0x44332211 at 0x1000, a 2-byte
            // read at 0x1002 shifts by 16 and yields 0x4433.
            u32 data = r.data >> (8 * (addr - r.pa));
            memcpy(p_data, &data, static_cast<unsigned long>(size));
            return true;
        }
    }
    return false;
}

void record_multicycle(hvm_vcpu &hv, u64 addr, int size, int dir, const void *p_data)
{
    if (dir == IOREQ_DIR_WRITE) {
        if (hv.mmio_large_write_bytes == 0)
            hv.mmio_large_write_pa = addr;
        // Only a write that starts where the last one ended extends the run; a write elsewhere
        // leaves the record as it was.
        if (addr == hv.mmio_large_write_pa + hv.mmio_large_write_bytes)
            hv.mmio_large_write_bytes += static_cast<unsigned int>(size);
        return;
    }
    // The bound keeps the index inside mmio_reads; a read beyond it completes without a record.
    if (hv.mmio_read_count < MMIO_READS_PER_INSN) {
        mmio_read_record &r = hv.mmio_reads[hv.mmio_read_count++];
        r.pa = addr;
        r.size = static_cast<u32>(size);
        r.data = 0;
        memcpy(&r.data, p_data, static_cast<unsigned long>(size));
    }
}

// Performs one access, or *reps of them. A null p_data means the data lies in guest memory at
// ram_gpa; otherwise p_data holds the value to write or receives the value read. OK means done or
// handed over, AGAIN that the instruction must be run again, CANNOT that the access failed. *reps
// may come back smaller when a device inside the core stopped early.
int hvmemul_do_io(int is_mmio, u64 addr, unsigned long *reps, int size, u64 ram_gpa, int dir,
                  int df, void *p_data)
{
    vcpu *curr = current;
    hvm_vcpu &hv = hvm_of(curr);
    u64 value = ram_gpa;
    bool value_is_ptr = p_data == nullptr;

    // Sizes 1, 2 and 4 pass; 3 fails since 3 & 2 is not 0, and 8 is too large. A refused read
    // returns all ones.
    if (size > 4 || (size & (size - 1)) != 0) {
        guest_printk(GLOG_WARNING, curr->domain->domain_id, "bad mmio size %d\n", size);
        if (p_data != nullptr && dir == IOREQ_DIR_READ)
            memset(p_data, 0xFF, static_cast<unsigned long>(size));
        return X86EMUL_RC_CANNOT;
    }
    // Writes never wait for an answer.
    if (dir == IOREQ_DIR_WRITE && p_data != nullptr) {
        // Clears the bytes above size before the copy. Once p_data is null, a non-null p_data
        // below means a read whose caller needs the answer.
        value = 0;
        memcpy(&value, p_data, static_cast<unsigned long>(size));
        p_data = nullptr;
    }
    // Uses value_is_ptr, taken before p_data was cleared, so that writes by value count as well.
    bool multicycle = is_mmio && !value_is_ptr;
    if (multicycle && served_by_multicycle_cache(hv, addr, size, dir, p_data))
        return X86EMUL_RC_OK;

    switch (hv.io_state) {
    case HVMIO_none:
        break;
    case HVMIO_completed:
        // This is the rerun after the answer arrived: the state is consumed here and io_data is
        // copied out below without a second request.
        hv.io_state = HVMIO_none;
        if (p_data == nullptr)
            return X86EMUL_RC_CANNOT;
        goto finish_access;
    case HVMIO_dispatched:
        // The next piece of a multi-cycle write goes out after the answer.
        if (multicycle && dir == IOREQ_DIR_WRITE &&
            addr == hv.mmio_large_write_pa + hv.mmio_large_write_bytes)
            return X86EMUL_RC_AGAIN;
        return X86EMUL_RC_CANNOT;
    default:
        return X86EMUL_RC_CANNOT;
    }

    {
        vcpu_iodata *vio = get_ioreq(curr);
        if (vio == nullptr)
            return X86EMUL_RC_CANNOT;
        ioreq *p = &vio->vp_ioreq;
        // Nothing is in flight: a slot that says otherwise was written by
        // the guest (it lies in its physical map), and every later access
        // would find it so.
        if (read_state(p) != IOREQ_STATE_NONE) {
            guest_printk(GLOG_WARNING, curr->domain->domain_id,
                         "WARNING: io already pending (%d)?\n", read_state(p));
            domain_crash(curr->domain);
            return X86EMUL_RC_CANNOT;
        }

        // Must be set before the request is offered, because hvm_io_assist reads it to decide
        // whether to keep the data.
        hv.io_state = p_data != nullptr ? HVMIO_awaiting_completion : HVMIO_dispatched;
        p->dir = dir;
        p->data_is_ptr = value_is_ptr;
        p->type = is_mmio ? IOREQ_MEM_COPY : IOREQ_PORT_IO;
        p->size = static_cast<u64>(size);
        p->addr = addr;
        p->count = *reps;
        p->df = df;
        p->data = value;
        p->io_count++;

        int rc = is_mmio ? hvm_mmio_intercept(p) : hvm_portio_intercept(p);
        if (is_mmio && rc == X86EMUL_RC_CANNOT)
            rc = hvm_buffered_io_intercept(p);

        switch (rc) {
        case X86EMUL_RC_OK:
        case X86EMUL_RC_AGAIN:
            *reps = static_cast<unsigned long>(p->count);
            // An answer from inside the core takes the same path as one from the device model:
            // hvm_io_assist frees the slot and fills io_data.
            p->state = IOREQ_STATE_IORESP_READY;
            hvm_io_assist();
            // For a read hvm_io_assist left HVMIO_completed. The data is used in this very call,
            // so the next access must not mistake it for its own answer.
            hv.io_state = HVMIO_none;
            break;
        case X86EMUL_RC_CANNOT:
            hvm_send_assist_req(curr);
            // A read has to wait and be rerun; a write is complete for the instruction once
            // posted, and is recorded below.
            rc = p_data != nullptr ? X86EMUL_RC_AGAIN : X86EMUL_RC_OK;
            break;
        default:
            BUG();
        }
        if (rc != X86EMUL_RC_OK)
            return rc;
    }

finish_access:
    if (p_data != nullptr)
        memcpy(p_data, &hv.io_data, static_cast<unsigned long>(size));
    if (multicycle)
        record_multicycle(hv, addr, size, dir, p_data);
    return X86EMUL_RC_OK;
}

}  // namespace

// Returns null while the page is not attached or when the vCPU number has no slot, so callers
// check before using it.
vcpu_iodata *get_ioreq(vcpu *v)
{
    hvm_ioreq_page &iorp = v->domain->arch.hvm_domain.ioreq;
    if (iorp.va == nullptr || v->vcpu_id < 0 ||
        static_cast<unsigned int>(v->vcpu_id) >= SHARED_IOPAGE_SLOTS)
        return nullptr;
    return &static_cast<shared_iopage *>(iorp.va)->vcpu_iodata[v->vcpu_id];
}

int hvmemul_do_pio(unsigned long port, unsigned long *reps, int size, u64 ram_gpa, int dir, int df,
                   void *p_data)
{
    return hvmemul_do_io(0, port, reps, size, ram_gpa, dir, df, p_data);
}

int hvmemul_do_mmio(u64 gpa, unsigned long *reps, int size, u64 ram_gpa, int dir, int df,
                    void *p_data)
{
    return hvmemul_do_io(1, gpa, reps, size, ram_gpa, dir, df, p_data);
}

// Posts the filled slot of v, which must be the current vCPU since that is the one blocked. It
// returns without waiting; hvm_do_resume picks up the answer.
void hvm_send_assist_req(vcpu *v)
{
    // A domain on its way down takes no more requests.
    if (!vcpu_start_shutdown_deferral(v))
        return;
    vcpu_iodata *vio = get_ioreq(v);
    if (vio == nullptr)
        return;
    ioreq *p = &vio->vp_ioreq;
    if (read_state(p) != IOREQ_STATE_NONE) {
        guest_printk(GLOG_ERR, v->domain->domain_id, "Device model set bad IO state %d.\n",
                     read_state(p));
        domain_crash(v->domain);
        return;
    }
    // Blocked is set before READY is published: the device model may answer at once, and a mark
    // made after that answer could leave the vCPU asleep.
    set_bit(PAUSEF_blocked_in_core, &current->pause_flags);
    raise_softirq(SCHEDULE_SOFTIRQ);
    // The slot's contents are visible before its state says READY.
    full_barrier();
    p->state = IOREQ_STATE_READY;
}

// Completes the current vCPU's request; its slot must exist, which both callers have checked.
void hvm_io_assist()
{
    vcpu *curr = current;
    hvm_vcpu &hv = hvm_of(curr);
    vcpu_iodata *vio = get_ioreq(curr);
    ioreq *p = &vio->vp_ioreq;

    // Freed first, because handle_mmio below may post the instruction's next request and that
    // needs a slot at NONE.
    p->state = IOREQ_STATE_NONE;
    hvm_io_state state = hv.io_state;
    if (state == HVMIO_awaiting_completion || state == HVMIO_handle_mmio_awaiting_completion) {
        hv.io_state = HVMIO_completed;
        hv.io_data = static_cast<unsigned long>(p->data);
        if (state == HVMIO_handle_mmio_awaiting_completion)
            (void)handle_mmio();
    } else {
        hv.io_state = HVMIO_none;
    }
    // Read again because handle_mmio may have posted a new request; the shutdown deferral then
    // stays until that one is answered.
    if (read_state(p) == IOREQ_STATE_NONE)
        vcpu_end_shutdown_deferral(curr);
}

// Runs for the current vCPU, since hvm_io_assist works on current. Returning with the slot at
// READY or INPROCESS leaves the request outstanding.
void hvm_do_resume(vcpu *v)
{
    vcpu_iodata *vio = get_ioreq(v);
    if (vio == nullptr)
        return;
    ioreq *p = &vio->vp_ioreq;
    for (;;) {
        u8 state = read_state(p);
        switch (state) {
        case IOREQ_STATE_NONE:
            return;
        case IOREQ_STATE_IORESP_READY:
            // Finishing the instruction may post its next request (the
            // write of a read-modify-write): that one waits for the device
            // model like any other.
            hvm_io_assist();
            return;
        case IOREQ_STATE_READY:
        case IOREQ_STATE_INPROCESS:
            // A device model that resumes without answering leaves the
            // virtual CPU waiting here; the host may still end the run.
            if (zalt_info.zi_running == 0 || v->domain->is_shutting_down)
                return;
            asm volatile("pause" ::: "memory");
            break;
        default:
            guest_printk(GLOG_ERR, v->domain->domain_id, "Weird HVM iorequest state %d.\n",
                         state);
            domain_crash(v->domain);
            return;
        }
    }
}

// Uses a local request and the buffered ring, so the vCPU's slot may be busy and nobody waits. An
// update the ring refuses is logged and not retried.
void send_timeoffset_req(unsigned long timeoff)
{
    if (timeoff == 0)
        return;
    ioreq p{};
    p.type = IOREQ_TIME_OFFSET;
    p.size = 8;
    p.count = 1;
    p.dir = IOREQ_DIR_WRITE;
    p.data = static_cast<u32>(timeoff);
    if (!hvm_buffered_io_send(&p))
        printk("Unsuccessful timeoffset update\n");
}

void send_invalidate_req()
{
    vcpu *v = current;
    vcpu_iodata *vio = get_ioreq(v);
    if (vio == nullptr)
        return;
    ioreq *p = &vio->vp_ioreq;
    if (read_state(p) != IOREQ_STATE_NONE) {
        domain_crash(v->domain);
        return;
    }
    // io_state is not touched: if it is HVMIO_none, the answer takes the else branch of
    // hvm_io_assist and no data is kept.
    p->type = IOREQ_MAP_INVALIDATE;
    p->size = 4;
    p->dir = IOREQ_DIR_WRITE;
    p->data = ~0u;  // everything
    p->io_count++;
    hvm_send_assist_req(v);
}

int handle_mmio()
{
    vcpu *curr = current;
    hvm_vcpu &hv = hvm_of(curr);
    hvm_emulate_ctxt ctxt;
    hvm_emulate_prepare(&ctxt, guest_cpu_user_regs());

    int rc = hvm_emulate_one(&ctxt);
    // Marks that the wait belongs to this function, so hvm_io_assist calls it again when the
    // answer arrives. Otherwise the saved translation is dropped, as it holds for this instruction
    // only.
    if (hv.io_state == HVMIO_awaiting_completion)
        hv.io_state = HVMIO_handle_mmio_awaiting_completion;
    else
        hv.mmio_gva = 0;

    switch (rc) {
    case X86EMUL_RC_CANNOT:
        guest_printk(GLOG_WARNING, curr->domain->domain_id,
                     "MMIO emulation failed @ %04x:%lx: %02x %02x %02x %02x %02x %02x\n",
                     ctxt.seg_reg[x86_seg_cs].sel, ctxt.insn_buf_eip, ctxt.insn_buf[0],
                     ctxt.insn_buf[1], ctxt.insn_buf[2], ctxt.insn_buf[3], ctxt.insn_buf[4],
                     ctxt.insn_buf[5]);
        // Returns before the writeback, so the emulated register changes are not stored.
        return 0;
    case X86EMUL_RC_FAULT:
        // INT n stays a software interrupt: its vector may be any.
        if (ctxt.exn_pending && ctxt.exn_insn_len != 0)
            vmx_inject_sw_interrupt(curr, ctxt.exn_vector, ctxt.exn_insn_len);
        else if (ctxt.exn_pending)
            hvm_inject_exception(ctxt.exn_vector, ctxt.exn_error_code, 0);
        break;
    default:
        break;
    }
    hvm_emulate_writeback(&ctxt);
    return 1;
}

// Saves the known translation before emulating. handle_mmio keeps it while a read is awaited, so
// the rerun finds it too.
int handle_mmio_with_translation(unsigned long gva, unsigned long gpfn)
{
    hvm_vcpu &hv = hvm_of(current);
    hv.mmio_gva = gva & PAGE_MASK;
    hv.mmio_gpfn = gpfn;
    return handle_mmio();
}

// --- the pages ---

void hvm_init_ioreq_page(domain *d, hvm_ioreq_page *iorp)
{
    // Clearing comes before the lock is initialised, as it would wipe the lock otherwise.
    memset(iorp, 0, sizeof(*iorp));
    spin_lock_init(&iorp->lock);
    // The domain runs only once both pages are attached.
    domain_pause(d);
}

// Attaches guest frame gmfn, which must be writable RAM. The page and type references taken here
// are held until hvm_destroy_ioreq_page and given back on each later failure. Success undoes the
// one pause made by hvm_init_ioreq_page for this page; failure leaves the domain paused.
int hvm_set_ioreq_page(domain *d, hvm_ioreq_page *iorp, unsigned long gmfn)
{
    p2m_type_t t;
    unsigned long mfn = mfn_x(gfn_to_mfn(d, gmfn, &t));
    if (t != p2m_ram_rw || !mfn_valid(mfn))
        return -EINVAL;
    page_info *page = mfn_to_page(mfn);
    if (!get_page_and_type(page, d, PGT_writable_page))
        return -EINVAL;
    void *va = zalt_mfn_to_virt(mfn);
    if (va == nullptr) {
        put_page_and_type(page);
        return -ENOMEM;
    }

    spin_lock(&iorp->lock);
    // Checked under the lock that teardown also takes, so a page is either attached in time to be
    // released there or refused here.
    if (iorp->va != nullptr || d->is_dying != DOMDYING_alive) {
        spin_unlock(&iorp->lock);
        put_page_and_type(page);
        return -EINVAL;
    }
    iorp->va = va;
    iorp->page = page;
    spin_unlock(&iorp->lock);

    // Done after unlocking because hvm_set_vcpu_eport takes the same lock. It fills in the ports
    // of vCPUs created before the page was attached.
    if (iorp == &d->arch.hvm_domain.ioreq)
        for_each_vcpu (d, v)
            hvm_set_vcpu_eport(v);
    domain_unpause(d);
    return 0;
}

// The domain must already be marked dying, so no new page can be attached afterwards. A second
// call finds va null and does nothing.
void hvm_destroy_ioreq_page(domain *d, hvm_ioreq_page *iorp)
{
    spin_lock(&iorp->lock);
    ASSERT(d->is_dying != DOMDYING_alive);
    if (iorp->va != nullptr) {
        put_page_and_type(iorp->page);
        iorp->va = nullptr;
        iorp->page = nullptr;
    }
    spin_unlock(&iorp->lock);
}

// Does nothing before the page is attached; hvm_set_ioreq_page calls it again for each vCPU then.
void hvm_set_vcpu_eport(vcpu *v)
{
    hvm_ioreq_page &iorp = v->domain->arch.hvm_domain.ioreq;
    spin_lock(&iorp.lock);
    if (iorp.va != nullptr && v->vcpu_id >= 0 &&
        static_cast<unsigned int>(v->vcpu_id) < SHARED_IOPAGE_SLOTS)
        static_cast<shared_iopage *>(iorp.va)->vcpu_iodata[v->vcpu_id].vp_eport =
            static_cast<u32>(hvm_of(v).vyr_port);
    spin_unlock(&iorp.lock);
}

}  // namespace vyr
