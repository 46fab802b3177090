// The VNC server's records, shared by its parts: connections and client
// messages, authentication, change tracking and updates, hextile tiles and
// pixel conversion.
#pragma once

#include "dm/ui/keymap.h"

#include <stddef.h>
#include <stdint.h>

struct DisplayState;
struct GORFTimer;

struct Buffer {
    size_t capacity;
    size_t offset;  // bytes held
    uint8_t *buffer;
};

void buffer_reserve(Buffer *b, size_t len);
int buffer_empty(const Buffer *b);
void buffer_reset(Buffer *b);
void buffer_append(Buffer *b, const void *data, size_t len);

struct vnc_pending_messages {
    uint8_t vpm_resize;
    uint8_t vpm_bell;
    uint8_t vpm_null_update;
    uint8_t vpm_server_cut_text;
    uint8_t vpm_cursor_update;
};
static_assert(sizeof(vnc_pending_messages) == 5);

void vnc_reset_pending_messages(vnc_pending_messages *vpm);

constexpr int VNC_MAX_CLIENTS = 8;

struct VncClientState;
struct VncState;

typedef int VncReadEvent(VncClientState *vs, uint8_t *data, size_t len);
typedef void VncWritePixels(VncClientState *vs, const void *pixels, int size);
typedef void VncSendHextileTile(VncClientState *vs, uint8_t *data, int stride, int w, int h,
                                void *last_bg, void *last_fg, int *has_bg, int *has_fg);

struct VncState {
    char *title;
    GORFTimer *timer;
    int timer_interval;
    int64_t last_update_time;
    int lsock;
    DisplayState *ds;
    VncClientState *vcs[VNC_MAX_CLIENTS];
    uint64_t *dirty_row;
    int dirty_pixel_shift;
    int has_update;
    uint8_t *old_data;
    int depth;  // bytes per pixel
    int red_shift1, red_max1, green_shift1, green_max1, blue_shift1, blue_max1;
    int visible_x, visible_y, visible_w, visible_h;
    int display;
    char *kbd_layout_name;
    vnc_keymap::kbd_layout_t *kbd_layout;
    uint8_t modifiers_state[256];
    char *server_cut_text;
    // Failed authentications since the last success; each one holds back
    // every viewer's next answer a little longer.
    int auth_failures;
    int64_t auth_blocked_until;
};

struct VncClientState {
    VncState *vs;
    int csock;
    Buffer output;
    Buffer input;
    int is_vncviewer;
    int is_kestrane;
    int has_resize;
    int has_hextile;
    int has_pointer_type_change;
    int has_cursor_encoding;
    int absolute;
    int last_x, last_y;
    int width, height;
    uint64_t *update_row;
    int update_requested;
    int ux, uy;
    VncWritePixels *write_pixels;
    VncSendHextileTile *send_hextile_tile;
    int pix_bpp;
    int pix_big_endian;
    int red_shift, red_max, green_shift, green_max, blue_shift, blue_max;
    VncReadEvent *read_handler;
    size_t read_handler_expect;
    vnc_pending_messages vpm;
    // This viewer's own challenge, and its answer while it waits out a
    // failed authentication (held, or answered late when `auth_state` is 2).
    uint8_t challenge[16];
    uint8_t response[16];
    int auth_state;  // 0 none, 1 answer held back, 2 refusal held back
    int64_t auth_due;
    GORFTimer *auth_timer;
    // Cut text beyond the bound is read and dropped, not buffered.
    uint32_t cut_text_skip;
};

extern VncState *vnc_state;

// Connections (vnc.cpp).
void vnc_write(VncClientState *vs, const void *data, size_t len);
void vnc_write_u8(VncClientState *vs, uint8_t value);
void vnc_write_u16(VncClientState *vs, uint16_t value);
void vnc_write_u32(VncClientState *vs, uint32_t value);
void vnc_write_s32(VncClientState *vs, int32_t value);
void vnc_flush(VncClientState *vs);
void vnc_client_write(void *opaque);
void vnc_read_when(VncClientState *vs, VncReadEvent *handler, size_t expect);
// Runs the read handler over what the input buffer holds.
void vnc_process_input(VncClientState *vs);
void vnc_client_error(VncClientState *vs);
void vnc_framebuffer_update(VncClientState *vs, int x, int y, int w, int h, int32_t encoding);
uint8_t read_u8(const uint8_t *data, size_t offset);
uint16_t read_u16(const uint8_t *data, size_t offset);
uint32_t read_u32(const uint8_t *data, size_t offset);
int vnc_is_served(const VncClientState *vs);
// The ServerInit message, then client messages.
int protocol_client_init(VncClientState *vs, uint8_t *data, size_t len);

// Client messages that drive the guest's input (vnc_input.cpp).
void vnc_key_event(VncClientState *vs, int down, uint32_t keysym);
void vnc_pointer_event(VncClientState *vs, int button_mask, int x, int y);
void vnc_scancode_event(VncClientState *vs, int down, uint32_t scancode);
void check_pointer_type_change(VncClientState *vs, int absolute);

// Authentication (vnc_auth.cpp).
// Sends the security type and, with a password, this viewer's challenge;
// 0, or -1 when the viewer was dropped.
int vnc_start_auth(VncClientState *vs);
void vnc_auth_disconnected(VncClientState *vs);

// Pixel formats (vnc_pixels.cpp).
void vnc_write_pixels_copy(VncClientState *vs, const void *pixels, int size);
void vnc_write_pixels_generic(VncClientState *vs, const void *pixels, int size);
// One server pixel in the client's format, pix_bpp bytes at buf.
void vnc_convert_pixel(VncClientState *vs, uint8_t *buf, uint32_t v);
// Whether the format is the server's own at its depth.
int vnc_format_is_native(const VncState *s, int bpp, int big_endian, int red_max,
                         int green_max, int blue_max, int red_shift, int green_shift,
                         int blue_shift);
// The copy writer and native encoder, or the converting writer and generic
// encoder, for the server's depth.
void vnc_set_writer(VncClientState *vs, int native);
void vnc_set_server_format(VncState *s, int depth);

// Hextile tiles (vnc_hextile.cpp).
void send_hextile_tile_8(VncClientState *, uint8_t *, int, int, int, void *, void *, int *, int *);
void send_hextile_tile_16(VncClientState *, uint8_t *, int, int, int, void *, void *, int *, int *);
void send_hextile_tile_32(VncClientState *, uint8_t *, int, int, int, void *, void *, int *, int *);
void send_hextile_tile_generic_8(VncClientState *, uint8_t *, int, int, int, void *, void *, int *,
                                 int *);
void send_hextile_tile_generic_16(VncClientState *, uint8_t *, int, int, int, void *, void *,
                                  int *, int *);
void send_hextile_tile_generic_32(VncClientState *, uint8_t *, int, int, int, void *, void *,
                                  int *, int *);
void hextile_enc_cord(uint8_t *out, int x, int y, int w, int h);

// Change tracking and server messages (vnc_updates.cpp).
void vnc_dpy_update(DisplayState *ds, int x, int y, int w, int h);
void vnc_dpy_resize(DisplayState *ds, int w, int h);
void vnc_dpy_resize_shared(DisplayState *ds, int w, int h, int depth, int linesize,
                           void *pixels);
void vnc_dpy_setdata(DisplayState *ds, void *pixels);
void vnc_dpy_refresh(DisplayState *ds);
void vnc_update_client(void *opaque);
void vnc_send_bell(DisplayState *ds);
void vnc_set_server_text(DisplayState *ds, char *text);
size_t vnc_process_messages(VncClientState *vs);
void set_bits_in_row(VncState *vs, uint64_t *masks, int x, int y, int w, int h);
void framebuffer_set_updated_all(VncState *vs, int x, int y, int w, int h);
// Columns of 2^shift pixels across the surface.
int vnc_columns(const VncState *vs);
int vnc_dirty_pixel_shift(int width);
// The update interval after a tick, and whether the tick sends a keep-alive.
int vnc_next_interval(int interval, int busy, int64_t since_last, int *keep_alive);

// The DES block cipher with the key-bit order of VNC authentication
// (vnc_des.cpp).
void deskey(const uint8_t *key, int mode);
void usekey(const uint32_t *schedule);
void cpkey(uint32_t *out);
void des(const uint8_t *in, uint8_t *out);
