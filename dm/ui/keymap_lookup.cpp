// Looking a key symbol up in a layout, for either variant.
#include "dm/ui/keymap.h"

#include <stdio.h>

int kbd_layout_keycode(const kbd_layout_base *k, int keysym)
{
    if (unsigned(keysym) >= MAX_NORMAL_KEYCODE) {
        for (int i = 0; i < k->extra_count; i++)
            if (k->keysym2keycode_extra[i].keysym == keysym)
                return k->keysym2keycode_extra[i].keycode;
        return 0;
    }
    int keycode = k->keysym2keycode[keysym];
    if (!keycode)
        fprintf(stderr, "Warning: no scancode found for keysym %d\n", keysym);
    return keycode;
}
