// The device model's side of one synchronous I/O request: the runner posts
// a port write (as the core does when its run call returns), the main loop's
// pass serves it and the runner sees the answer. The driver is a stand-in,
// so the figure is the hand-over through the three events and the service.
#include "dm/cpu_record.h"
#include "dm/event_loop.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/ioreq_service.h"
#include "dm/run_state.h"
#include "dm/runner.h"
#include "dm/test_support/fake_control.h"
#include "dm/timers.h"
#include "include/shared/zalt_ioctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

namespace {

constexpr int requests = 20000;
int served;
timespec started, finished;

void sink(void *, uint32_t, uint32_t)
{
    ++served;
}

void ended(void *)
{
    clock_gettime(CLOCK_MONOTONIC, &finished);
    double ns = double(finished.tv_sec - started.tv_sec) * 1e9 +
                double(finished.tv_nsec - started.tv_nsec);
    printf("ioreq_roundtrip: %.1f us\n", ns / requests / 1000.0);
    exit(served == requests ? 0 : 1);
}

}  // namespace

int main()
{
    init_get_clock();
    init_timers();
    std::vector<uint8_t> ram(1u << 20);
    uint8_t *table[1] = {ram.data()};
    vmapping_table = table;
    ram_size = phys_ram_size = ram.size();
    shared_page = reinterpret_cast<shared_iopage *>(ram.data() + 0xFE000);
    buffered_io_page = reinterpret_cast<buffered_iopage *>(ram.data() + 0xFC000);
    static char device;
    register_ioport_write(0x500, 1, 1, sink, &device);
    cpu_x86_init();

    static int calls;
    fake.answer = [](uint32_t code, uint32_t, void *) {
        if (code != ZALTEXECUTE)
            return 0;
        int call = calls++;
        if (call == 0)  // creates the guest; nothing to serve yet
            return 0;
        if (call == 1)
            clock_gettime(CLOCK_MONOTONIC, &started);
        if (call > requests)
            return -1;
        ioreq &r = shared_page->vcpu_iodata[0].vp_ioreq;
        r = {};
        r.type = IOREQ_PORT_IO;
        r.addr = 0x500;
        r.size = 1;
        r.count = 1;
        r.data = 0x41;
        r.dir = IOREQ_DIR_WRITE;
        r.state = IOREQ_STATE_READY;
        return 0;
    };
    // The runner enters the guest only while the machine runs.
    vm_start();
    if (!create_run_events())
        return 2;
    // The end of the run reports instead of shutting down.
    gorf_del_wait_object(vmrunEndEvent, nullptr, nullptr);
    gorf_add_wait_object(vmrunEndEvent, ended, nullptr);
    if (!start_runner())
        return 3;
    for (;;)
        main_loop_wait(10);
}
