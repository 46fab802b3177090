// The window itself: opening it at the guest's size (or the user's, with
// the guest picture scaled into it), presenting updates, and the caption.
#include "dm/ui/sdl.h"

#include "dm/display_state.h"
#include "dm/run_state.h"
#include "dm/ui/console.h"
#include "dm/ui/sdl_state.h"
#include "dm/ui/sdl_zoom.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

SDL_Surface *real_screen;
SDL_Surface *guest_screen;
int scaling_active;
int opengl_enabled;
int gui_noframe;
int last_vm_running;
sdl_keymap::kbd_layout_t *kbd_layout;

namespace {

SDL_Surface *open_window(int w, int h, Uint32 flags)
{
    if (gui_noframe)
        flags |= SDL_NOFRAME;
    SDL_Surface *screen = SDL_SetVideoMode(w, h, 0, flags);
    // Some full-screen modes offer no pixels in video memory.
    if (screen && !screen->pixels && (flags & SDL_FULLSCREEN) && (flags & SDL_HWSURFACE))
        screen = SDL_SetVideoMode(w, h, 0, flags & ~SDL_HWSURFACE);
    if (!screen || !screen->pixels)
        sdl_window_failed();
    return screen;
}

void take_surface(DisplayState *ds, SDL_Surface *s)
{
    ds->data = static_cast<uint8_t *>(s->pixels);
    ds->linesize = s->pitch;
}

void open_at_geometry()
{
    // The user asked for this size: the guest's picture is scaled into it
    // rather than the window following the guest's modes.
    real_screen = open_window(display_width, display_height, sdl_window_flags);
    scaling_active = 1;
}

}  // namespace

void sdl_window_failed(void)
{
    fprintf(stderr, "Could not open SDL display: %s\n", SDL_GetError());
    exit(1);
}

void sdl_update(DisplayState *, int x, int y, int w, int h)
{
    if (scaling_active) {
        SDL_Rect rec = {Sint16(x), Sint16(y), Uint16(w), Uint16(h)};
        if (sdl_zoom_blit(guest_screen, real_screen, 1, &rec) < 0) {
            fprintf(stderr, "Zoom blit failed: %s\n", SDL_GetError());
            exit(1);
        }
    }
    SDL_Flip(real_screen);
}

void sdl_resize(DisplayState *ds, int w, int h)
{
    if (!scaling_active)
        real_screen = open_window(w, h, gui_fullscreen ? sdl_fullscreen_flags : sdl_window_flags);
    ds->width = w;
    ds->height = h;
    ds->depth = real_screen->format->BitsPerPixel;
    ds->bgr = real_screen->format->Bshift > real_screen->format->Rshift;
    take_surface(ds, real_screen);
    if (scaling_active)
        sdl_guest_resize(ds);
}

void sdl_guest_resize(DisplayState *ds)
{
    const SDL_PixelFormat *f = real_screen->format;
    SDL_Surface *old = guest_screen ? guest_screen : real_screen;
    guest_screen = SDL_CreateRGBSurface(SDL_SWSURFACE, ds->width, ds->height, f->BitsPerPixel,
                                        f->Rmask, f->Gmask, f->Bmask, f->Amask);
    if (!guest_screen)
        sdl_window_failed();
    take_surface(ds, guest_screen);
    if (old->w == guest_screen->w && old->h == guest_screen->h) {
        SDL_UpperBlit(old, nullptr, guest_screen, nullptr);
    } else {
        SDL_Rect all = {0, 0, Uint16(old->w), Uint16(old->h)};
        (void)sdl_zoom_blit(old, guest_screen, 1, &all);
    }
    if (old != real_screen)
        SDL_FreeSurface(old);
}

void sdl_update_caption(void)
{
    char buf[1024];
    snprintf(buf, sizeof buf, "%s%s%s", domain_name, vm_running ? "" : " [Stopped]",
             !gui_grab        ? ""
             : alt_grab ? " - Press Ctrl-Alt-Shift to exit grab"
                        : " - Press Ctrl-Alt to exit grab");
    SDL_WM_SetCaption(buf, domain_name);
}

void sdl_cleanup(void)
{
    SDL_Quit();
}

void sdl_display_init(DisplayState *ds, int full_screen, int no_frame, int opengl)
{
    opengl_enabled = opengl;
    if (keyboard_layout) {
        kbd_layout = sdl_keymap::parse_keyboard_layout(keyboard_layout, nullptr);
        if (!kbd_layout)
            exit(1);
    }
    if (no_frame)
        gui_noframe = 1;
    // Without a display SDL would fall back to drawing text art on the
    // terminal, which is the guest's console under -serial stdio: a window
    // means the X display unless the user names another driver.
    setenv("SDL_VIDEODRIVER", "x11", 0);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE)) {
        fprintf(stderr, "Could not initialize SDL - exiting\n");
        exit(1);
    }
    ds->dpy_update = ds->dpy_update_sdl = sdl_update;
    ds->dpy_resize = ds->dpy_resize_sdl = sdl_resize;
    ds->dpy_refresh = ds->dpy_refresh_sdl = sdl_refresh;
    if (display_height)
        open_at_geometry();
    ds->dpy_resize(ds, 640, 400);
    sdl_update_caption();
    SDL_EnableKeyRepeat(250, 50);
    gui_grab = 0;
    static uint8_t data = 0;
    sdl_cursor_hidden = SDL_CreateCursor(&data, &data, 8, 1, 0, 0);
    sdl_cursor_normal = SDL_GetCursor();
    atexit(sdl_cleanup);
    if (full_screen) {
        gui_fullscreen = 1;
        if (!grab_disabled) {
            gui_fullscreen_initial_grab = 1;
            sdl_grab_start();
        }
    }
}
