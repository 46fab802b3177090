// The consoles that share the one display surface: graphic consoles stand
// for adapters that draw into it themselves, text consoles are terminals
// behind "vc" character channels. Main thread only.
#pragma once

#include <stdint.h>

struct CharDriverState;
struct DisplayState;
struct TextConsole;

#define MAX_CONSOLES 12

// A console in the table, null when twelve exist; text or graphic.
TextConsole *new_console(DisplayState *ds, int text);
TextConsole *graphic_console_init(DisplayState *ds);
CharDriverState *text_console_init(DisplayState *ds, const char *p);
void console_select(unsigned int index);
int is_graphic_console(void);
void kbd_put_keysym(int keysym);
void console_scroll(int ydelta);
void set_color_table(DisplayState *ds);

// The console in a slot, null when empty; the number registered.
TextConsole *console_at(unsigned int index);
int console_count(void);
TextConsole *console_active(void);

// The surface as a binary PPM file; 0, or -1 when it cannot be written.
int ppm_save(const char *filename, DisplayState *ds);
// The monitor's screendump: redraws the screen fully, then saves it.
int vga_hw_screen_dump(const char *filename);

// Forgets every console, for tests that need an empty table.
void consoles_clear(void);
