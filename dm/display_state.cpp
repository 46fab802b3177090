/*
 * Fills in the display record's callbacks and drives its periodic refresh. display_state_init
 * clears the whole record, so it has to run before a front end installs its callbacks.
 * display_start_refresh then arms a timer for gui_update, which re-arms it on each run; without
 * dpy_refresh_sdl no timer is made and gui_timer keeps its value.
 */
#include "dm/display_state.h"

#include "dm/cutils.h"
#include "dm/event_loop.h"
#include "dm/timers.h"

#include <string.h>

DisplayState display_state;

namespace {

void dumb_update(DisplayState *, int, int, int, int) {}

void dumb_resize(DisplayState *, int, int) {}

void dumb_refresh(DisplayState *ds)
{
    if (ds->hw_update)
        ds->hw_update(ds->hw_opaque);
}

GORFTimer *display_init_timer(GORFTimerCB *callback, void *opaque)
{
    return gorf_new_timer(rt_clock, callback, opaque);
}

int64_t display_get_clock(void)
{
    return gorf_get_clock(rt_clock);
}

}  // namespace

void display_state_init(DisplayState *ds)
{
    memset(ds, 0, sizeof *ds);
    ds->init_timer = display_init_timer;
    ds->get_clock = display_get_clock;
    ds->set_timer = gorf_set_timer;
    ds->set_fd_handler = gorf_set_fd_handler2;
}

void display_start_refresh(DisplayState *ds)
{
    if (!ds->dpy_refresh_sdl)
        return;
    ds->gui_timer = gorf_new_timer(rt_clock, gui_update, ds);
    // Due at the current time, so the first refresh does not wait for an interval.
    gorf_mod_timer(ds->gui_timer, gorf_get_clock(rt_clock));
}

void dumb_display_init(DisplayState *ds)
{
    ds->data = nullptr;
    ds->linesize = 0;
    ds->depth = 0;
    ds->dpy_update = dumb_update;
    ds->dpy_resize = dumb_resize;
    ds->dpy_refresh = dumb_refresh;
    ds->gui_timer_interval = 500;
    ds->idle = 1;
}

void gui_update(void *opaque)
{
    DisplayState *ds = static_cast<DisplayState *>(opaque);
    if (ds->dpy_refresh_sdl)
        ds->dpy_refresh_sdl(ds);
    // Counted from the end of the refresh, so a slow refresh pushes the next one back.
    int64_t interval = ds->gui_timer_interval ? ds->gui_timer_interval : 30;
    gorf_mod_timer(ds->gui_timer, gorf_get_clock(rt_clock) + interval);
}

void set_clipboard(char *text)
{
    if (display_state.dpy_set_server_text)
        display_state.dpy_set_server_text(&display_state, text);
    else
        gorf_free(text);
}
