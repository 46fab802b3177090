// Viewer input for the guest: key symbols through the keyboard layout into
// PC scancodes (or key symbols for a text console), pointer events in the
// guest's pointer mode, and raw scancodes. Each event also speeds up the
// update timer, since the screen is about to change.
#include "dm/display_state.h"
#include "dm/ui/vnc_state.h"

namespace {

// Turns a viewer's events into calls on the DisplayState callbacks; the keyboard and mouse
// callbacks may be unset, and then nothing is delivered. Key events go through keysym2scancode and
// modifiers_state, then out as scancode bytes or console symbols depending on graphic_mode.
// modifiers_state belongs to VncState, so viewers share one set of held keys, and raw scancode
// events bypass it. Pointer events are read in the mode stored in the client, which is brought in
// line with the guest's only after the event is delivered.
constexpr int input_interval = 30;
constexpr int32_t encoding_pointer_type_change = -257;
constexpr int numlock_keysym = 0xFF7F;

// Rearms the timer for 30 clock units from now; without a timer only the interval is stored.
void speed_up(VncState *vs)
{
    DisplayState *ds = vs->ds;
    vs->timer_interval = input_interval;
    if (vs->timer)
        ds->set_timer(vs->timer, ds->get_clock() + input_interval);
}

void put_keycode(VncState *vs, int keycode)
{
    if (vs->ds->kbd_put_keycode)
        vs->ds->kbd_put_keycode(keycode);
}

void put_keysym(VncState *vs, int keysym)
{
    if (vs->ds->kbd_put_keysym)
        vs->ds->kbd_put_keysym(keysym);
}

// Bit 7 of a keycode marks a key that needs the 0xe0 prefix, while bit 7 of the byte sent marks a
// release. So 0xc8 goes out as e0 48 when pressed and e0 c8 when released, and 0x1d as 1d and 9d.
void put_scancode(VncState *vs, int down, int keycode)
{
    if (keycode & 0x80)
        put_keycode(vs, 0xe0);
    put_keycode(vs, down ? keycode & 0x7f : keycode | 0x80);
}

// A press and release in one go, without the 0xe0 prefix, so it suits only keys whose code has bit
// 7 clear.
void press_key(VncState *vs, int keysym)
{
    int keycode = vnc_keymap::keysym2scancode(vs->kbd_layout, keysym);
    put_keycode(vs, keycode & 0x7f);
    put_keycode(vs, keycode | 0x80);
}

bool is_modifier(int keycode)
{
    switch (keycode) {
    case 0x2a: case 0x36: case 0x1d: case 0x9d: case 0x38: case 0xb8:
        return true;
    default:
        return false;
    }
}

// Ctrl-Alt-1 to 9 from a viewer: the guest gets every held modifier
// released and not the key itself.
void release_modifiers(VncState *vs)
{
    for (int keycode = 0; keycode < 256; ++keycode) {
        if (!is_modifier(keycode) || !vs->modifiers_state[keycode])
            continue;
        put_scancode(vs, 0, keycode);
        // Cleared along with the release, so a second digit press finds no Ctrl or Alt held and is
        // handled as a plain key.
        vs->modifiers_state[keycode] = 0;
    }
}

// The guest's Num Lock follows what the keypad key needs.
void sync_numlock(VncState *vs, int keycode, int keysym)
{
    const vnc_keymap::kbd_layout_t *k = vs->kbd_layout;
    for (const key_range *r = k->keypad_range; r; r = r->next) {
        // The keypad range is matched by keycode but the Num Lock range by key symbol: the same
        // key gives a different symbol depending on the viewer's own Num Lock. The first matching
        // range decides.
        if (keycode < r->start || keycode > r->end)
            continue;
        int want = keycode_is_in_range(k->numlock_range, keysym) ? 1 : 0;
        if (vs->modifiers_state[0x45] != want) {
            vs->modifiers_state[0x45] = uint8_t(want);
            press_key(vs, numlock_keysym);
        }
        return;
    }
}

// Keys for a text console, as key symbols; cursor and editing keys carry
// the console's own codes.
void text_console_key(VncState *vs, int keycode, int keysym)
{
    bool ctrl = vs->modifiers_state[0x1d] || vs->modifiers_state[0x9d];
    switch (keycode) {
    // Ctrl moves a code up by 0x300, so 0xe141 becomes 0xe441.
    case 0xc8: put_keysym(vs, 0xe141 + (ctrl ? 0x300 : 0)); return;
    case 0xd0: put_keysym(vs, 0xe142 + (ctrl ? 0x300 : 0)); return;
    case 0xcd: put_keysym(vs, 0xe143 + (ctrl ? 0x300 : 0)); return;
    case 0xcb: put_keysym(vs, 0xe144 + (ctrl ? 0x300 : 0)); return;
    case 0xc7: put_keysym(vs, 0xe101 + (ctrl ? 0x300 : 0)); return;
    case 0xcf: put_keysym(vs, 0xe104 + (ctrl ? 0x300 : 0)); return;
    case 0xc9: put_keysym(vs, 0xe105 + (ctrl ? 0x300 : 0)); return;
    case 0xd1: put_keysym(vs, 0xe106 + (ctrl ? 0x300 : 0)); return;
    case 0xd3: put_keysym(vs, 0xe103 + (ctrl ? 0x300 : 0)); return;
    default:
        break;
    }
    if (is_modifier(keycode))
        return;
    // Ctrl with a letter becomes its control character: 'c' is 0x63, and 0x63 & 0x1f is 3.
    put_keysym(vs, ctrl ? keysym & 0x1f : keysym);
}

int guest_pointer_is_absolute(VncState *vs)
{
    return vs->ds->mouse_is_absolute ? vs->ds->mouse_is_absolute() : 0;
}

void mouse_event(VncState *vs, int dx, int dy, int dz, int buttons)
{
    if (vs->ds->mouse_event)
        vs->ds->mouse_event(dx, dy, dz, buttons);
}

}  // namespace

void vnc_key_event(VncClientState *client, int down, uint32_t keysym)
{
    VncState *vs = client->vs;
    DisplayState *ds = vs->ds;
    speed_up(vs);
    int sym = int(keysym % 0x10000);
    // A graphic guest receives Shift as a scancode of its own, so 'A' is looked up as 'a'. A text
    // console is sent the symbol itself and needs its case kept.
    if (ds->graphic_mode && sym >= 'A' && sym <= 'Z')
        sym += 'a' - 'A';
    int keycode = vnc_keymap::keysym2scancode(vs->kbd_layout, sym);
    if (is_modifier(keycode))
        vs->modifiers_state[keycode] = uint8_t(down ? 1 : 0);
    // Num Lock is a toggle, so its entry flips on the press and ignores the release, unlike the
    // held keys above.
    if (keycode == 0x45 && down)
        vs->modifiers_state[0x45] ^= 1;
    if (down && keycode >= 2 && keycode <= 10 && vs->modifiers_state[0x1d] &&
        vs->modifiers_state[0x38]) {
        release_modifiers(vs);
        return;
    }
    sync_numlock(vs, keycode, sym);
    if (ds->graphic_mode) {
        put_scancode(vs, down, keycode);
        return;
    }
    if (down)
        text_console_key(vs, keycode, sym);
}

void vnc_pointer_event(VncClientState *client, int button_mask, int x, int y)
{
    VncState *vs = client->vs;
    DisplayState *ds = vs->ds;
    speed_up(vs);
    int dz = button_mask & 0x10 ? 1 : button_mask & 0x08 ? -1 : 0;
    // The viewer's bits 1 and 2 trade places for the guest: a mask of 5 (bits 0 and 2) becomes 3.
    int buttons = (button_mask & 1 ? 1 : 0) | (button_mask & 4 ? 2 : 0) | (button_mask & 2 ? 4 : 0);
    if (client->absolute) {
        // Positions are scaled to 0..0x7FFF: x 320 on a 640 wide surface gives 16383. An empty
        // surface would divide by zero, so nothing is sent.
        if (ds->width > 0 && ds->height > 0)
            mouse_event(vs, x * 0x7FFF / ds->width, y * 0x7FFF / ds->height, dz, buttons);
    } else if (client->has_pointer_type_change) {
        // Such a viewer sends movement offset by 0x7FFF, so x 0x7FFF means no movement and 0x8004
        // means 5 to the right.
        mouse_event(vs, x - 0x7FFF, y - 0x7FFF, dz, buttons);
    } else {
        // -1 means there is no earlier position; the first event only sets the starting point,
        // which avoids a jump.
        if (client->last_x != -1)
            mouse_event(vs, x - client->last_x, y - client->last_y, dz, buttons);
        client->last_x = x;
        client->last_y = y;
    }
    check_pointer_type_change(client, guest_pointer_is_absolute(vs));
}

void vnc_scancode_event(VncClientState *client, int down, uint32_t scancode)
{
    VncState *vs = client->vs;
    speed_up(vs);
    // 0xc5 is 0x45 with bit 7 set, and it goes out without the prefix: 45 when pressed, c5 when
    // released.
    if ((scancode & 0x80) && scancode != 0xc5)
        put_keycode(vs, 0xe0);
    put_keycode(vs, down ? int(scancode & 0x7f) : int(scancode | 0x80));
}

void check_pointer_type_change(VncClientState *client, int absolute)
{
    DisplayState *ds = client->vs->ds;
    // Only viewers that announced the extension are told, and only on a change. The x field of the
    // single rectangle carries the new mode, and no pixel data follows.
    if (client->has_pointer_type_change && absolute != client->absolute) {
        vnc_write_u8(client, 0);
        vnc_write_u8(client, 0);
        vnc_write_u16(client, 1);
        vnc_framebuffer_update(client, absolute, 0, ds->width, ds->height,
                               encoding_pointer_type_change);
        vnc_flush(client);
    }
    client->absolute = absolute;
}
