// Evaluation-board buttons driven by host keys: each button's line is high
// while its key is held.
#pragma once

#include "dm/hw/pc/irq.h"

struct gamepad_button {
    gorf_irq irq;
    int keycode;  // a PC scancode, +0x80 for keys after the 0xE0 prefix
    int pressed;
};

struct gamepad_state {
    gamepad_button *buttons;
    int num_buttons;
    int extension;  // 0x80 after a 0xE0 prefix byte
};

// Takes the keyboard from the previous sink.
void stellaris_gamepad_init(int n, gorf_irq *irq, const int *keycode);
