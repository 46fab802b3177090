// Host keys: the hot keys held with Ctrl-Alt (grab, full screen, console
// selection), keys for a text console as key symbols, and keys for the
// guest as PC scancodes, from the host's key number or through a layout.
#include "dm/display_state.h"
#include "dm/input.h"
#include "dm/ui/console.h"
#include "dm/ui/sdl.h"
#include "dm/ui/sdl_state.h"

// The grab as it was on entering full screen, so that leaving restores it.
int gui_saved_grab;
int gui_fullscreen;
int gui_fullscreen_initial_grab;
// Set while the hot key's modifiers are held, as seen at the last key press.
int gui_key_modifier_pressed;
// Set once a hot key has fired; keys are then kept from the guest until the modifiers are
// released.
int gui_keysym;
int gui_grab_code = KMOD_LCTRL | KMOD_LALT;
// Indexed by scancode, with bit 7 set for extended keys; nonzero while the guest believes that
// modifier is held.
uint8_t modifiers_state[256];

namespace {

// Key numbers of the X server are the Linux input codes plus 8. Codes 1 to
// 88 are the PC scancodes themselves; the keys the PC added later carry the
// 0xE0 prefix, kept in bit 7.
struct extended_key {
    uint8_t input_code;
    uint8_t scancode;
};
// Right Ctrl, for example, is X key 105: 105 - 8 = 97 finds 0x9d, which is sent as 0xe0 0x1d.
constexpr extended_key extended_keys[] = {
    {89, 0x73},  {92, 0x79},  {93, 0x70},  {94, 0x7b},  {96, 0x9c},  {97, 0x9d},
    {98, 0xb5},  {99, 0xb7},  {100, 0xb8}, {102, 0xc7}, {103, 0xc8}, {104, 0xc9},
    {105, 0xcb}, {106, 0xcd}, {107, 0xcf}, {108, 0xd0}, {109, 0xd1}, {110, 0xd2},
    {111, 0xd3}, {117, 0x59}, {119, 0xc6}, {124, 0x7d}, {125, 0xdb}, {126, 0xdc},
    {127, 0xdd},
};

bool is_modifier(int keycode)
{
    switch (keycode) {
    case 0x1d: case 0x2a: case 0x36: case 0x38: case 0x9d: case 0xb8:
        return true;
    default:
        return false;
    }
}

// Two host keys are told apart by key number and get another symbol before the lookup: symbol 92
// from key 0x85 becomes 165, while 92 from elsewhere stays as it is.
int layout_keycode(const SDL_keysym *k)
{
    int keysym = k->sym;
    if (keysym == 0 && k->scancode == 0x71)
        keysym = SDLK_MODE;
    else if (keysym == 92 && k->scancode == 0x85)
        keysym = 165;
    return kbd_layout_keycode(kbd_layout, keysym);
}

// Pause has its own sequence after 0xe1: 1d 45 when pressed, 9d c5 when released.
void send_pause(bool release)
{
    int up = release ? 0x80 : 0;
    kbd_put_keycode(0xe1);
    kbd_put_keycode(0x1d | up);
    kbd_put_keycode(0x45 | up);
}

void sdl_process_key(const SDL_KeyboardEvent *ev)
{
    bool release = ev->type == SDL_KEYUP;
    if (ev->keysym.sym == SDLK_PAUSE) {
        send_pause(release);
        return;
    }
    int keycode = kbd_layout ? layout_keycode(&ev->keysym) : sdl_keyevent_to_keycode(&ev->keysym);
    // A key without a scancode cannot be passed on; the modifiers held in the guest are released
    // instead.
    if (!keycode) {
        reset_keys();
        return;
    }
    if (is_modifier(keycode))
        modifiers_state[keycode] = !release;
    // The guest's lock keys toggle on each press; the host's report their
    // state, so each host change is one full press.
    if (keycode == 0x3a || keycode == 0x45) {
        kbd_put_keycode(keycode);
        kbd_put_keycode(keycode | 0x80);
        return;
    }
    // Bit 7 of an extended code becomes the prefix. Up, 0xc8, is sent as e0 48 when pressed and e0
    // c8 when released.
    if (keycode & 0x80)
        kbd_put_keycode(0xe0);
    kbd_put_keycode(release ? keycode | 0x80 : keycode & 0x7f);
}

int console_keysym(const SDL_keysym *k)
{
    struct key_pair {
        SDLKey sym;
        int plain, with_ctrl;
    };
    static const key_pair keys[] = {
        {SDLK_UP, 0xe141, 0xe441},       {SDLK_DOWN, 0xe142, 0xe442},
        {SDLK_RIGHT, 0xe143, 0xe443},    {SDLK_LEFT, 0xe144, 0xe444},
        {SDLK_HOME, 0xe101, 0xe401},     {SDLK_END, 0xe104, 0xe404},
        {SDLK_PAGEUP, 0xe105, 0xe405},   {SDLK_PAGEDOWN, 0xe106, 0xe406},
        {SDLK_BACKSPACE, 0x7f, 0},       {SDLK_DELETE, 0xe103, 0},
    };
    bool ctrl = k->mod & (KMOD_LCTRL | KMOD_RCTRL);
    // A zero entry means the table has no symbol for that combination, so Ctrl-Backspace falls
    // through to SDL's character. A result of 0 means nothing to send.
    for (const key_pair &p : keys)
        if (p.sym == k->sym && (ctrl ? p.with_ctrl : p.plain))
            return ctrl ? p.with_ctrl : p.plain;
    return k->unicode;
}

void redraw_adapter(DisplayState *ds)
{
    if (ds->hw_invalidate)
        ds->hw_invalidate(ds->hw_opaque);
    if (ds->hw_update)
        ds->hw_update(ds->hw_opaque);
}

// Scaling ends with the switch, so the surface that held the scaled picture is freed and its
// pointer cleared. Full screen takes the grab; leaving ends it only if there was none before.
void toggle_full_screen(DisplayState *ds)
{
    gui_fullscreen = !gui_fullscreen;
    scaling_active = 0;
    sdl_resize(ds, ds->width, ds->height);
    if (guest_screen) {
        SDL_FreeSurface(guest_screen);
        guest_screen = nullptr;
    }
    if (gui_fullscreen) {
        gui_saved_grab = gui_grab;
        sdl_grab_start();
    } else if (!gui_saved_grab) {
        sdl_grab_end();
    }
    redraw_adapter(ds);
}

void select_console(int index)
{
    // The releases of Ctrl and Alt may be withheld after a hot key, so the guest must see both let
    // go now or it would keep them held.
    reset_keys();
    console_select(unsigned(index));
    if (!is_graphic_console())
        sdl_grab_end();
}

// A hot key: true when the key was one.
bool hot_key(DisplayState *ds, int keycode)
{
    if (keycode == 0x21) {
        toggle_full_screen(ds);
        return true;
    }
    // Digits 1 to 9 select consoles 0 to 8: the 2 key has code 0x03 and gives index 1.
    if (keycode >= 0x02 && keycode <= 0x0a) {
        select_console(keycode - 0x02);
        return true;
    }
    return false;
}

}  // namespace

int sdl_hotkey_mask(void)
{
    return alt_grab ? gui_grab_code | KMOD_LSHIFT : gui_grab_code;
}

// Returns 0 for a key with no PC scancode, including key numbers below 9, which match neither the
// direct range nor the table.
int sdl_keyevent_to_keycode(const SDL_keysym *keysym)
{
    int code = keysym->scancode - 8;
    if (code >= 1 && code <= 88)
        return code;
    for (const extended_key &k : extended_keys)
        if (k.input_code == code)
            return k.scancode;
    return 0;
}

// Releases go out in ascending scancode order, left Ctrl (0x9d) before left Alt (0xb8). The
// entries are cleared, so a second call sends nothing.
void reset_keys(void)
{
    for (int i = 0; i < 256; i++) {
        if (!modifiers_state[i])
            continue;
        if (i & 0x80)
            kbd_put_keycode(0xe0);
        kbd_put_keycode(i | 0x80);
        modifiers_state[i] = 0;
    }
}

void sdl_keydown(DisplayState *ds, const SDL_KeyboardEvent *ev)
{
    int mask = sdl_hotkey_mask();
    gui_key_modifier_pressed = (ev->keysym.mod & mask) == mask;
    // Hot keys go by the host's key position even when a layout is loaded. Other keys pressed with
    // the modifiers, such as Delete, still reach the guest.
    if (gui_key_modifier_pressed && hot_key(ds, sdl_keyevent_to_keycode(&ev->keysym)))
        gui_keysym = 1;
    else if (!gui_key_modifier_pressed && !is_graphic_console()) {
        int keysym = console_keysym(&ev->keysym);
        if (keysym)
            kbd_put_keysym(keysym);
    }
    // Asked again because the hot key above may have changed the console; gui_keysym keeps the hot
    // key itself from the guest.
    if (is_graphic_console() && !gui_keysym)
        sdl_process_key(ev);
}

void sdl_keyup(DisplayState *, const SDL_KeyboardEvent *ev)
{
    // The hold ends at the release that leaves none of the mask's bits. With Ctrl-Alt, letting go
    // of Alt first still leaves Ctrl, so Alt's release goes to the guest as usual; Ctrl's then
    // ends the hold.
    if (gui_key_modifier_pressed && !(ev->keysym.mod & sdl_hotkey_mask())) {
        gui_key_modifier_pressed = 0;
        if (!gui_keysym) {
            if (gui_grab || grab_disabled)
                sdl_grab_end();
            else if (SDL_GetAppState() & SDL_APPACTIVE)
                sdl_grab_start();
            // The early return skips sdl_process_key, so reset_keys is what sends the last
            // modifier's release.
            reset_keys();
            return;
        }
        gui_keysym = 0;
    }
    if (is_graphic_console() && !gui_keysym)
        sdl_process_key(ev);
}
