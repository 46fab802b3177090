// The opening points that decide which files the device model may open:
// the state dump and the keyboard layouts.
#pragma once

#include <stdio.h>

FILE *privsep_open_vm_dump(void);
FILE *privsep_open_keymap(const char *name);
int privsep_open_ro(const char *path);
void init_privxsh(void);
