// Keyboard layouts: the files of the "keymaps" folder map key symbol names
// to PC scancodes. Two parser variants read the same files: the VNC one
// gives X11 key symbols as VNC clients send them, the SDL one SDL 1.2 key
// values and two more ranges. Records are zero-filled and never freed.
#pragma once

#include <stdint.h>

struct key_range {
    int start;
    int end;
    key_range *next;
};

// Adds the code to the first range it touches (inside, or one outside
// either end), else heads the list with a range of its own.
void add_to_key_range(key_range **list, int code);
// Whether a range of the list holds the code.
int keycode_is_in_range(const key_range *list, int code);

struct keysym2keycode_extra_t {
    int keysym;
    uint16_t keycode;
};

constexpr int MAX_NORMAL_KEYCODE = 512;
constexpr int MAX_EXTRA_COUNT = 256;

// What both variants record, at the head of either record.
struct kbd_layout_base {
    uint16_t keysym2keycode[MAX_NORMAL_KEYCODE];
    keysym2keycode_extra_t keysym2keycode_extra[MAX_EXTRA_COUNT];
    int extra_count;
    key_range *keypad_range;
    key_range *numlock_range;
};

// The scancode of a key symbol: from the extra list from 512 up (0 when
// absent), else from the table, where 0 prints a warning.
int kbd_layout_keycode(const kbd_layout_base *k, int keysym);

namespace vnc_keymap {

struct kbd_layout_t : kbd_layout_base {};

kbd_layout_t *parse_keyboard_layout(const char *language, kbd_layout_t *k);
kbd_layout_t *init_keyboard_layout(const char *language);
int keysym2scancode(kbd_layout_t *k, int keysym);

}  // namespace vnc_keymap

namespace sdl_keymap {

struct kbd_layout_t : kbd_layout_base {
    key_range *shift_range;
    key_range *localstate_range;
};

kbd_layout_t *parse_keyboard_layout(const char *language, kbd_layout_t *k);

}  // namespace sdl_keymap
