// Console control events: Ctrl-C, Ctrl-Break and closing the console reach
// a handler on a thread of its own. Here they are SIGINT, SIGTERM and
// SIGHUP, taken by one thread that waits for them; the caller must register
// before it starts other threads, which then leave the signals to it.
#pragma once

#include "platform/user/win32.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrl_type);

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
