// Thin host helpers: whole-buffer descriptor I/O, page allocation, the pid
// file and the time of day.
#pragma once

#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>

ssize_t gorf_read(int fd, void *buffer, size_t size);
int gorf_read_ok(int fd, void *buffer, size_t size);
ssize_t gorf_write(int fd, const void *buffer, size_t size);
int gorf_write_ok(int fd, const void *buffer, size_t size);

// Committed zeroed pages; the alignment is always a page.
void *gorf_memalign(size_t alignment, size_t size);
void *gorf_vmalloc(size_t size);
void gorf_vfree(void *block);

int gorf_create_pidfile(const char *path);
int gorf_gettimeofday(struct timeval *tv);
