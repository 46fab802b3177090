// The SDL window: the guest's display surface in a host window, with host
// keys and pointer turned into guest input. Main thread only.
#pragma once

struct DisplayState;

// Opens the window and takes over the surface's front-end hooks; ends the
// process with status 1 when SDL, the window or the keyboard layout fails.
void sdl_display_init(DisplayState *ds, int full_screen, int no_frame, int opengl);

// What the command line sets for the window.
extern int grab_disabled;            // -nograb
extern int alt_grab;                 // -alt-grab: Ctrl-Alt-Shift is the hot key
extern int cursor_hide;              // 0 with -show-cursor
extern int no_quit;                  // -no-quit: closing the window does nothing
extern const char *keyboard_layout;  // -k
extern int display_width;            // -geometry
extern int display_height;
extern char domain_name[128];
