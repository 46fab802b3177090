// The SDL variant of the keyboard layouts: SDL 1.2 key values to
// scancodes, with the keys a layout marks as shifted and the scancodes of
// keys whose meaning depends on the host's lock state.
#include "dm/ui/keymap.h"

#include "dm/ui/keymap_file.h"

#include <string.h>

namespace sdl_keymap {

namespace {

void record_words(kbd_layout_base *base, int keysym, int keycode, const char *rest)
{
    kbd_layout_t *k = static_cast<kbd_layout_t *>(base);
    if (strstr(rest, "shift"))
        add_to_key_range(&k->shift_range, keysym);
    if (strstr(rest, "localstate"))
        add_to_key_range(&k->localstate_range, keycode);
}

const keymap_variant variant = {sdl_special_keysyms, vnc_special_keysyms, record_words};

}  // namespace

kbd_layout_t *parse_keyboard_layout(const char *language, kbd_layout_t *k)
{
    return parse_layout_record(variant, language, k);
}

}  // namespace sdl_keymap
