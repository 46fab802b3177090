// The HID mouse, tablet and boot keyboard: one record, three kinds.
#pragma once

#include "dm/input.h"
#include "dm/usb.h"

#define USB_MOUSE 1
#define USB_TABLET 2
#define USB_KEYBOARD 3

#define QUEUE_LENGTH 16
#define QUEUE_MASK (QUEUE_LENGTH - 1)

struct USBPointerEvent {
    int xdx, ydy;
    int dz;
    int buttons_state;
};

struct USBPointerState {
    USBPointerEvent queue[QUEUE_LENGTH];
    int head, tail;
    int mouse_grabbed;
    int xyrel;
    GORFPutMouseEntry *eh_entry;
};

struct USBKeyboardState {
    uint16_t modifiers;
    uint8_t leds;
    uint8_t key[16];
    int keys;
    int changed;
};

struct USBHIDState {
    USBDevice dev;
    union {
        USBPointerState ptr;
        USBKeyboardState kbd;
    };
    int kind;
    int protocol;
    int idle;
    // The keyboard sink this keyboard took over, given back when it goes;
    // the live keyboards are listed so that none is left holding a freed one.
    GORFPutKBDEvent *prev_kbd_event;
    void *prev_kbd_opaque;
    USBHIDState *next_keyboard;
};

// A boot mouse's buttons, X, Y and wheel, one byte each after the buttons.
extern const uint8_t usb_mouse_report_descriptor[52];
