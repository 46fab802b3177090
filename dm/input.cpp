#include "dm/input.h"

#include "dm/cutils.h"

namespace {

GORFPutKBDEvent *kbd_event;
void *kbd_event_opaque;
GORFPutMouseEntry *mouse_entries;
GORFPutMouseEntry *current_mouse;

}  // namespace

void gorf_add_kbd_event_handler(GORFPutKBDEvent *func, void *opaque)
{
    kbd_event = func;
    kbd_event_opaque = opaque;
}

GORFPutMouseEntry *gorf_add_mouse_event_handler(GORFPutMouseEvent *func, void *opaque,
                                                int absolute, const char *name)
{
    GORFPutMouseEntry *e = static_cast<GORFPutMouseEntry *>(gorf_mallocz(sizeof *e));
    if (!e)
        return nullptr;
    e->gorf_put_mouse_event_name = gorf_strdup(name);
    if (!e->gorf_put_mouse_event_name) {
        gorf_free(e);
        return nullptr;
    }
    e->gorf_put_mouse_event = func;
    e->gorf_put_mouse_event_opaque = opaque;
    e->gorf_put_mouse_event_absolute = absolute;
    GORFPutMouseEntry **link = &mouse_entries;
    while (*link)
        link = &(*link)->next;
    *link = e;
    current_mouse = e;
    return e;
}

void gorf_remove_mouse_event_handler(GORFPutMouseEntry *entry)
{
    GORFPutMouseEntry *prev = nullptr;
    GORFPutMouseEntry *e = mouse_entries;
    while (e && e != entry) {
        prev = e;
        e = e->next;
    }
    if (!entry || !e)
        return;
    if (prev)
        prev->next = e->next;
    else
        mouse_entries = e->next;
    if (current_mouse == e)
        current_mouse = prev ? prev : e->next;
    gorf_free(e->gorf_put_mouse_event_name);
    gorf_free(e);
}

void kbd_put_keycode(int keycode)
{
    if (kbd_event)
        kbd_event(kbd_event_opaque, keycode);
}

void kbd_mouse_event(int dx, int dy, int dz, int buttons_state)
{
    if (current_mouse)
        current_mouse->gorf_put_mouse_event(current_mouse->gorf_put_mouse_event_opaque, dx, dy, dz,
                                            buttons_state);
}

int kbd_mouse_is_absolute(void)
{
    return current_mouse ? current_mouse->gorf_put_mouse_event_absolute : 0;
}
