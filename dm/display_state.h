// The one display record: the graphics adapter renders into it, the front
// end (window, VNC server or none) shows it, and the main-loop services it
// carries let the VNC server schedule work. Main thread only.
#pragma once

#include <stdint.h>

struct GORFTimer;
typedef void GORFTimerCB(void *opaque);
typedef int IOCanRWHandler(void *opaque);
typedef void IOHandler(void *opaque);
typedef void vga_hw_update_ptr(void *opaque);
typedef void vga_hw_invalidate_ptr(void *opaque);

struct DisplayState {
    uint8_t *data;
    int linesize;
    int depth;  // bits per pixel, 0 = no surface
    int bgr;
    int width;
    int height;
    int graphic_mode;
    void *opaque;
    void *palette;
    GORFTimer *gui_timer;
    int64_t gui_timer_interval;  // ms; 0 means 30
    int idle;
    int shared_buf;

    void (*dpy_update)(DisplayState *s, int x, int y, int w, int h);
    void (*dpy_resize)(DisplayState *s, int w, int h);
    void (*dpy_refresh)(DisplayState *s);
    void (*dpy_resize_shared)(DisplayState *s, int w, int h, int depth, int linesize,
                              void *pixels);
    void (*dpy_setdata)(DisplayState *s, void *pixels);
    void (*dpy_copy)(DisplayState *s, int src_x, int src_y, int dst_x, int dst_y, int w, int h);
    void (*dpy_fill)(DisplayState *s, int x, int y, int w, int h, uint32_t c);
    void (*dpy_set_server_text)(DisplayState *s, char *text);
    void (*dpy_bell)(DisplayState *s);
    void (*dpy_update_sdl)(DisplayState *s, int x, int y, int w, int h);
    void (*dpy_resize_sdl)(DisplayState *s, int w, int h);
    void (*dpy_refresh_sdl)(DisplayState *s);

    void *hw_opaque;
    vga_hw_update_ptr *hw_update;
    vga_hw_invalidate_ptr *hw_invalidate;
    void (*hw_refresh)(DisplayState *s);

    void *mouse_opaque;
    int (*mouse_is_absolute)(void);
    void (*mouse_event)(int dx, int dy, int dz, int buttons_state);
    void (*kbd_put_keycode)(int keycode);
    void (*kbd_put_keysym)(int keysym);

    GORFTimer *(*init_timer)(GORFTimerCB *callback, void *opaque);
    int64_t (*get_clock)(void);
    int (*set_timer)(GORFTimer *timer, int64_t expire_time);
    int (*set_fd_handler)(int fd, IOCanRWHandler *fd_read_poll, IOHandler *fd_read,
                          IOHandler *fd_write, void *opaque);
};

extern DisplayState display_state;

// Clears the record and fills in the main-loop services it carries.
void display_state_init(DisplayState *ds);
// Arms the refresh timer; only the window has a refresh of its own.
void display_start_refresh(DisplayState *ds);
// The display-less front end.
void dumb_display_init(DisplayState *ds);
// The refresh timer's callback: the window's refresh, then re-arm.
void gui_update(void *opaque);
// Clipboard text from the guest; the front end takes it or it is freed.
void set_clipboard(char *text);
