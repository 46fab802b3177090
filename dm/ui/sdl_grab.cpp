// Grabbing the host's pointer and keyboard for the guest, the host cursor,
// and pointer input: relative motion while grabbed, absolute positions for
// a guest tablet.
#include "dm/input.h"
#include "dm/ui/sdl.h"
#include "dm/ui/sdl_state.h"

int gui_grab;
int absolute_enabled;
int mouse_active = 1;
SDL_Cursor *sdl_cursor_hidden;
SDL_Cursor *sdl_cursor_normal;

void sdl_hide_cursor(void)
{
    if (!cursor_hide)
        return;
    // An absolute device follows the host cursor, which must stay over the
    // window to report there: it is kept, but drawn empty.
    if (kbd_mouse_is_absolute()) {
        SDL_ShowCursor(1);
        SDL_SetCursor(sdl_cursor_hidden);
    } else {
        SDL_ShowCursor(0);
    }
}

void sdl_show_cursor(void)
{
    if (!cursor_hide || kbd_mouse_is_absolute())
        return;
    SDL_ShowCursor(1);
    SDL_SetCursor(sdl_cursor_normal);
}

void sdl_grab_start(void)
{
    if (grab_disabled)
        return;
    sdl_hide_cursor();
    // What the host pointer did before the grab is none of the guest's.
    SDL_GetRelativeMouseState(nullptr, nullptr);
    SDL_WM_GrabInput(SDL_GRAB_ON);
    gui_grab = 1;
    sdl_update_caption();
}

void sdl_grab_end(void)
{
    SDL_WM_GrabInput(SDL_GRAB_OFF);
    gui_grab = 0;
    sdl_show_cursor();
    sdl_update_caption();
}

// A one-pixel window has a single position, the origin.
int sdl_absolute_position(int pos, int extent)
{
    return extent > 1 ? pos * 0x7fff / (extent - 1) : 0;
}

void sdl_send_mouse_event(int dx, int dy, int dz, int sdl_buttons)
{
    int buttons = 0;
    if (sdl_buttons & SDL_BUTTON(SDL_BUTTON_LEFT))
        buttons |= MOUSE_EVENT_LBUTTON;
    if (sdl_buttons & SDL_BUTTON(SDL_BUTTON_RIGHT))
        buttons |= MOUSE_EVENT_RBUTTON;
    if (sdl_buttons & SDL_BUTTON(SDL_BUTTON_MIDDLE))
        buttons |= MOUSE_EVENT_MBUTTON;
    if (kbd_mouse_is_absolute()) {
        if (!absolute_enabled) {
            sdl_hide_cursor();
            if (gui_grab)
                sdl_grab_end();
            absolute_enabled = 1;
        }
        int x, y;
        SDL_GetMouseState(&x, &y);
        dx = sdl_absolute_position(x, real_screen->w);
        dy = sdl_absolute_position(y, real_screen->h);
    } else if (absolute_enabled) {
        sdl_show_cursor();
        absolute_enabled = 0;
    }
    kbd_mouse_event(dx, dy, dz, buttons);
}
