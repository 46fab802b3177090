// The window's refresh: the adapter renders, then every pending host event
// is handled. The refresh timer calls it every 30 ms, or every 500 ms while
// the window is iconified.
#include "dm/display_state.h"
#include "dm/input.h"
#include "dm/run_state.h"
#include "dm/ui/console.h"
#include "dm/ui/sdl.h"
#include "dm/ui/sdl_state.h"

namespace {

// The guest keeps its own resolution; from now on its picture is scaled to the window. Under
// OpenGL setting the flag is all that happens here.
void user_resized(DisplayState *ds, const SDL_ResizeEvent *ev)
{
    scaling_active = 1;
    if (opengl_enabled)
        return;
    sdl_guest_resize(ds);
    real_screen = SDL_SetVideoMode(ev->w, ev->h, 0, sdl_window_flags);
    if (!real_screen)
        sdl_window_failed();
    // The new video mode gives a fresh surface, so the whole guest picture is drawn again.
    sdl_update(ds, 0, 0, ds->width, ds->height);
}

void focus_changed(DisplayState *ds, const SDL_ActiveEvent *ev)
{
    if (gui_grab && (ev->state & SDL_APPINPUTFOCUS) && !ev->gain &&
        !gui_fullscreen_initial_grab)
        sdl_grab_end();
    // On a loss the guest also gets a report with no buttons, so a button held at that moment does
    // not stay down for it.
    if (ev->state == SDL_APPMOUSEFOCUS || ev->state == SDL_APPINPUTFOCUS) {
        mouse_active = ev->gain;
        if (!ev->gain)
            kbd_mouse_event(0x7ffe, 0x7ffe, 0, 0);
    }
    // Interval 0 selects the default period; 500 ms applies while the window is iconified.
    if (ev->state & SDL_APPACTIVE) {
        ds->gui_timer_interval = ev->gain ? 0 : 500;
        ds->idle = !ev->gain;
    }
}

// SDL sums the motion since the last call, so the first of several queued events reports it all
// and the others find 0, 0 and send nothing. For an absolute device the deltas only show that
// something moved; sdl_send_mouse_event reads the position itself.
void pointer_moved()
{
    // absolute_enabled lets motion through after an absolute device has gone, so that
    // sdl_send_mouse_event can restore the cursor and clear the flag.
    if (!gui_grab && !kbd_mouse_is_absolute() && !absolute_enabled)
        return;
    int dx, dy;
    int buttons = SDL_GetRelativeMouseState(&dx, &dy);
    if (dx || dy)
        sdl_send_mouse_event(dx, dy, 0, buttons);
}

void button_changed(const SDL_MouseButtonEvent *ev)
{
    // The click that starts the grab is used up here and does not reach the guest.
    if (!gui_grab && !kbd_mouse_is_absolute()) {
        if (ev->type == SDL_MOUSEBUTTONDOWN && ev->button == SDL_BUTTON_LEFT)
            sdl_grab_start();
        return;
    }
    // SDL reports the buttons as they are now, not as they were at this event. Merging the event's
    // own button keeps a quick click whose release is already queued.
    int buttons = SDL_GetMouseState(nullptr, nullptr);
    bool down = ev->type == SDL_MOUSEBUTTONDOWN;
    if (down)
        buttons |= SDL_BUTTON(ev->button);
    else
        buttons &= ~SDL_BUTTON(ev->button);
    // A wheel step arrives as a press and a release; only the press counts, or each step would be
    // doubled.
    int dz = 0;
    if (down && ev->button == SDL_BUTTON_WHEELUP)
        dz = -1;
    else if (down && ev->button == SDL_BUTTON_WHEELDOWN)
        dz = 1;
    if (mouse_active)
        sdl_send_mouse_event(0, 0, dz, buttons);
}

void handle_event(DisplayState *ds, const SDL_Event *ev)
{
    switch (ev->type) {
    case SDL_VIDEOEXPOSE:
        sdl_update(ds, 0, 0, ds->width, ds->height);
        break;
    case SDL_VIDEORESIZE:
        user_resized(ds, &ev->resize);
        break;
    case SDL_QUIT:
        if (!no_quit) {
            gorf_system_shutdown_request();
            vm_start();
        }
        break;
    case SDL_ACTIVEEVENT:
        focus_changed(ds, &ev->active);
        break;
    case SDL_MOUSEMOTION:
        pointer_moved();
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        button_changed(&ev->button);
        break;
    case SDL_KEYDOWN:
        sdl_keydown(ds, &ev->key);
        break;
    case SDL_KEYUP:
        sdl_keyup(ds, &ev->key);
        break;
    default:
        break;
    }
}

}  // namespace

void sdl_refresh(DisplayState *ds)
{
    if (last_vm_running != vm_running) {
        last_vm_running = vm_running;
        sdl_update_caption();
    }
    if (ds->hw_update)
        ds->hw_update(ds->hw_opaque);
    // Character translation is needed only for a text console, where console_keysym falls back on
    // it. A console switch during the loop below takes effect here at the next refresh.
    SDL_EnableUNICODE(!is_graphic_console());
    SDL_Event ev;
    while (SDL_PollEvent(&ev))
        handle_event(ds, &ev);
}
