// Services that the event loop calls in subsystems built elsewhere (the block
// layer's asynchronous-I/O poll, the board's DMA engine). Weak, so that the
// subsystem's own definition takes their place when it is linked in; until
// then there is nothing to poll.
#include "dm/event_loop.h"

__attribute__((weak)) void gorf_aio_poll(void) {}
__attribute__((weak)) void DMA_run(void) {}
