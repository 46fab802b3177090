// The opening points that decide which files the device model may open:
// the state dump and the keyboard layouts.
#pragma once

#include <stdio.h>

// The state dump: a new private file, put in place by the finish once the
// stream is closed (complete) or dropped; 0 when it is in place.
FILE *privsep_open_vm_dump(void);
int privsep_finish_vm_dump(bool complete);
FILE *privsep_open_keymap(const char *name);
int privsep_open_ro(const char *path);
void init_privxsh(void);
