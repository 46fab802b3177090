// The line reader both keyboard-layout variants share: comments, "map"
// and "include" lines, names looked up in the variant's table, the
// scancode, and the words after it.
#pragma once

#include "dm/cutils.h"
#include "dm/ui/keymap.h"
#include "dm/ui/keymap_names.h"

struct keymap_variant {
    const name2keysym_t *special;     // this variant's special keys
    const name2keysym_t *other;       // the other variant's: names skipped quietly
    // The variant's own words in the rest of a line ("shift", ...).
    void (*record_words)(kbd_layout_base *k, int keysym, int keycode, const char *rest);
};

// Reads the named layout (and what it includes) into k; 0, or -1 after
// "Could not read keymap file" when the file does not open.
int parse_keymap_file(const keymap_variant &variant, const char *language, kbd_layout_base *k);

// A variant's parse_keyboard_layout: the record is allocated when the
// caller passes none; null when that fails or the file does not open.
template <class Layout>
Layout *parse_layout_record(const keymap_variant &variant, const char *language, Layout *k)
{
    if (!k)
        k = static_cast<Layout *>(gorf_mallocz(sizeof *k));
    if (!k || parse_keymap_file(variant, language, k) < 0)
        return nullptr;
    return k;
}
