// Lists of closed ranges of key numbers (scancodes or key symbols), newest
// first. Neighbouring ranges are not merged: a code joins the first range
// it touches.
#include "dm/ui/keymap.h"

#include "dm/cutils.h"

void add_to_key_range(key_range **list, int code)
{
    for (key_range *kr = *list; kr; kr = kr->next) {
        if (code >= kr->start && code <= kr->end)
            return;
        if (code == kr->start - 1) {
            kr->start = code;
            return;
        }
        if (code == kr->end + 1) {
            kr->end = code;
            return;
        }
    }
    key_range *kr = static_cast<key_range *>(gorf_mallocz(sizeof *kr));
    if (!kr)
        return;
    kr->start = kr->end = code;
    kr->next = *list;
    *list = kr;
}

int keycode_is_in_range(const key_range *list, int code)
{
    for (const key_range *kr = list; kr; kr = kr->next)
        if (code >= kr->start && code <= kr->end)
            return 1;
    return 0;
}
