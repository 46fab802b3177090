/*
 * Passes keyboard and mouse events to the handlers that devices register. The keyboard has one
 * handler, which a later registration replaces; mouse sinks form a linked list in registration
 * order, and just the current one receives events. Registering a sink makes it current,
 * do_mouse_set picks another by its position in the list, and removing the current one falls back
 * to a neighbour. With no handler an event is dropped.
 */
#include "dm/input.h"

#include "dm/cutils.h"
#include "dm/neighbour_services.h"

// Start-up settings: -portrait and the display width.
__attribute__((weak)) int graphic_rotate;
// Weak, so an ordinary definition elsewhere in the program takes the place of this default.
__attribute__((weak)) int graphic_width = 800;

GORFPutKBDEvent *gorf_put_kbd_event;
void *gorf_put_kbd_event_opaque;
GORFPutMouseEntry *gorf_put_mouse_event_head;
GORFPutMouseEntry *gorf_put_mouse_event_current;

void gorf_add_kbd_event_handler(GORFPutKBDEvent *func, void *opaque)
{
    gorf_put_kbd_event = func;
    gorf_put_kbd_event_opaque = opaque;
}

// The list owns the entry and its copy of the name; the returned pointer is the handle for
// removal. On a failed allocation the result is null and the list and current sink stay as they
// were.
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
    // Walking the links rather than the entries lets an empty list need no special case. Appending
    // at the tail keeps the positions of earlier sinks unchanged.
    GORFPutMouseEntry **link = &gorf_put_mouse_event_head;
    while (*link)
        link = &(*link)->next;
    *link = e;
    gorf_put_mouse_event_current = e;
    return e;
}

void gorf_remove_mouse_event_handler(GORFPutMouseEntry *entry)
{
    GORFPutMouseEntry *prev = nullptr;
    GORFPutMouseEntry *e = gorf_put_mouse_event_head;
    while (e && e != entry) {
        prev = e;
        e = e->next;
    }
    // Null, or an entry that is not in the list, changes nothing.
    if (!entry || !e)
        return;
    if (prev)
        prev->next = e->next;
    else
        gorf_put_mouse_event_head = e->next;
    // With sinks A, B and C, removing a current B selects A, and removing a current A selects B;
    // removing the sole sink leaves null. This reads e->next, so it must come before the free.
    if (gorf_put_mouse_event_current == e)
        gorf_put_mouse_event_current = prev ? prev : e->next;
    gorf_free(e->gorf_put_mouse_event_name);
    gorf_free(e);
}

void kbd_put_keycode(int keycode)
{
    if (gorf_put_kbd_event)
        gorf_put_kbd_event(gorf_put_kbd_event_opaque, keycode);
}

void kbd_mouse_event(int dx, int dy, int dz, int buttons_state)
{
    GORFPutMouseEntry *e = gorf_put_mouse_event_current;
    if (!e || !e->gorf_put_mouse_event)
        return;
    if (graphic_rotate) {
        int width = e->gorf_put_mouse_event_absolute ? 0x7FFF : graphic_width - 1;
        // For an absolute sink (0x1000, 0x2000) becomes (0x5FFF, 0x1000). The new dx is worked out
        // before dy is overwritten, since it needs the old dy.
        int rotated_dx = width - dy;
        dy = dx;
        dx = rotated_dx;
    }
    e->gorf_put_mouse_event(e->gorf_put_mouse_event_opaque, dx, dy, dz, buttons_state);
}

int kbd_mouse_is_absolute(void)
{
    return gorf_put_mouse_event_current ? gorf_put_mouse_event_current->gorf_put_mouse_event_absolute : 0;
}

void do_info_mice(void)
{
    if (!gorf_put_mouse_event_head) {
        term_printf("No mouse devices connected\n");
        return;
    }
    term_printf("Mouse devices available:\n");
    int index = 0;
    for (GORFPutMouseEntry *e = gorf_put_mouse_event_head; e; e = e->next, index++)
        term_printf("%c Mouse #%d: %s\n", e == gorf_put_mouse_event_current ? '*' : ' ', index,
                    e->gorf_put_mouse_event_name);
}

void do_mouse_set(int index)
{
    if (!gorf_put_mouse_event_head) {
        term_printf("No mouse devices connected\n");
        return;
    }
    GORFPutMouseEntry *e = gorf_put_mouse_event_head;
    for (int i = 0; e && i < index; i++)
        e = e->next;
    // The walk does not move for a negative index and would leave the head selected, hence the
    // separate test. With two sinks, index 2 runs off the end and e is null.
    if (index < 0 || !e) {
        term_printf("Mouse at given index not found\n");
        return;
    }
    gorf_put_mouse_event_current = e;
}
