// Services of runtime subsystems built elsewhere that device code calls:
// saved-state sections with their big-endian stream helpers, and the
// monitor's output. neighbour_services.cpp holds weak stand-ins until their
// own subsystem is linked in.
#pragma once

#include <stdint.h>

struct GORFFile;
typedef void SaveStateHandler(GORFFile *f, void *opaque);
typedef int LoadStateHandler(GORFFile *f, void *opaque, int version_id);

int register_savevm(const char *idstr, int instance_id, int version_id,
                    SaveStateHandler *save_state, LoadStateHandler *load_state, void *opaque);
void gorf_put_byte(GORFFile *f, int v);
void gorf_put_be16(GORFFile *f, unsigned int v);
void gorf_put_be32(GORFFile *f, unsigned int v);
void gorf_put_be64(GORFFile *f, uint64_t v);
void gorf_put_buffer(GORFFile *f, const uint8_t *buf, int size);
int gorf_get_byte(GORFFile *f);
unsigned int gorf_get_be16(GORFFile *f);
unsigned int gorf_get_be32(GORFFile *f);
uint64_t gorf_get_be64(GORFFile *f);
int gorf_get_buffer(GORFFile *f, uint8_t *buf, int size);
// The format version of the save file being loaded.
extern int loadvm_version_id;

void term_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
