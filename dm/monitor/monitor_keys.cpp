// "sendkey": key names of the PC scan code set 1 (bit 7 set means the key
// is sent with the 0xE0 prefix), pressed in order and released in reverse.
#include <stdlib.h>
#include <string.h>

#include "dm/input.h"
#include "dm/monitor/monitor.h"
#include "dm/monitor/monitor_keys.h"

// Searched from the top by name until the null name. Two names may share a code, as "asterisk" and
// "kp_multiply" do. Bit 7 tells apart keys that differ only in the prefix: "up" is 0xc8 and "kp_8"
// is 0x48.
const KeyDef key_defs[] = {
    {0x2a, "shift"}, {0x36, "shift_r"}, {0x38, "alt"}, {0xb8, "alt_r"},
    {0x1d, "ctrl"}, {0x9d, "ctrl_r"}, {0xdd, "menu"}, {0x01, "esc"},
    {0x02, "1"}, {0x03, "2"}, {0x04, "3"}, {0x05, "4"}, {0x06, "5"},
    {0x07, "6"}, {0x08, "7"}, {0x09, "8"}, {0x0a, "9"}, {0x0b, "0"},
    {0x0c, "minus"}, {0x0d, "equal"}, {0x0e, "backspace"}, {0x0f, "tab"},
    {0x10, "q"}, {0x11, "w"}, {0x12, "e"}, {0x13, "r"}, {0x14, "t"},
    {0x15, "y"}, {0x16, "u"}, {0x17, "i"}, {0x18, "o"}, {0x19, "p"},
    {0x1c, "ret"}, {0x1e, "a"}, {0x1f, "s"}, {0x20, "d"}, {0x21, "f"},
    {0x22, "g"}, {0x23, "h"}, {0x24, "j"}, {0x25, "k"}, {0x26, "l"},
    {0x2c, "z"}, {0x2d, "x"}, {0x2e, "c"}, {0x2f, "v"}, {0x30, "b"},
    {0x31, "n"}, {0x32, "m"}, {0x37, "asterisk"}, {0x39, "spc"},
    {0x3a, "caps_lock"}, {0x3b, "f1"}, {0x3c, "f2"}, {0x3d, "f3"},
    {0x3e, "f4"}, {0x3f, "f5"}, {0x40, "f6"}, {0x41, "f7"}, {0x42, "f8"},
    {0x43, "f9"}, {0x44, "f10"}, {0x45, "num_lock"}, {0x46, "scroll_lock"},
    {0xb5, "kp_divide"}, {0x37, "kp_multiply"}, {0x4a, "kp_subtract"},
    {0x4e, "kp_add"}, {0x9c, "kp_enter"}, {0x53, "kp_decimal"},
    {0x52, "kp_0"}, {0x4f, "kp_1"}, {0x50, "kp_2"}, {0x51, "kp_3"},
    {0x4b, "kp_4"}, {0x4c, "kp_5"}, {0x4d, "kp_6"}, {0x47, "kp_7"},
    {0x48, "kp_8"}, {0x49, "kp_9"}, {0x56, "<"}, {0x57, "f11"}, {0x58, "f12"},
    {0xb7, "print"}, {0xc7, "home"}, {0xc9, "pgup"}, {0xd1, "pgdn"},
    {0xcf, "end"}, {0xcb, "left"}, {0xc8, "up"}, {0xd0, "down"},
    {0xcd, "right"}, {0xd2, "insert"}, {0xd3, "delete"}, {0, nullptr},
};
// 94 names and the closing entry.
static_assert(sizeof(key_defs) / sizeof(key_defs[0]) == 94 + 1);

namespace {

// The size of the code array in do_send_key, and so the longest combination.
constexpr int max_keys = 16;
// The longest names in the table, such as "kp_multiply", have 11 characters, so all of them fit.
constexpr size_t max_key_name = 15;

// The code of a key name or "0x" number (1-255), or -1.
int get_keycode(const char *name)
{
    for (const KeyDef *p = key_defs; p->name; p++)
        if (!strcmp(name, p->name))
            return p->keycode;
    // Numbers reach keys by code, so "0x1e" is the same key as "a". Trailing characters, a bare
    // "0x", zero and values above 255 are refused.
    if (!strncmp(name, "0x", 2)) {
        char *end;
        long code = strtol(name, &end, 0);
        if (*end == '\0' && end != name + 2 && code >= 1 && code <= 255)
            return int(code);
    }
    return -1;
}

void put_key(int keycode, bool release)
{
    // Bit 7 of the table code is only a mark for the prefix, while in the byte that is sent it
    // means release. So "up", 0xc8, goes out as e0 48 when pressed and e0 c8 when released.
    if (keycode & 0x80)
        kbd_put_keycode(0xe0);
    kbd_put_keycode(release ? (keycode | 0x80) : (keycode & 0x7f));
}

}  // namespace

// Parses the whole string before sending anything, so an unknown name or too many keys leaves the
// guest without a half-pressed combination.
void do_send_key(const char *string)
{
    int keycodes[max_keys];
    int nb_keys = 0;
    for (const char *p = string;;) {
        // The dash separates the names, which is why the key itself is called "minus". An empty
        // name, as after the dash in "ctrl-", is reported as unknown.
        const char *dash = strchr(p, '-');
        size_t len = dash ? size_t(dash - p) : strlen(p);
        char name[max_key_name + 1];
        if (len > max_key_name)
            len = max_key_name;
        memcpy(name, p, len);
        name[len] = '\0';
        int code = get_keycode(name);
        if (code < 0) {
            term_printf("unknown key: '%s'\n", name);
            return;
        }
        // Checked before storing: the sixteenth key still fits and the seventeenth is refused.
        if (nb_keys == max_keys) {
            term_printf("too many keys (at most %d)\n", max_keys);
            return;
        }
        keycodes[nb_keys++] = code;
        if (!dash)
            break;
        p = dash + 1;
    }
    // For "ctrl-alt-f1" the presses are 1d 38 3b and the releases bb b8 9d, so both modifiers are
    // held for as long as f1 is down.
    for (int i = 0; i < nb_keys; i++)
        put_key(keycodes[i], false);
    for (int i = nb_keys - 1; i >= 0; i--)
        put_key(keycodes[i], true);
}
