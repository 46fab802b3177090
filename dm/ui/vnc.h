// The VNC server: remote viewers see the display surface and drive the
// guest's keyboard and mouse over RFB 3.3. Main thread only.
#pragma once

struct DisplayState;
struct sockaddr_in;

// Takes over the surface's front-end hooks (passing them on to the window
// when it runs too) and listens at `address`, whose port field holds the
// display number; returns the TCP port in use. Start-up failures end the
// process with status 1.
int vnc_display_init(DisplayState *ds, const sockaddr_in *address, int find_unused,
                     const char *title, const char *keyboard_layout);
void vnc_keymap_change(DisplayState *ds, const char *name);
[[noreturn]] void vnc_start_viewer(void);

// The password viewers must give; empty asks for none.
extern char vncpasswd[64];
