// The window's state, shared by its parts (window, grab and pointer, keys,
// events) and read by their tests.
#pragma once

#include "dm/ui/keymap.h"

#include <SDL/SDL.h>

#include <stdint.h>

struct DisplayState;

extern SDL_Surface *real_screen;   // the window
extern SDL_Surface *guest_screen;  // the guest's picture while it is scaled
extern int scaling_active;         // the user resized the window
extern int opengl_enabled;
extern int gui_grab;
extern int gui_saved_grab;
extern int gui_fullscreen;
extern int gui_noframe;
extern int gui_fullscreen_initial_grab;
extern int gui_key_modifier_pressed;
extern int gui_keysym;
extern int gui_grab_code;
extern int last_vm_running;
extern uint8_t modifiers_state[256];
extern int absolute_enabled;
extern int mouse_active;
extern SDL_Cursor *sdl_cursor_hidden;
extern SDL_Cursor *sdl_cursor_normal;
extern sdl_keymap::kbd_layout_t *kbd_layout;

// Window flags: hardware surface, asynchronous blit, hardware acceleration
// and palette, double buffer; resizable when windowed.
constexpr Uint32 sdl_window_flags = 0x60000115;
constexpr Uint32 sdl_fullscreen_flags = 0xE0000105;

void sdl_update(DisplayState *ds, int x, int y, int w, int h);
void sdl_resize(DisplayState *ds, int w, int h);
void sdl_guest_resize(DisplayState *ds);
void sdl_refresh(DisplayState *ds);
void sdl_update_caption(void);
void sdl_cleanup(void);
[[noreturn]] void sdl_window_failed(void);

void sdl_grab_start(void);
void sdl_grab_end(void);
void sdl_hide_cursor(void);
void sdl_show_cursor(void);
void sdl_send_mouse_event(int dx, int dy, int dz, int sdl_buttons);
// The pointer's position in the guest's absolute range 0 .. 0x7FFF.
int sdl_absolute_position(int pos, int extent);

// The modifier bits of the hot key (with left Shift under -alt-grab).
int sdl_hotkey_mask(void);
void reset_keys(void);
int sdl_keyevent_to_keycode(const SDL_keysym *keysym);
void sdl_keydown(DisplayState *ds, const SDL_KeyboardEvent *ev);
void sdl_keyup(DisplayState *ds, const SDL_KeyboardEvent *ev);
