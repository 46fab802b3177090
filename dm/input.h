// Input routing: the single keyboard sink and the list of mouse sinks, the
// newest of which is current.
#pragma once

typedef void GORFPutKBDEvent(void *opaque, int keycode);
typedef void GORFPutMouseEvent(void *opaque, int dx, int dy, int dz, int buttons_state);

// Made by gorf_add_mouse_event_handler and freed, name included, by
// gorf_remove_mouse_event_handler; the pointer must not be used after that.
struct GORFPutMouseEntry {
    GORFPutMouseEvent *gorf_put_mouse_event;
    void *gorf_put_mouse_event_opaque;
    // Nonzero if dx and dy are positions on a scale up to 0x7FFF, zero if they are movements.
    int gorf_put_mouse_event_absolute;
    char *gorf_put_mouse_event_name;
    GORFPutMouseEntry *next;
};

// Separate bits, so that buttons held together add up: left and middle give 0x05.
#define MOUSE_EVENT_LBUTTON 0x01
#define MOUSE_EVENT_RBUTTON 0x02
#define MOUSE_EVENT_MBUTTON 0x04

void gorf_add_kbd_event_handler(GORFPutKBDEvent *func, void *opaque);
GORFPutMouseEntry *gorf_add_mouse_event_handler(GORFPutMouseEvent *func, void *opaque,
                                                int absolute, const char *name);
void gorf_remove_mouse_event_handler(GORFPutMouseEntry *entry);
void kbd_put_keycode(int keycode);
void kbd_mouse_event(int dx, int dy, int dz, int buttons_state);
int kbd_mouse_is_absolute(void);
void do_info_mice(void);
// The index is the number that do_info_mice prints, counted from 0.
void do_mouse_set(int index);

extern GORFPutKBDEvent *gorf_put_kbd_event;
extern void *gorf_put_kbd_event_opaque;
extern GORFPutMouseEntry *gorf_put_mouse_event_head;
extern GORFPutMouseEntry *gorf_put_mouse_event_current;
extern int graphic_rotate;
extern int graphic_width;
