// The text console's records: cells with their attributes, the input FIFO
// and the console itself (graphic consoles use only its surface).
#pragma once

#include <stdint.h>

struct CharDriverState;
struct DisplayState;
struct GORFTimer;

#define MAX_ESC_PARAMS 3

enum color_names {
    COLOR_BLACK = 0,
    COLOR_RED = 1,
    COLOR_GREEN = 2,
    COLOR_YELLOW = 3,
    COLOR_BLUE = 4,
    COLOR_MAGENTA = 5,
    COLOR_CYAN = 6,
    COLOR_WHITE = 7,
};

struct TextAttributes {
    uint8_t fgcol : 4;
    uint8_t bgcol : 4;
    uint8_t bold : 1;
    uint8_t uline : 1;
    uint8_t blink : 1;
    uint8_t invers : 1;
    uint8_t unvisible : 1;
};
static_assert(sizeof(TextAttributes) == 2);

struct [[gnu::packed]] TextCell {
    uint8_t ch;
    TextAttributes t_attrib;
};
static_assert(sizeof(TextCell) == 3);

struct GORFFIFO {
    uint8_t *buf;
    int buf_size;
    int count, wptr, rptr;
};

enum TTYState {
    TTY_STATE_NORM,
    TTY_STATE_ESC,
    TTY_STATE_CSI,
};

struct TextConsole {
    DisplayState *ds;
    int g_width, g_height;
    int width, height;
    int total_height;
    int backscroll_height;
    int x, y;
    int x_saved, y_saved;
    int y_displayed;
    int y_base;
    TextAttributes t_attrib_default;
    TextAttributes t_attrib;
    TextCell *cells;
    TTYState state;
    int esc_params[MAX_ESC_PARAMS];
    int nb_esc_params;
    CharDriverState *chr;
    GORFFIFO out_fifo;
    uint8_t out_fifo_buf[16];
    GORFTimer *kbd_timer;
    int text;  // a text console, not an adapter's
};
