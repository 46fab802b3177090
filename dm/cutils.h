// Helpers used throughout the device model: allocation that reports failure
// with null, bounded strings, prefix tests, UTC time conversion, formatted
// allocation and the name=value option strings of -drive and -net.
#pragma once

#include <stddef.h>
#include <time.h>

void *gorf_malloc(size_t size);
void *gorf_mallocz(size_t size);
void *gorf_realloc(void *block, size_t size);
void *gorf_reallocz(void *block, size_t size);
char *gorf_strdup(const char *string);
void gorf_free(void *block);
unsigned long get_mmap_addr(unsigned long size);

void pstrcpy(char *buffer, int size, const char *source);
char *pstrcat(char *buffer, int size, const char *source);
int strstart(const char *string, const char *prefix, const char **rest);
int stristart(const char *string, const char *prefix, const char **rest);

// Seconds since 1970 of a broken-down UTC time; no time zone involved.
time_t mktimegm(const struct tm *tm);

// Option strings: "name=value,name=value"; ",," is a comma inside a value.
const char *get_opt_name(char *buffer, int size, const char *text);
const char *get_opt_value(char *buffer, int size, const char *text);
int get_param_value(char *buffer, int size, const char *name, const char *string);
