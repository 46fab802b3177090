// Console control events (Ctrl-C, Ctrl-Break, closing the console) end
// gorf-dm with status 0xC000013A through the normal exit path, whose exit
// handlers stop the driver and with it free guest RAM.
//
// Until the machine is built the event's own thread ends the process at
// once, even while start-up blocks (waiting for a channel's client, say).
// From then on the main thread may be inside guest RAM at any moment
// (building the guest, serving a request), so the event only marks the exit
// and the main thread takes it at the start of its next event-loop pass.
#pragma once

#include "platform/user/win32.h"

// The handler registered with SetConsoleCtrlHandler; the event type is
// not looked at.
BOOL gorf_ctrl_handler(DWORD ctrl_type);

// From now on the main loop ends the process on a console event.
void console_exit_by_main_loop(void);

// Main thread, between two passes of the event loop: ends the process if a
// console event came.
void console_exit_take(void);
