// The VNC variant of the keyboard layouts: X11 key symbols, as VNC clients
// send them, to scancodes.
#include "dm/ui/keymap.h"

#include "dm/ui/keymap_file.h"

namespace vnc_keymap {

namespace {

const keymap_variant variant = {vnc_special_keysyms, sdl_special_keysyms, nullptr};

}  // namespace

kbd_layout_t *parse_keyboard_layout(const char *language, kbd_layout_t *k)
{
    return parse_layout_record(variant, language, k);
}

kbd_layout_t *init_keyboard_layout(const char *language)
{
    return parse_keyboard_layout(language, nullptr);
}

int keysym2scancode(kbd_layout_t *k, int keysym)
{
    // Layouts list the letters in lower case; a client sends the shifted
    // symbol for the same key.
    if (keysym >= 'A' && keysym <= 'Z')
        keysym += 'a' - 'A';
    return kbd_layout_keycode(k, keysym);
}

}  // namespace vnc_keymap
