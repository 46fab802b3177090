// Service of the guest's I/O requests on the main thread: the synchronous
// request of the request page and the buffered ring of writes that need no
// answer, dispatched through the port and memory tables.
#pragma once

#include "include/shared/ioreq.h"

#include <stdint.h>

struct CPUX86State;

extern shared_iopage *shared_page;
extern buffered_iopage *buffered_io_page;
extern int64_t time_offset;  // seconds the guest's clock is ahead of the host's
extern int vcpus;

void cpu_handle_ioreq(void *opaque);
void __handle_ioreq(CPUX86State *env, ioreq *req);
void __handle_buffered_iopage(CPUX86State *env);
void handle_buffered_io(void *opaque);
void cpu_ioreq_pio(CPUX86State *env, ioreq *req);
void cpu_ioreq_move(CPUX86State *env, ioreq *req);
void cpu_ioreq_timeoffset(CPUX86State *env, ioreq *req);
void timeoffset_get(void);
void sp_info(void);

// The rt_clock timer that drains the ring every 100 ms.
void arm_buffered_io_timer(CPUX86State *env);

// Tells the runner the request is answered (or that there was none).
void ioreq_answered(void);
