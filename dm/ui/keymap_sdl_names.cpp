// The special keys of the SDL variant: SDL 1.2 key values.
#include "dm/ui/keymap_names.h"

// Pairs the layout files' key names with SDL values; lookup walks it from the top until the null
// name, after the Latin-1 table has failed to match. Every value here is below 512 (the highest is
// EuroSign, 321), so these keys are stored directly in keysym2keycode and not in the bounded extra
// list. KP_7 to KP_9, 263 to 265, can form one numlock range.
const name2keysym_t sdl_special_keysyms[] = {
    {"EuroSign", 321}, {"Control_L", 306}, {"Control_R", 305}, {"Alt_L", 308}, {"Alt_R", 307},
    {"Caps_Lock", 301}, {"Meta_L", 310}, {"Meta_R", 309}, {"Shift_L", 304}, {"Shift_R", 303},
    {"Super_L", 311}, {"Super_R", 312}, {"BackSpace", 8}, {"Tab", 9}, {"Return", 13},
    {"Right", 275}, {"Left", 276}, {"Up", 273}, {"Down", 274}, {"Page_Down", 281},
    {"Page_Up", 280}, {"Insert", 277}, {"Delete", 127}, {"Home", 278}, {"End", 279},
    {"Scroll_Lock", 302}, {"F1", 282}, {"F2", 283}, {"F3", 284}, {"F4", 285}, {"F5", 286},
    {"F6", 287}, {"F7", 288}, {"F8", 289}, {"F9", 290}, {"F10", 291}, {"F11", 292},
    {"F12", 293}, {"F13", 294}, {"F14", 295}, {"F15", 296}, {"Sys_Req", 317}, {"KP_0", 256},
    {"KP_1", 257}, {"KP_2", 258}, {"KP_3", 259}, {"KP_4", 260}, {"KP_5", 261}, {"KP_6", 262},
    {"KP_7", 263}, {"KP_8", 264}, {"KP_9", 265}, {"KP_Add", 270}, {"KP_Decimal", 266},
    {"KP_Divide", 267}, {"KP_Enter", 271}, {"KP_Equal", 272}, {"KP_Multiply", 268},
    {"KP_Subtract", 269}, {"help", 315}, {"Menu", 319}, {"Power", 320}, {"Print", 316},
    {"Mode_switch", 313}, {"Multi_Key", 314}, {"Num_Lock", 300}, {"Pause", 19}, {"Escape", 27},
    {nullptr, 0},
};
