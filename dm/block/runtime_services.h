// What the block layer uses of the device-model runtime: the event loop's wait
// objects and bottom halves, and the monitor's output.
#pragma once

#include "platform/user/win32.h"

typedef void WaitObjectFunc(void *opaque);
int gorf_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);
void gorf_del_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);

struct GORFBH;
typedef void GORFBHFunc(void *opaque);
GORFBH *gorf_bh_new(GORFBHFunc *cb, void *opaque);
void gorf_bh_schedule(GORFBH *bh);
void gorf_bh_cancel(GORFBH *bh);
int gorf_bh_poll(void);

void term_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void term_print_filename(const char *filename);
