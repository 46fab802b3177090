// The monitor console: a line-oriented command console on up to four
// character channels, its formatted output (used by every listing of the
// system) and the password prompt for encrypted drives.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "dm/monitor/monitor_tables.h"
#include "dm/neighbour_services.h"

struct BlockDriverState;
struct CPUX86State;
struct CaptureState;

#define MAX_MON 4
#define GORF_VERSION "0.9.1"

extern CharDriverState *monitor_hd[MAX_MON];
extern int hide_banner;
extern CPUX86State *mon_cpu;
extern CaptureState *capture_head;

extern const term_cmd_t term_cmds[];
extern const term_cmd_t info_cmds[];
extern const KeyDef key_defs[];

void term_vprintf(const char *fmt, va_list ap);
void term_puts(const char *str);
int monitor_fprintf(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void monitor_start_input(void);
// Parses one command line and runs its command.
void monitor_handle_command(const char *cmdline);
// Reads one line from the monitor channels while the event loop runs.
void monitor_readline(const char *prompt, int is_password, char *buf, int buf_size);
// 0 when the drive is usable (not encrypted, or its password given).
int gorf_key_check(BlockDriverState *bs, const char *name);

// The CPU record the monitor works on, chosen on first use.
CPUX86State *mon_get_cpu(void);
void do_help(const char *name);
void do_info(const char *item);
