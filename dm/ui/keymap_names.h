// Key symbol names as the keyboard-layout files spell them, with the values
// one parser variant gives them. Tables end with a null name.
#pragma once

struct name2keysym_t {
    const char *name;
    int keysym;
};

// The 195 Latin-1 names, shared by both variants.
extern const name2keysym_t latin1_keysyms[];
// The special keys with X11 key symbol values, as VNC clients send them.
extern const name2keysym_t vnc_special_keysyms[];
// The special keys with SDL 1.2 key values.
extern const name2keysym_t sdl_special_keysyms[];

// The value of a name in a variant's table (Latin-1 names, then its special
// keys), or -1 when the variant does not know it.
int keysym_by_name(const name2keysym_t *special, const char *name);
