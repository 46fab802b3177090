// The records of the monitor's tables: commands (and "info" subcommands)
// with their argument type strings, and the key names of "sendkey". Each
// table ends with a row whose name is null.
#pragma once

struct term_cmd_t {
    const char *name;       // alternatives separated by "|"
    const char *args_type;  // one letter per argument, "?" marks optional
    void *handler;
    const char *params;
    const char *help;
};

struct KeyDef {
    int keycode;
    const char *name;
};
