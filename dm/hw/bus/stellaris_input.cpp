/*
 * Turns keyboard scancodes into levels on button lines. stellaris_gamepad_init() builds the button
 * table from parallel arrays and registers the key handler with it. The handler gets one byte per
 * call, so a 0xE0 prefix is kept in the shared state until the next byte completes the code.
 */
#include "dm/hw/bus/stellaris_input.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/input.h"

namespace {

void stellaris_gamepad_put_key(void *opaque, int keycode)
{
    gamepad_state *s = static_cast<gamepad_state *>(opaque);
    if (keycode == 0xE0 && !s->extension) {
        s->extension = 0x80;
        return;
    }
    int down = (keycode & 0x80) == 0;
    // The prefix takes the place of the release bit: 0xE0, 0xC8 is a release of key 0x80 | 0x48 =
    // 0xC8.
    int key = s->extension | (keycode & 0x7F);
    for (int i = 0; i < s->num_buttons; i++) {
        gamepad_button &b = s->buttons[i];
        // A held key repeats its press code; comparing with the stored state keeps repeats off the
        // line.
        if (b.keycode == key && b.pressed != down) {
            b.pressed = down;
            gorf_set_irq(b.irq, down);
        }
    }
    s->extension = 0;
}

}  // namespace

void stellaris_gamepad_init(int n, gorf_irq *irq, const int *keycode)
{
    gamepad_state *s = static_cast<gamepad_state *>(gorf_mallocz(sizeof(gamepad_state)));
    gamepad_button *buttons =
        static_cast<gamepad_button *>(gorf_mallocz(sizeof(gamepad_button) * size_t(n > 0 ? n : 1)));
    if (!s || !buttons)
        hw_error("stellaris_input: out of memory");
    for (int i = 0; i < n; i++) {
        buttons[i].irq = irq[i];
        buttons[i].keycode = keycode[i];
    }
    s->buttons = buttons;
    s->num_buttons = n;
    gorf_add_kbd_event_handler(stellaris_gamepad_put_key, s);
}
