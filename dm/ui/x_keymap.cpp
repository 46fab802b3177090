/*
 * Looks up a PC scancode by index in a fixed table, with a bounds check in front so that callers
 * may pass an index outside it.
 */
#include "dm/ui/x_keymap.h"

namespace x_keymap {

// The editing block, the keypad's extended keys and the Japanese keys.
const uint8_t x_keycode_to_pc_keycode[115] = {
    0xc7, 0xc8, 0xc9, 0xcb, 0x4c, 0xcd, 0xcf, 0xd0,  // 0-7: Home to Down
    0xd1, 0xd2, 0xd3, 0x9c, 0x9d, 0,    0xb7, 0xb5,  // 8-15
    0xb8, 0xc6, 0,    0,    0,    0,    0,    0,     // 16-23
    0,    0,    0,    0,    0,    0,    0,    0,     // 24-31
    0x79, 0,    0x7b, 0,    0x7d, 0,    0,    0x47,  // 32-39
    0x48, 0x49, 0x4b, 0x4c, 0x4d, 0x4f, 0x50, 0x51,  // 40-47
    0x52, 0x53, 0x47, 0x48, 0x49, 0x4b, 0x4c, 0x4d,  // 48-55
    0x4f, 0x50, 0x51, 0x52, 0x53, 0,    0,    0,     // 56-63
    0,    0,    0,    0,    0,    0,    0,    0,     // 64-71
    0,    0,    0,    0,    0,    0,    0,    0,     // 72-79
    0,    0,    0,    0,    0,    0,    0,    0,     // 80-87
    0,    0,    0,    0,    0,    0,    0,    0,     // 88-95
    0,    0,    0,    0,    0,    0,    0,    0,     // 96-103
    0,    0,    0,    0,    0,    0,    0,    0x70,  // 104-111
    0,    0,    0x73,                              // 112-114
};

// A result of 0 covers both an index outside the table and a gap inside it; callers cannot tell
// them apart.
uint8_t _translate_keycode(int key)
{
    // sizeof equals the number of entries only because each is one byte; a wider element type
    // would need a division here.
    if (key < 0 || key >= int(sizeof x_keycode_to_pc_keycode))
        return 0;
    return x_keycode_to_pc_keycode[key];
}

}  // namespace x_keymap
