// Services that the runtime calls in subsystems built elsewhere (the block
// layer's asynchronous-I/O poll, the board's DMA engine and set-up). Weak, so
// that the subsystem's own definition takes their place when it is linked
// in; until then there is nothing to poll and no device to create.
#include "dm/event_loop.h"

__attribute__((weak)) void gorf_aio_poll(void) {}
__attribute__((weak)) void DMA_run(void) {}

// The PC board set-up; the board subsystem supplies the real one.
#include "dm/machine.h"
__attribute__((weak)) int pc_init_pci(uint64_t, int, const char *, DisplayState *, const char *,
                                      const char *, const char *, const char *, const char *)
{
    return 0;
}
