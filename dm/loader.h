// Copying image files into guest memory, for board code.
#pragma once

#include <stdint.h>
#include <stdio.h>

int get_image_size(const char *filename);
int load_image(const char *filename, uint8_t *addr);
int fread_targphys(uint64_t dst_addr, size_t nbytes, FILE *f);
int fread_targphys_ok(uint64_t dst_addr, size_t nbytes, FILE *f);
int read_targphys(int fd, uint64_t dst_addr, size_t nbytes);
