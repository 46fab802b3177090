// The virtual FAT disk: a host directory tree presented to the guest as a
// FAT12/16 hard disk or floppy, built in memory at open. These are the
// records the disk is built of.
#pragma once

#include <stdint.h>

#include "dm/block/block.h"

// A growable array of fixed-size elements. Indices stay stable: elements
// only ever move when the array is told to insert or remove.
struct array_t {
    char *pointer;
    unsigned int size;       // bytes allocated
    unsigned int next;       // elements in use
    unsigned int item_size;  // bytes per element
};

void array_init(array_t *array, unsigned int item_size);
void array_free(array_t *array);
// Element i, or null outside the elements in use.
void *array_get(array_t *array, unsigned int index);
// Makes index i an element in use; false when memory runs out.
bool array_ensure_allocated(array_t *array, unsigned int index);
// Appends an element; null when memory runs out.
void *array_get_next(array_t *array);
int array_index(array_t *array, const void *element);

struct direntry_t {
    uint8_t name[8];
    uint8_t extension[3];
    uint8_t attributes;
    uint8_t reserved[2];
    uint16_t ctime;
    uint16_t cdate;
    uint16_t adate;
    uint16_t begin_hi;
    uint16_t mtime;
    uint16_t mdate;
    uint16_t begin;
    uint32_t size;
} __attribute__((packed));
static_assert(sizeof(direntry_t) == 32);

enum {
    MODE_UNDEFINED = 0,
    MODE_NORMAL = 1,
    MODE_MODIFIED = 2,
    MODE_DIRECTORY = 4,
    MODE_FAKED = 8,
    MODE_DELETED = 16,
    MODE_RENAMED = 32,
};

struct mapping_t {
    uint32_t begin, end;  // clusters [begin, end)
    int dir_index;        // the entry that names it
    int first_mapping_index;
    union {
        struct {
            uint32_t offset;
        } file;
        struct {
            int parent_mapping_index;
            int first_dir_index;
        } dir;
    } info;
    char *path;
    int mode;
    int read_only;
};

struct BDRVVVFATState {
    BlockDriverState *bs;
    unsigned int first_sectors_number;
    uint8_t first_sectors[0x40 * 0x200];
    int fat_type;
    array_t fat, directory, mapping;
    unsigned int cluster_size;
    unsigned int sectors_per_cluster;
    unsigned int sectors_per_fat;
    unsigned int sectors_of_root_directory;
    uint32_t last_cluster_of_root_directory;
    unsigned int faked_sectors;
    uint32_t sector_count;
    uint32_t cluster_count;
    uint32_t max_fat_value;
    int current_fd;
    mapping_t *current_mapping;
    unsigned char *cluster;
    unsigned char *cluster_buffer;
    unsigned int current_cluster;
    const char *path;
    int downcase_short_names;
    // With ":rw:": the overlay and what the host directory holds.
    struct vvfat_write_back *write_back;
};

extern BlockDriver bdrv_vvfat;
