// Manual-reset host events on eventfd: a raw request's worker signals one when
// the transfer has ended; the main loop waits on it as a wait object.
#pragma once

#include "platform/user/win32.h"

HANDLE host_event_create(void);  // not signalled; null when the host refuses
void host_event_set(HANDLE event);
void host_event_reset(HANDLE event);
int host_event_fd(HANDLE event);  // the descriptor to poll for reading
