// The writable virtual FAT disk (":rw:"): the guest's sectors go to a
// temporary qcow overlay; after each write the guest's whole file system is
// read back through it and, when it holds together, its changes are made
// in the host directory and the in-memory image is rebuilt from it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "dm/block/vvfat.h"

enum { USED_DIRECTORY = 1, USED_FILE = 2, USED_ANY = 3, USED_ALLOCATED = 4 };

// One file or directory of a view of the disk. Paths are relative to the
// shared directory, "" for the root; every component is a plain name.
struct fat_node {
    std::string path;
    bool dir = false;
    uint32_t first_cluster = 0;
    uint32_t size = 0;
    std::vector<uint32_t> chain;
    int parent = -1;       // node index
    int entry_index = -1;  // of its short entry among the parent's entries
    int read_only = 0;
    std::vector<uint8_t> entries;  // a directory's clusters, in chain order
};

// A file system as the disk shows it: node 0 is the root.
struct fat_view {
    std::vector<fat_node> nodes;
    std::vector<uint8_t> fat;
};

struct vvfat_write_back {
    BlockDriverState *qcow = nullptr;
    char qcow_filename[1024] = "";
    int root_fd = -1;
    std::vector<uint8_t> used_clusters;
    // What the host directory holds, as the disk showed it last.
    fat_view host;
};

// The long-name assembly of one directory walk.
struct long_file_name {
    uint8_t name[1024];
    int checksum;
    int len;
    int sequence_number;
};
void lfn_init(long_file_name *lfn);
// 1: not a long-name entry; 0: taken in; -1 to -4: a broken sequence.
int parse_long_name(long_file_name *lfn, const direntry_t *entry);
// The complete long name that belongs to the short entry, or "".
std::string long_name_for(const long_file_name *lfn, const direntry_t *entry);

bool is_free(const direntry_t *e);
bool is_volume_label(const direntry_t *e);
bool is_long_name(const direntry_t *e);
bool is_short_name(const direntry_t *e);
bool is_directory(const direntry_t *e);
uint32_t begin_of_direntry(const direntry_t *e);

// Shared with the read-only disk.
uint32_t sector_to_cluster(const BDRVVVFATState *s, uint32_t sector);
mapping_t *find_mapping_for_cluster(BDRVVVFATState *s, uint32_t cluster);
uint8_t short_name_checksum(const direntry_t *entry);
void close_current_file(BDRVVVFATState *s);
int vvfat_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);

// The guest's file system through the overlay: 0 and the view when it
// holds together; -1 while the guest is in the middle of an update (or
// its entries are unusable, with a line saying why).
int read_guest_view(BDRVVVFATState *s, fat_view *view);
// The next cluster of a chain in a FAT of the disk's type.
uint32_t fat_entry(const BDRVVVFATState *s, const std::vector<uint8_t> &fat, uint32_t cluster);

// Makes the host directory hold the view: 0, or -1 with the directory as
// it was and a line on standard error saying what failed.
int replay_on_host(BDRVVVFATState *s, fat_view &view);
// The in-memory image becomes the view, its files read from the host.
int rebuild_image(BDRVVVFATState *s, const fat_view &view);

// The host directory, reached only below its descriptor: every component
// is opened without following links; names "", ".", ".." and those with
// '/' are refused. Each returns 0 or a negative errno value.
namespace host_dir {
bool plain_name(const std::string &name);
// A name in the root for something on its way; no guest name is one
// (the guest's view is never read from the host).
std::string temporary_name();
// Renames from to to, which must not exist; from must be no link.
int move(int root_fd, const std::string &from, const std::string &to);
int make_directory(int root_fd, const std::string &rel);
// Removes a file or an empty directory, which must be no link.
int remove(int root_fd, const std::string &rel, bool is_dir);
// A new temporary file in the root, open for writing.
int create_temporary(int root_fd, std::string *temp);
// Whether the directory rel holds names other than those given.
int holds_others(int root_fd, const std::string &rel, const std::vector<std::string> &names,
                 bool *others);
// The mode bits of rel, not following a link.
int mode_of(int root_fd, const std::string &rel, unsigned *mode);
}  // namespace host_dir

int vvfat_enable_write_back(BDRVVVFATState *s);
void vvfat_disable_write_back(BDRVVVFATState *s);
int vvfat_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
// 0 when nothing was pending or the replay succeeded; -1 while the guest's
// view does not hold together; else a negative code of the failing step.
int try_commit(BDRVVVFATState *s);
