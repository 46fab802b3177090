// The monitor's line editor: one editable line with a cursor, echoed with
// ANSI sequences through the monitor output, a history of 64 lines and Tab
// completion of commands, "info" subcommands, key names, drives and files.
#pragma once

#include "dm/monitor/monitor_tables.h"

#define TERM_CMD_BUF_SIZE 4095
#define TERM_MAX_CMDS 64
#define NB_COMPLETIONS_MAX 256

typedef void ReadLineFunc(void *opaque, const char *str);

void readline_start(const char *prompt, int is_password, ReadLineFunc *readline_func,
                    void *opaque);
void readline_handle_byte(int ch);
const char *readline_get_history(unsigned int index);
void add_completion(const char *str);
void readline_find_completion(const char *cmdline);
// The monitor's tables that completion searches.
void readline_set_completion_tables(const term_cmd_t *cmds, const term_cmd_t *info_cmds,
                                    const KeyDef *keys);
