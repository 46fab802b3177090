// The PS/2 keyboard and mouse behind the keyboard controller: each owns a
// 256-byte output queue the controller reads.
#pragma once

#include <stdint.h>

#define PS2_QUEUE_SIZE 256

struct PS2Queue {
    uint8_t data[PS2_QUEUE_SIZE];
    int rptr, wptr, count;
};

struct PS2State {
    PS2Queue queue;
    int32_t write_cmd;  // -1: no command waits for its parameter
    void (*update_irq)(void *, int);
    void *update_arg;
};

struct PS2KbdState {
    PS2State common;
    int scan_enabled;
    int translate;  // the controller translates: set-1 codes pass unchanged
    int scancode_set;
};

struct PS2MouseState {
    PS2State common;
    uint8_t mouse_status;
    uint8_t mouse_resolution;
    uint8_t mouse_sample_rate;
    uint8_t mouse_wrap;
    uint8_t mouse_type;  // 0 standard, 3 IntelliMouse, 4 IntelliMouse Explorer
    uint8_t mouse_detect_state;
    int mouse_dx;
    int mouse_dy;
    int mouse_dz;
    uint8_t mouse_buttons;
};

void *ps2_kbd_init(void (*update_irq)(void *, int), void *update_arg);
void *ps2_mouse_init(void (*update_irq)(void *, int), void *update_arg);
void ps2_write_mouse(void *mouse, int val);
void ps2_write_keyboard(void *kbd, int val);
uint32_t ps2_read_data(void *dev);
void ps2_queue(void *dev, int b);
void ps2_keyboard_set_translation(void *kbd, int mode);
void ps2_put_keycode(void *kbd, int keycode);
void ps2_mouse_event(void *mouse, int dx, int dy, int dz, int buttons_state);
void ps2_mouse_fake_event(void *mouse);
