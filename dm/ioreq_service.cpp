#include "dm/ioreq_service.h"

#include "dm/cpu_record.h"
#include "dm/guest_memory.h"
#include "dm/ioreq_check.h"
#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/runner.h"
#include "dm/timers.h"

#include <inttypes.h>
#include <stdio.h>
#include <time.h>

shared_iopage *shared_page;
buffered_iopage *buffered_io_page;
int64_t time_offset;
int vcpus = 1;

namespace {

constexpr int send_vcpu = 0;
GORFTimer *buffered_io_timer;

ioreq *current_request()
{
    return &shared_page->vcpu_iodata[send_vcpu].vp_ioreq;
}

int step(const ioreq *req)
{
    return req->df ? -1 : 1;
}

// The guest address of element i of a pointer request.
uint64_t element(uint64_t base, const ioreq *req, uint64_t i)
{
    return base + uint64_t(int64_t(step(req)) * int64_t(i) * int64_t(req->size));
}

// Elements are at most 8 bytes; larger sizes would overrun the value.
int element_size(const ioreq *req)
{
    return req->size > 8 ? 8 : int(req->size);
}

uint64_t read_guest(uint64_t addr, int size)
{
    uint8_t bytes[8] = {};
    cpu_physical_memory_rw(addr, bytes, size, 0);
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

void write_guest(uint64_t addr, uint64_t value, int size)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
    cpu_physical_memory_rw(addr, bytes, size, 1);
}

// A request the core could not have made ends the domain with one line;
// unanswered, the runner would wait for ever, so the run ends too.
bool ended_by_bad_request(const ioreq *req)
{
    const char *fault = ioreq_fault(req);
    if (!fault)
        return false;
    report_bad_ioreq(fault, req);
    destroy_hvm_domain();
    end_of_run();
    return true;
}

}  // namespace

void cpu_ioreq_pio(CPUX86State *env, ioreq *req)
{
    int size = element_size(req);
    if (req->dir == IOREQ_DIR_READ) {
        if (!req->data_is_ptr) {
            req->data = do_inp(env, req->addr, req->size);
            return;
        }
        for (uint64_t i = 0; i < req->count; ++i)
            write_guest(element(req->data, req, i), do_inp(env, req->addr, req->size), size);
    } else {
        if (!req->data_is_ptr) {
            do_outp(env, req->addr, req->size, uint32_t(req->data));
            return;
        }
        for (uint64_t i = 0; i < req->count; ++i)
            do_outp(env, req->addr, req->size,
                    uint32_t(read_guest(element(req->data, req, i), size)));
    }
}

void cpu_ioreq_move(CPUX86State *, ioreq *req)
{
    int size = element_size(req);
    for (uint64_t i = 0; i < req->count; ++i) {
        uint64_t at = element(req->addr, req, i);
        if (req->data_is_ptr) {
            uint64_t other = element(req->data, req, i);
            if (req->dir == IOREQ_DIR_READ)
                write_guest(other, read_guest(at, size), size);
            else
                write_guest(at, read_guest(other, size), size);
        } else if (req->dir == IOREQ_DIR_READ) {
            req->data = read_guest(at, size);
        } else {
            write_guest(at, req->data, size);
        }
    }
}

// The core sends a change of the guest's clock in 32 bits, yet a change of
// the RTC's year may move it by up to a century either way: of the two
// readings, the change is the one that keeps the guest's clock nearest the
// middle of the RTC's century (2000 to 2099).
int64_t time_offset_change(uint32_t change, int64_t now)
{
    constexpr int64_t mid_century = 2524608000;  // 2050-01-01 UTC
    int64_t later = change, earlier = int64_t(change) - (int64_t(1) << 32);
    auto distance = [now](int64_t c) {
        int64_t d = now + time_offset + c - mid_century;
        return d < 0 ? -d : d;
    };
    return distance(later) <= distance(earlier) ? later : earlier;
}

void cpu_ioreq_timeoffset(CPUX86State *, ioreq *req)
{
    time_offset += time_offset_change(uint32_t(req->data), int64_t(time(nullptr)));
    fprintf(logfile, "Time offset set %" PRId64 ", added offset %" PRId64 "\n", time_offset,
            int64_t(req->data));
}

void timeoffset_get(void)
{
    time_offset = 0;
}

void __handle_ioreq(CPUX86State *env, ioreq *req)
{
    if (!req->data_is_ptr && req->dir == IOREQ_DIR_WRITE && req->size < 8)
        req->data &= (uint64_t(1) << (8 * req->size)) - 1;
    switch (req->type) {
    case IOREQ_PORT_IO:
        cpu_ioreq_pio(env, req);
        break;
    case IOREQ_MEM_COPY:
        cpu_ioreq_move(env, req);
        break;
    case IOREQ_TIME_OFFSET:
        cpu_ioreq_timeoffset(env, req);
        break;
    case IOREQ_MAP_INVALIDATE:
        break;
    default:
        hw_error("Invalid ioreq type 0x%x\n", req->type);
    }
}

void __handle_buffered_iopage(CPUX86State *env)
{
    buffered_iopage *page = buffered_io_page;
    if (!page)
        return;
    uint32_t read = __atomic_load_n(&page->read_pointer, __ATOMIC_ACQUIRE);
    uint32_t write = __atomic_load_n(&page->write_pointer, __ATOMIC_ACQUIRE);
    while (read != write) {
        // The page lies in guest RAM: pointers further apart than the ring
        // holds are not the core's, so the ring is skipped rather than
        // replayed round and round.
        if (write - read > IOREQ_BUFFER_SLOT_NUM) {
            fprintf(logfile, "buffered ring corrupt: read %u write %u\n", read, write);
            __atomic_store_n(&page->read_pointer, write, __ATOMIC_RELEASE);
            return;
        }
        const buf_ioreq &slot = page->buf_ioreq[read % IOREQ_BUFFER_SLOT_NUM];
        ioreq req = {};
        req.type = uint8_t(slot.type);
        req.addr = slot.addr;
        req.size = uint64_t(1) << slot.size;
        req.count = 1;
        req.dir = slot.dir;
        req.df = 1;
        req.data_is_ptr = 0;
        req.state = IOREQ_STATE_READY;
        req.data = slot.data;
        if (req.size == 8)
            req.data |= uint64_t(page->buf_ioreq[(read + 1) % IOREQ_BUFFER_SLOT_NUM].data) << 32;
        if (ended_by_bad_request(&req))
            return;
        __handle_ioreq(env, &req);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        read += req.size == 8 ? 2 : 1;
        __atomic_store_n(&page->read_pointer, read, __ATOMIC_RELEASE);
        read = __atomic_load_n(&page->read_pointer, __ATOMIC_ACQUIRE);
        write = __atomic_load_n(&page->write_pointer, __ATOMIC_ACQUIRE);
    }
}

void handle_buffered_io(void *opaque)
{
    __handle_buffered_iopage(static_cast<CPUX86State *>(opaque));
    gorf_mod_timer(buffered_io_timer, gorf_get_clock(rt_clock) + 100);
}

void arm_buffered_io_timer(CPUX86State *env)
{
    buffered_io_timer = gorf_new_timer(rt_clock, handle_buffered_io, env);
    gorf_mod_timer(buffered_io_timer, gorf_get_clock(rt_clock));
}

void cpu_handle_ioreq(void *opaque)
{
    CPUX86State *env = static_cast<CPUX86State *>(opaque);
    ioreq *req = nullptr;
    // The slot lies in guest RAM and the guest may write it while it is
    // served (a string read into it, for one): a copy is checked and served.
    ioreq served;
    if (shared_page) {
        ioreq *slot = current_request();
        if (slot->state == IOREQ_STATE_READY) {
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            slot->state = IOREQ_STATE_INPROCESS;
            served = *slot;
            req = slot;
        }
    }
    __handle_buffered_iopage(env);
    if (req && !shared_page)
        return;  // the ring ended the domain
    if (req) {
        if (ended_by_bad_request(&served))
            return;
        __handle_ioreq(env, &served);
        if (req->state != IOREQ_STATE_INPROCESS) {
            fprintf(logfile,
                    "Badness in I/O request ... not in service?!: %x, ptr: %x, port: %" PRIx64
                    ", data: %" PRIx64 ", count: %" PRIx64 ", size: %" PRIx64 "\n",
                    req->state, req->data_is_ptr, req->addr, req->data, req->count, req->size);
            destroy_hvm_domain();
            // Unanswered, the runner would wait for ever: end the run.
            end_of_run();
            return;
        }
    }
    // The answer goes first: the slot lies in guest RAM, which a shutdown
    // frees.
    if (req) {
        req->data = served.data;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        req->state = IOREQ_STATE_IORESP_READY;
    }
    if (vm_running) {
        if (gorf_shutdown_requested()) {
            fprintf(logfile, "shutdown requested in cpu_handle_ioreq\n");
            destroy_hvm_domain();
        }
        if (gorf_reset_requested()) {
            fprintf(logfile, "reset requested in cpu_handle_ioreq.\n");
            gorf_system_reset();
        }
    }
    ioreq_answered();
}

void sp_info(void)
{
    if (!shared_page)
        return;
    for (int i = 0; i < vcpus && i < int(SHARED_IOPAGE_SLOTS); ++i) {
        const ioreq *req = &shared_page->vcpu_iodata[i].vp_ioreq;
        fprintf(logfile,
                "  req state: %x, ptr: %x, addr: %" PRIx64 ", data: %" PRIx64
                ", count: %" PRIx64 ", size: %" PRIx64 "\n",
                req->state, req->data_is_ptr, req->addr, req->data, req->count, req->size);
        fprintf(logfile, "  IO totally occurred on this vcpu: %" PRIx64 "\n", req->io_count);
    }
}
