/*
 * Checks the type, element size and count of an I/O request, in that order, and words the log line
 * for one that fails. The request service ends the domain when ioreq_fault returns a reason.
 */
#include "dm/ioreq_check.h"

#include "dm/cpu_record.h"

#include <inttypes.h>
#include <stdio.h>

namespace {

// The core's string operations post at most this many elements at once.
constexpr uint64_t max_count = 4096;

bool is_element_size(uint64_t size)
{
    return size == 1 || size == 2 || size == 4 || size == 8;
}

}  // namespace

const char *ioreq_fault(const ioreq *req)
{
    switch (req->type) {
    case IOREQ_PORT_IO:
        // Port accesses are at most 4 bytes wide; do_inp and do_outp would exit on 8.
        if (req->size == 8 || !is_element_size(req->size))
            return "size";
        break;
    case IOREQ_MEM_COPY:
    case IOREQ_TIME_OFFSET:
    case IOREQ_MAP_INVALIDATE:
        if (!is_element_size(req->size))
            return "size";
        break;
    default:
        return "type";
    }
    // 4096 passes and 4097 does not. Zero passes too.
    if (req->count > max_count)
        return "count";
    return nullptr;
}

void report_bad_ioreq(const char *fault, const ioreq *req)
{
    fprintf(logfile,
            "bad I/O request (%s): type %x, ptr: %x, addr: %" PRIx64 ", count: %" PRIx64
            ", size: %" PRIx64 "\n",
            fault, req->type, req->data_is_ptr, req->addr, req->count, req->size);
}
