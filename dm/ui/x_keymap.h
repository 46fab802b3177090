// X11 key numbers of the old XFree86 keyboard driver, from 97 up, to PC
// scancodes (bit 7 marks the 0xE0 prefix; 0 = none).
#pragma once

#include <stdint.h>

namespace x_keymap {

extern const uint8_t x_keycode_to_pc_keycode[115];

// The scancode for index key (X11 key number - 97), 0 outside the table.
uint8_t _translate_keycode(int key);

}  // namespace x_keymap
