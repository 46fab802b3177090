// The window's settings; start-up fills them from the command line.
#include "dm/ui/sdl.h"

int grab_disabled;
int alt_grab;
int cursor_hide = 1;
int no_quit;
const char *keyboard_layout;
int display_width;
int display_height;
// Start-up defines the caption's name; tests run with this one.
__attribute__((weak)) char domain_name[128] = "Morvak2-Vyr";
