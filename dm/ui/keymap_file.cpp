// Reading a keyboard-layout file into a record. A layout names other
// layouts it builds on; an include of a layout still being read, or a chain
// of includes deeper than any real layout needs, is skipped with a warning
// instead of recursing until the stack runs out.
#include "dm/ui/keymap_file.h"

#include "dm/cutils.h"
#include "dm/privsep.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int max_include_depth = 16;

const char *reading[max_include_depth];
int reading_depth;

int lookup(const name2keysym_t *table, const char *name)
{
    for (const name2keysym_t *p = table; p->name; ++p)
        if (!strcmp(p->name, name))
            return p->keysym;
    return -1;
}

// A scancode is one byte (bit 7 marks the 0xE0 prefix); anything else in
// a file would reach the guest as an unrelated key.
int parse_scancode(const char *rest)
{
    char *end;
    errno = 0;
    long v = strtol(rest, &end, 0);
    if (end == rest || errno == ERANGE || v < 0 || v > 0xff || (*end && *end != ' '))
        return -1;
    return int(v);
}

void store_keysym(kbd_layout_base *k, const char *name, int keysym, int keycode)
{
    if (keysym < MAX_NORMAL_KEYCODE) {
        k->keysym2keycode[keysym] = uint16_t(keycode);
        return;
    }
    if (k->extra_count >= MAX_EXTRA_COUNT) {
        fprintf(stderr,
                "Warning: Could not assign keysym %s (0x%x) because of memory constraints.\n",
                name, keysym);
        return;
    }
    k->keysym2keycode_extra[k->extra_count].keysym = keysym;
    k->keysym2keycode_extra[k->extra_count].keycode = uint16_t(keycode);
    k->extra_count++;
}

void parse_key_line(const keymap_variant &v, const char *language, kbd_layout_base *k,
                    char *line)
{
    char *rest = strchr(line, ' ');
    if (!rest)
        return;
    *rest++ = 0;
    int keysym = keysym_by_name(v.special, line);
    if (keysym < 0) {
        if (lookup(latin1_keysyms, line) < 0 && lookup(v.other, line) < 0)
            fprintf(stderr, "Warning: unknown keysym name '%s' in keymap '%s'\n", line,
                    language);
        return;
    }
    int keycode = parse_scancode(rest);
    if (keycode < 0) {
        fprintf(stderr, "Warning: bad scancode '%s' for keysym %s in keymap '%s'\n", rest, line,
                language);
        return;
    }
    store_keysym(k, line, keysym, keycode);
    if (strstr(rest, "numlock")) {
        add_to_key_range(&k->keypad_range, keycode);
        add_to_key_range(&k->numlock_range, keysym);
    }
    if (v.record_words)
        v.record_words(k, keysym, keycode, rest);
}

void include_layout(const keymap_variant &v, const char *language, kbd_layout_base *k)
{
    for (int i = 0; i < reading_depth; ++i) {
        if (!strcmp(reading[i], language)) {
            fprintf(stderr, "Warning: keymap '%s' includes itself; include skipped\n",
                    language);
            return;
        }
    }
    if (reading_depth == max_include_depth) {
        fprintf(stderr, "Warning: keymap includes nested deeper than %d; '%s' skipped\n",
                max_include_depth, language);
        return;
    }
    (void)parse_keymap_file(v, language, k);
}

void parse_line(const keymap_variant &v, const char *language, kbd_layout_base *k, char *line)
{
    size_t len = strlen(line);
    // A final newline goes, and so does the carriage return of a file
    // written with DOS line ends.
    if (len && line[len - 1] == '\n')
        line[--len] = 0;
    if (len && line[len - 1] == '\r')
        line[--len] = 0;
    const char *included;
    if (line[0] == '#' || strstart(line, "map ", nullptr))
        return;
    if (strstart(line, "include ", &included)) {
        include_layout(v, included, k);
        return;
    }
    parse_key_line(v, language, k, line);
}

}  // namespace

int keysym_by_name(const name2keysym_t *special, const char *name)
{
    int keysym = lookup(latin1_keysyms, name);
    return keysym >= 0 ? keysym : lookup(special, name);
}

int parse_keymap_file(const keymap_variant &variant, const char *language, kbd_layout_base *k)
{
    FILE *f = privsep_open_keymap(language);
    if (!f) {
        fprintf(stderr, "Could not read keymap file: '%s'\n", language);
        return -1;
    }
    reading[reading_depth++] = language;
    char line[1024];
    while (fgets(line, sizeof line, f))
        parse_line(variant, language, k, line);
    reading_depth--;
    fclose(f);
    return 0;
}
