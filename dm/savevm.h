// The buffered big-endian stream that devices write their state through,
// and the registry of named, versioned state sections.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct BlockDriverState;

#define IO_BUF_SIZE 32768

struct GORFFile {
    FILE *outfile;
    BlockDriverState *bs;  // never set in this system
    int is_file;
    int is_writable;
    int64_t base_offset;
    int64_t buf_offset;  // file position of buf[0]
    int buf_index;
    int buf_size;
    uint8_t buf[IO_BUF_SIZE];
};

typedef void SaveStateHandler(GORFFile *f, void *opaque);
typedef int LoadStateHandler(GORFFile *f, void *opaque, int version_id);

struct SaveStateEntry {
    char idstr[256];
    int instance_id;
    int version_id;
    SaveStateHandler *save_state;
    LoadStateHandler *load_state;
    void *opaque;
    SaveStateEntry *next;
};

extern SaveStateEntry *first_se;
// The format version of the save file being loaded.
extern int loadvm_version_id;

GORFFile *gorf_fopen(const char *filename, const char *mode);
void gorf_fflush(GORFFile *f);
// 0, or -1 when any of the stream's writes failed.
int gorf_fclose(GORFFile *f);
int64_t gorf_ftell(GORFFile *f);
int64_t gorf_fseek(GORFFile *f, int64_t pos, int whence);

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

int register_savevm(const char *idstr, int instance_id, int version_id,
                    SaveStateHandler *save_state, LoadStateHandler *load_state, void *opaque);

GORFFile *gorf_fdopen(int fd, const char *mode);
// Takes over an open C stream (such as the state dump).
GORFFile *gorf_fopen_stream(FILE *stream, int writable);

// Writes every section into the state dump; the name only labels failures.
void do_savevm(const char *name);
// Reads a save file and hands each section to its registered handler.
void do_loadvm(const char *name);
// The "ram" section: guest RAM stays with the hypervisor, so it is empty.
void ram_save(GORFFile *f, void *opaque);
int ram_load(GORFFile *f, void *opaque, int version_id);
// The monitor's "delvm" and "info snapshots" on the drives' internal
// snapshots (built with the block layer).
void do_delvm(const char *name);
void do_info_snapshots(void);
