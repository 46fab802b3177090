// The virtual FAT disk: the partition table, boot sector, both FAT copies
// and every directory cluster are built in memory when the drive opens;
// file clusters are read from the host files when the guest reads them.
#include "dm/block/vvfat.h"
#include "dm/block/vvfat_write_back.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dm/cutils.h"
#include "dm/osdep.h"

// The array: growth keeps indices; elements are found by index only.
void array_init(array_t *array, unsigned int item_size)
{
    // size counts the bytes allocated, while next counts the elements in use.
    array->pointer = nullptr;
    array->size = 0;
    array->next = 0;
    array->item_size = item_size;
}

// Leaves an empty array that keeps its item size, so a second call does nothing and new elements
// may be added.
void array_free(array_t *array)
{
    free(array->pointer);
    array->pointer = nullptr;
    array->size = array->next = 0;
}

// Null for an index past the elements in use. The pointer holds only until the array next grows,
// since growth may move the memory; keep an index across appends.
void *array_get(array_t *array, unsigned int index)
{
    return index < array->next ? array->pointer + size_t(index) * array->item_size : nullptr;
}

// Also raises next, so all elements up to index count as in use afterwards. Growth leaves 31
// elements to spare and does not clear the new memory. On failure the array is unchanged.
bool array_ensure_allocated(array_t *array, unsigned int index)
{
    if (size_t(index + 1) * array->item_size > array->size) {
        const size_t new_size = size_t(index + 32) * array->item_size;
        char *grown = static_cast<char *>(realloc(array->pointer, new_size));
        if (!grown)
            return false;
        array->pointer = grown;
        array->size = unsigned(new_size);
    }
    if (array->next <= index)
        array->next = index + 1;
    return true;
}

// Appends one zeroed element, or returns null when memory runs out. Pointers to earlier elements
// may be stale afterwards.
void *array_get_next(array_t *array)
{
    const unsigned int index = array->next;
    if (!array_ensure_allocated(array, index))
        return nullptr;
    array->next = index + 1;
    void *element = array_get(array, index);
    memset(element, 0, array->item_size);
    return element;
}

// The element must point into this array; nothing checks it.
int array_index(array_t *array, const void *element)
{
    return int((static_cast<const char *>(element) - array->pointer) / array->item_size);
}

// For each of the 11 name bytes the sum is rotated right by one bit (1 becomes 0x80) and the byte
// added. Long-name entries carry the result, which ties them to the short entry behind them.
uint8_t short_name_checksum(const direntry_t *entry)
{
    uint8_t name[11], sum = 0;
    memcpy(name, entry->name, 8);
    memcpy(name + 8, entry->extension, 3);
    for (uint8_t c : name)
        sum = uint8_t(((sum & 1) << 7 | sum >> 1) + c);
    return sum;
}

// Clusters count from 0 at the root directory, which fills clusters 0 and 1, so the first cluster
// after it is 2, as FAT numbers them. With 16 sectors per cluster, sector faked_sectors + 33 is in
// cluster 2. Sectors before the data area give 0 as well.
uint32_t sector_to_cluster(const BDRVVVFATState *s, uint32_t sector)
{
    return sector < s->faked_sectors ? 0 : (sector - s->faked_sectors) / s->sectors_per_cluster;
}

// Finds the mapping that holds the cluster, by its place in the sorted array.
mapping_t *find_mapping_for_cluster(BDRVVVFATState *s, uint32_t cluster)
{
    // Relies on mappings that are sorted by begin and do not overlap; init_directories hands out
    // clusters in index order, which gives that. A mapping covers begin up to but not including
    // end. Null means that no file or directory owns the cluster.
    unsigned lo = 0, hi = s->mapping.next;
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        auto *m = static_cast<mapping_t *>(array_get(&s->mapping, mid));
        if (cluster < m->begin)
            hi = mid;
        else if (cluster >= m->end)
            lo = mid + 1;
        else
            return m;
    }
    return nullptr;
}

// Forgetting the cluster number along with the file makes the next read_cluster fetch its data
// anew rather than trust the buffer.
void close_current_file(BDRVVVFATState *s)
{
    if (s->current_fd >= 0)
        close(s->current_fd);
    s->current_fd = -1;
    s->current_cluster = unsigned(-1);
}

namespace {

// The long-name value sets the read-only, hidden, system and label bits together, a mix that no
// ordinary entry has. The label value is the label bit plus the archive bit.
constexpr uint8_t kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrLongName = 0x0F,
                  kAttrVolumeLabel = 0x28;

// What the guest sees before the data area.
struct partition_t {
    uint8_t attributes;
    uint8_t start_CHS[3];
    uint8_t fs_type;
    uint8_t end_CHS[3];
    uint32_t start_sector_long;
    uint32_t length_sector_long;
} __attribute__((packed));
// The partition table has four slots of 16 bytes, from byte 446 up to the signature at 510.
static_assert(sizeof(partition_t) == 16);

BDRVVVFATState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVVFATState *>(bs->opaque);
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Stores one entry in the table's on-disk form. The cluster must lie inside the allocated table.
void fat_set(BDRVVVFATState *s, uint32_t cluster, uint32_t value)
{
    auto *fat = reinterpret_cast<uint8_t *>(s->fat.pointer);
    if (s->fat_type == 32) {
        put32(fat + size_t(cluster) * 4, value);
    } else if (s->fat_type == 16) {
        put16(fat + size_t(cluster) * 2, value);
    } else {
        // Two 12-bit entries share three bytes, and the neighbour's half byte must be kept. Value
        // 0xABC for cluster 2 puts BC in byte 3 and A in the low half of byte 4; for cluster 3 it
        // puts C in the high half of byte 4 and AB in byte 5.
        uint8_t *p = fat + size_t(cluster) * 3 / 2;
        if (cluster & 1) {
            p[0] = uint8_t((p[0] & 0x0F) | (value & 0x0F) << 4);
            p[1] = uint8_t(value >> 4);
        } else {
            p[0] = uint8_t(value);
            p[1] = uint8_t((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        }
    }
}

// The number is split over two fields; the high half is nonzero only for clusters above 65535,
// which FAT32 alone can have.
void set_begin_of_direntry(direntry_t *entry, uint32_t begin)
{
    entry->begin = uint16_t(begin);
    entry->begin_hi = uint16_t(begin >> 16);
}

// Local time in FAT's packed form. 13:45:30 becomes 13 << 11 | 45 << 5 | 15 = 0x6DAF, as seconds
// are kept in steps of two. Dates count years from 1980, and tm_year from 1900, hence the 80.
uint16_t fat_datetime(time_t time, bool want_time)
{
    struct tm t;
    localtime_r(&time, &t);
    if (want_time)
        return uint16_t(t.tm_sec / 2 | t.tm_min << 5 | t.tm_hour << 11);
    return uint16_t(t.tm_mday | (t.tm_mon + 1) << 5 | (t.tm_year - 80) << 9);
}

// The name's long-name entries, appended last chunk first.
bool append_long_name(BDRVVVFATState *s, const char *filename)
{
    // Room for 129 characters of two bytes and a two-byte terminator, 260 in all, plus the padding
    // up to a multiple of 26.
    uint8_t buffer[260 + 26];
    const size_t chars = strnlen(filename, 129);
    size_t length = 0;
    for (size_t i = 0; i < chars; i++) {
        buffer[length++] = uint8_t(filename[i]);
        buffer[length++] = 0;
    }
    buffer[length++] = 0;
    buffer[length++] = 0;
    while (length % 26)
        buffer[length++] = 0xFF;
    // One entry holds 13 characters, so this is chars / 13 rounded up. A name of exactly 13 gives
    // 51 / 26 = 1: its terminator would open a second chunk, which is not written. A name of 14
    // gives 2.
    const unsigned n = unsigned(2 * chars + 25) / 26;
    // Where the 13 characters sit in an entry: the gaps leave room for the attribute at 11, the
    // checksum at 13 and the cluster field at 26.
    static const uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (unsigned i = 0; i < n; i++) {
        auto *entry = static_cast<uint8_t *>(array_get_next(&s->directory));
        if (!entry)
            return false;
        // The last chunk goes first and carries the 0x40 mark: a name of 14 characters yields
        // entries numbered 0x42 and 0x01. Byte 13 stays zero until create_short_entry knows the
        // checksum.
        const unsigned chunk = n - 1 - i;
        entry[0] = uint8_t((chunk + 1) | (i == 0 ? 0x40 : 0));
        entry[11] = kAttrLongName;
        for (unsigned k = 0; k < 13; k++) {
            entry[kOffsets[k]] = buffer[chunk * 26 + 2 * k];
            entry[kOffsets[k] + 1] = buffer[chunk * 26 + 2 * k + 1];
        }
    }
    return true;
}

// Zero is caught by the first comparison, before strchr could match it against the string's own
// terminator.
uint8_t short_name_char(uint8_t c)
{
    if (c <= 0x20 || c > 0x7F || strchr(".*?<>|\":/\\[];,+='", c))
        return '_';
    return uint8_t(toupper(c));
}

// The 8.3 name of a host name: base and extension, blank-filled, made of
// the characters a short name may hold.
void make_short_name(uint8_t (&b)[11], const char *filename)
{
    memset(b, ' ', sizeof b);
    // The last dot splits the name, and a leading dot alone does not: archive.tar.gz gives
    // ARCHIVE_ and GZ, while .profile has no extension and gives _PROFILE.
    const char *dot = strrchr(filename, '.');
    if (dot == filename)
        dot = nullptr;
    const size_t base = dot ? size_t(dot - filename) : strlen(filename);
    memcpy(b, filename, base < 8 ? base : 8);
    if (dot) {
        const size_t ext = strlen(dot + 1);
        memcpy(b + 8, dot + 1, ext < 3 ? ext : 3);
    }
    // Blanks at the end are filler and stay; blanks further in are part of the name and become
    // underscores. The base loop stops at its first character, so that one is converted even when
    // it is blank.
    int i = 10;
    while (i >= 8 && b[i] == ' ')
        i--;
    for (; i >= 8; i--)
        b[i] = short_name_char(b[i]);
    i = 7;
    while (i > 0 && b[i] == ' ')
        i--;
    for (; i >= 0; i--)
        b[i] = short_name_char(b[i]);
}

// The short names a directory's entries hold so far; and for each name
// that host names shorten to, the one the last of them was given: the names
// before it in the counting sequence are all taken, so the next such host
// name starts there (a folder of many names that shorten alike is listed
// in linear time).
struct short_names {
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, std::string> last_given;
};

// The 11 bytes of name and extension.
std::string short_name_key(const uint8_t *name)
{
    return std::string(reinterpret_cast<const char *>(name), 11);
}

// FOO becomes FOO~~~~0, then FOO~~~~1, while the name is taken.
void next_short_name(uint8_t (&b)[11])
{
    // Only a base shorter than 8 characters is filled with tildes. A full one gives up its last
    // characters to the counter: FILENAME, FILENAM0, up to FILENAM9, then FILENA00. The first
    // character is never changed.
    if (b[7] == ' ')
        for (int j = 6; j > 0 && b[j] == ' '; j--)
            b[j] = '~';
    int j = 7;
    while (j > 0 && b[j] == '9')
        b[j--] = '0';
    if (j > 0)
        b[j] = isdigit(b[j]) ? uint8_t(b[j] + 1) : '0';
}

// Appends the long-name entries and then the short entry, which must directly follow them. The dot
// entries get no long name and keep their name as it is. Null when memory runs out.
direntry_t *create_short_entry(BDRVVVFATState *s, short_names *names, const char *filename,
                               bool dot_entry)
{
    uint8_t b[11];
    if (dot_entry) {
        memset(b, ' ', sizeof b);
        memcpy(b, filename, strlen(filename));
    } else {
        if (!append_long_name(s, filename))
            return nullptr;
        // Must agree with the number of entries append_long_name adds, including its limit of 129
        // characters, or the checksums below would land in the wrong entries.
        const unsigned long_entries = (unsigned(2 * strnlen(filename, 129)) + 25) / 26;
        make_short_name(b, filename);
        const unsigned end = s->directory.next;
        // The map creates an empty string for a base name seen for the first time; empty means
        // that counting starts from the plain name.
        std::string &last = names->last_given[short_name_key(b)];
        if (!last.empty())
            memcpy(b, last.data(), sizeof b);
        while (names->taken.count(short_name_key(b)))
            next_short_name(b);
        last = short_name_key(b);
        direntry_t probe;
        memcpy(probe.name, b, 11);
        const uint8_t sum = short_name_checksum(&probe);
        // The checksum depends on the final short name, so it is filled in only now, in the
        // entries just appended.
        for (unsigned i = end - long_entries; i < end; i++)
            static_cast<uint8_t *>(array_get(&s->directory, i))[13] = sum;
    }
    auto *entry = static_cast<direntry_t *>(array_get_next(&s->directory));
    if (entry) {
        memcpy(entry->name, b, 11);
        names->taken.insert(short_name_key(b));
    }
    return entry;
}

// Names the disk does not show: a file that cannot be read (its sectors
// would read as zeros the guest might write back) and, on a writable disk,
// a link (the write-back stays inside the directory).
bool left_out(const BDRVVVFATState *s, const char *path, const struct stat &st)
{
    // st describes the target of a link, so the name itself needs an lstat of its own.
    struct stat own;
    if (s->write_back && lstat(path, &own) == 0 && S_ISLNK(own.st_mode)) {
        fprintf(stderr, "vvfat: %s is a link, left out\n", path);
        return true;
    }
    // An empty file has no data to read, and directories are opened later by list_directory.
    if (S_ISDIR(st.st_mode) || st.st_size == 0)
        return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vvfat: %s cannot be read, left out\n", path);
        return true;
    }
    close(fd);
    return false;
}

// One name of a directory: its entries, and a mapping for a non-empty file
// or a subdirectory. -1 when memory runs out.
int add_name(BDRVVVFATState *s, int mapping_index, short_names *names, const char *dirname,
             const char *name, uint32_t first_cluster, uint32_t parent_cluster)
{
    const bool dot = !strcmp(name, ".") || !strcmp(name, "..");
    char *path = static_cast<char *>(malloc(strlen(dirname) + strlen(name) + 2));
    if (!path)
        return -1;
    sprintf(path, "%s/%s", dirname, name);
    struct stat st;
    // A name whose stat fails, such as a dangling link or a file just removed, is skipped without
    // failing the whole listing.
    if (stat(path, &st) < 0 || (!dot && left_out(s, path, st))) {
        free(path);
        return 0;
    }
    direntry_t *entry = create_short_entry(s, names, name, dot);
    if (!entry) {
        free(path);
        return -1;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    entry->attributes = is_dir ? kAttrDirectory : kAttrArchive;
    entry->ctime = fat_datetime(st.st_ctime, true);
    entry->cdate = fat_datetime(st.st_ctime, false);
    entry->adate = fat_datetime(st.st_atime, false);
    entry->mtime = fat_datetime(st.st_mtime, true);
    entry->mdate = fat_datetime(st.st_mtime, false);
    // "." points to this directory and ".." to its parent. The root begins at cluster 0, so a ".."
    // that leads to the root holds 0, as FAT requires.
    if (dot)
        set_begin_of_direntry(entry, name[1] ? parent_cluster : first_cluster);
    entry->size = is_dir ? 0 : uint32_t(st.st_size);
    // These names get no mapping, so the path is freed here; otherwise the mapping takes it over
    // and vvfat_close frees it. An empty file keeps 0 as its first cluster.
    if (dot || (!is_dir && st.st_size == 0)) {
        free(path);
        return 0;
    }
    const int dir_index = array_index(&s->directory, entry);
    auto *child = static_cast<mapping_t *>(array_get_next(&s->mapping));
    if (!child) {
        free(path);
        return -1;
    }
    // For now end holds the file's size in bytes. init_directories turns it into a cluster number
    // when it reaches the mapping; for a directory, read_directory replaces it.
    child->end = uint32_t(st.st_size);
    child->dir_index = dir_index;
    child->first_mapping_index = -1;
    child->path = path;
    child->read_only = !(st.st_mode & S_IWUSR);
    if (is_dir) {
        child->mode = MODE_DIRECTORY;
        child->info.dir.parent_mapping_index = mapping_index;
    } else {
        child->mode = MODE_UNDEFINED;
        child->info.file.offset = 0;
    }
    return 0;
}

// The names of a host directory in its listing order, with "." and ".."
// first as a FAT directory has them (none in the root); false when it
// cannot be listed.
bool list_directory(const char *dirname, bool root, std::vector<std::string> *names)
{
    DIR *dir = opendir(dirname);
    if (!dir)
        return false;
    if (!root)
        *names = {".", ".."};
    // The host's own dot entries are dropped: a subdirectory has them in front already, and the
    // root must have none.
    while (const dirent *d = readdir(dir))
        if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
            names->push_back(d->d_name);
    closedir(dir);
    return true;
}

// Lists the directory of mapping i into the directory array and appends a
// mapping for each of its non-empty files and subdirectories.
int read_directory(BDRVVVFATState *s, int mapping_index)
{
    // This pointer goes stale once add_name appends a mapping. What is needed later is copied out
    // first, and the mapping is fetched again after the listing.
    auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, unsigned(mapping_index)));
    const uint32_t first_cluster = mapping->begin;
    const bool root = mapping_index == 0;
    // The root starts at index 0 to take in the volume label that init_directories has already
    // appended.
    const unsigned first_dir_index = root ? 0 : s->directory.next;
    mapping->info.dir.first_dir_index = int(first_dir_index);
    const int parent_index = mapping->info.dir.parent_mapping_index;
    const uint32_t parent_cluster =
        parent_index < 0 ? uint32_t(-1)
                         : static_cast<mapping_t *>(array_get(&s->mapping, unsigned(parent_index)))->begin;
    // The path stays the mapping's while mappings are appended.
    const char *dirname = mapping->path;
    std::vector<std::string> names;
    if (!list_directory(dirname, root, &names)) {
        mapping->end = mapping->begin;
        fprintf(stderr, "Could not read directory %s\n", dirname);
        return -1;
    }
    short_names dir_short_names;  // the root's label among them
    // In a subdirectory this loop finds nothing, as its first entry is yet to come; in the root it
    // finds the label.
    for (unsigned i = first_dir_index; i < s->directory.next; i++) {
        auto *e = static_cast<direntry_t *>(array_get(&s->directory, i));
        if (e->attributes != kAttrLongName)
            dir_short_names.taken.insert(short_name_key(e->name));
    }
    for (const std::string &name : names)
        if (add_name(s, mapping_index, &dir_short_names, dirname, name.c_str(), first_cluster,
                     parent_cluster) != 0)
            return -1;
    // Whole clusters; the root fills its two.
    const unsigned per_cluster = 16 * s->sectors_per_cluster;
    // An entry is 32 bytes, 16 to a sector. With 16 sectors per cluster, 300 entries are padded to
    // 512. The padding is zeroed, which marks the end of a FAT directory.
    while ((s->directory.next - first_dir_index) % per_cluster)
        if (!array_get_next(&s->directory))
            return -1;
    while (root && s->directory.next - first_dir_index < 2 * per_cluster)
        if (!array_get_next(&s->directory))
            return -1;
    mapping = static_cast<mapping_t *>(array_get(&s->mapping, unsigned(mapping_index)));
    mapping->end = first_cluster + (s->directory.next - first_dir_index) * 32 / s->cluster_size;
    // The entry in the parent directory was made before this directory had a cluster, so its start
    // is filled in now.
    if (!root)
        set_begin_of_direntry(
            static_cast<direntry_t *>(array_get(&s->directory, unsigned(mapping->dir_index))),
            first_cluster);
    return 0;
}

// Lays the tree out: every directory and file gets its clusters, breadth
// first, and its FAT chain.
int init_directories(BDRVVVFATState *s, const char *dirname)
{
    // The mapping array doubles as the work queue: read_directory appends to it while the loop
    // below walks it. Clusters are handed out in that same order, which keeps the array sorted for
    // find_mapping_for_cluster.
    array_init(&s->mapping, sizeof(mapping_t));
    array_init(&s->directory, sizeof(direntry_t));
    auto *label = static_cast<direntry_t *>(array_get_next(&s->directory));
    if (!label)
        return -1;
    // Blank-filled, as a FAT label is: a zero in its last place makes the
    // label one that file-system checks remove.
    memcpy(label->name, "GORF VVFAT ", 11);
    label->attributes = kAttrVolumeLabel;

    // The data area begins after the leading sectors and both FAT copies. cluster_count also
    // includes the root's two clusters.
    s->faked_sectors = s->first_sectors_number + 2 * s->sectors_per_fat;
    s->cluster_count = sector_to_cluster(s, s->sector_count);

    auto *root = static_cast<mapping_t *>(array_get_next(&s->mapping));
    if (!root)
        return -1;
    root->dir_index = 0;
    root->info.dir.parent_mapping_index = -1;
    root->first_mapping_index = -1;
    root->path = strdup(dirname);
    root->mode = MODE_DIRECTORY;
    if (!root->path)
        return -1;
    // Borrowed from the root mapping, which owns the string; it is not to be freed on its own.
    s->path = root->path;

    uint32_t cluster = 0;
    for (unsigned i = 0; i < s->mapping.next; i++) {
        auto *m = static_cast<mapping_t *>(array_get(&s->mapping, i));
        if (m->mode & MODE_DIRECTORY) {
            m->begin = cluster;
            if (read_directory(s, int(i)) != 0)
                return -1;
            // The listing may have moved the array, so the old pointer cannot be used.
            m = static_cast<mapping_t *>(array_get(&s->mapping, i));
            // The FAT12/16 root area is the first two clusters: a larger root
            // would put every data cluster one place off.
            if (i == 0 && m->end > 2) {
                fprintf(stderr, "Directory %s has too many entries for its FAT%d root\n",
                        dirname, s->fat_type);
                return -1;
            }
        } else {
            m->mode = MODE_NORMAL;
            m->begin = cluster;
            if (m->end > 0) {
                // Turns the size in bytes into the end cluster, rounding up. With 8192-byte
                // clusters, 8192 bytes take one cluster and 8193 take two.
                m->end = m->begin + 1 + (m->end - 1) / s->cluster_size;
                set_begin_of_direntry(
                    static_cast<direntry_t *>(array_get(&s->directory, unsigned(m->dir_index))),
                    m->begin);
            }
        }
        // The root has no chain, since its place is fixed. Any other mapping is one unbroken run:
        // clusters 5 to 7 become 5 to 6, 6 to 7, and 7 to the end mark.
        if (i > 0) {
            for (uint32_t c = m->begin; c + 1 < m->end; c++)
                fat_set(s, c, c + 1);
            fat_set(s, m->end - 1, s->max_fat_value);
        }
        cluster = m->end;
        if (cluster > s->cluster_count) {
            fprintf(stderr, "Directory does not fit in FAT%d\n", s->fat_type);
            return -1;
        }
    }
    auto *m0 = static_cast<mapping_t *>(array_get(&s->mapping, 0));
    s->sectors_of_root_directory = m0->end * s->sectors_per_cluster;
    s->last_cluster_of_root_directory = m0->end;
    // Entries 0 and 1 are reserved in a FAT and stand for no data cluster. write_boot_sector later
    // puts the media byte into the first of them.
    fat_set(s, 0, s->max_fat_value);
    fat_set(s, 1, s->max_fat_value);
    return 0;
}

// Needs the finished directory layout and the FAT, as it records the root's size and writes into
// the table. The geometry must still be set as well.
void write_boot_sector(BDRVVVFATState *s, const BlockDriverState *bs)
{
    // The boot sector is the last of the leading sectors: number 63 on a partitioned disk, 0 on a
    // floppy.
    uint8_t *b = s->first_sectors + (s->first_sectors_number - 1) * 0x200;
    b[0] = 0xEB, b[1] = 0x3E, b[2] = 0x90;
    memcpy(b + 3, "GORF    ", 8);
    put16(b + 11, 0x200);
    b[13] = uint8_t(s->sectors_per_cluster);
    put16(b + 14, 1);
    b[16] = 2;
    // The number of root entries, 16 to a sector: 32 sectors give 512.
    put16(b + 17, s->sectors_of_root_directory * 0x10);
    // The 16-bit count is used when the size fits; otherwise it is zero and the 32-bit field at 32
    // holds the size. The hard disk's 1032192 sectors take the second way.
    put16(b + 19, s->sector_count > 0xFFFF ? 0 : s->sector_count);
    b[21] = s->fat_type == 12 && s->sector_count == 5760 ? 0xF9 : 0xF8;
    // The first byte of the FAT must repeat the media byte of the boot sector.
    reinterpret_cast<uint8_t *>(s->fat.pointer)[0] = b[21];
    put16(b + 22, s->sectors_per_fat);
    put16(b + 24, uint32_t(bs->secs));
    put16(b + 26, uint32_t(bs->heads));
    // The sectors in front of this one: 63 on a partitioned disk, matching the start that
    // write_mbr gives the partition.
    put32(b + 28, s->first_sectors_number == 1 ? 0 : 0x3F);
    put32(b + 32, s->sector_count > 0xFFFF ? s->sector_count : 0);
    b[36] = s->fat_type == 12 ? 0 : 0x80;
    b[37] = 0;
    // This signature says that the serial number, label and type that follow are present.
    b[38] = 0x29;
    put32(b + 39, 0xFABE1AFD);
    memcpy(b + 43, "GORF VVFAT ", 11);
    memcpy(b + 54, s->fat_type == 12 ? "FAT12   " : s->fat_type == 16 ? "FAT16   " : "FAT32   ", 8);
    b[510] = 0x55, b[511] = 0xAA;
}

// 1 when the sector lies beyond the geometry (all three bytes 0xFF).
int sector2CHS(const BlockDriverState *bs, uint8_t *chs, uint32_t sector)
{
    const uint32_t track = sector / uint32_t(bs->secs);
    const uint32_t cylinder = track / uint32_t(bs->heads);
    if (cylinder >= uint32_t(bs->cyls)) {
        chs[0] = chs[1] = chs[2] = 0xFF;
        return 1;
    }
    // The bytes are head, sector and cylinder. Sectors count from 1, and the top two bits of a
    // 10-bit cylinder share the sector's byte. With 16 heads and 63 sectors per track, sector 63
    // is head 1, sector 1, cylinder 0.
    chs[0] = uint8_t(track % uint32_t(bs->heads));
    chs[1] = uint8_t((sector % uint32_t(bs->secs) + 1) | (cylinder >> 8) << 6);
    chs[2] = uint8_t(cylinder);
    return 0;
}

void write_mbr(BDRVVVFATState *s, const BlockDriverState *bs)
{
    uint8_t *mbr = s->first_sectors;
    memset(mbr, 0, 512);
    put32(mbr + 440, 0xBE1AFDFA);
    partition_t p{};
    p.attributes = 0x80;
    // A plain | rather than || so that the end address is filled in even when the start already
    // lies past the geometry.
    const bool past = sector2CHS(bs, p.start_CHS, s->first_sectors_number - 1) |
                      sector2CHS(bs, p.end_CHS, s->sector_count - 1);
    p.start_sector_long = s->first_sectors_number - 1;
    // The partition runs from the boot sector to the end of the disk, with the boot sector counted
    // in: 1032184 - 64 + 1 = 1032121 sectors for the default disk.
    p.length_sector_long = s->sector_count - s->first_sectors_number + 1;
    p.fs_type = s->fat_type == 12 ? 0x01 : s->fat_type == 16 ? (past ? 0x0E : 0x06) : (past ? 0x0C : 0x0B);
    memcpy(mbr + 446, &p, sizeof p);
    mbr[510] = 0x55, mbr[511] = 0xAA;
}

// The host directory a "fat:" name gives: after its last ':', except that
// a drive letter's colon keeps its letter; no trailing '/'.
void directory_of(const char *name, char *out, int size)
{
    // There is a colon to find, as vvfat_open has checked the prefix. fat:rw:/srv/x/ gives /srv/x,
    // and fat:c:/dos gives c:/dos because a single letter stands between two colons.
    const char *colon = strrchr(name, ':');
    const char *dir = colon + 1;
    if (colon - name >= 2 && colon[-2] == ':' && isalpha(uint8_t(colon[-1])))
        dir = colon - 1;
    pstrcpy(out, size, dir);
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '/')
        out[n - 1] = 0;
}

// Also the way out of a failed open. Each mapping owns its path, so the paths are freed before the
// array that holds them; s->path goes with the root's.
void vvfat_close(BlockDriverState *bs)
{
    BDRVVVFATState *s = state_of(bs);
    vvfat_disable_write_back(s);
    close_current_file(s);
    for (unsigned i = 0; i < s->mapping.next; i++)
        free(static_cast<mapping_t *>(array_get(&s->mapping, i))->path);
    array_free(&s->fat);
    array_free(&s->directory);
    array_free(&s->mapping);
    free(s->cluster_buffer);
    s->cluster_buffer = nullptr;
}

// The steps build on each other: the geometry and FAT type fix the table size, the table must
// exist before directories are chained in it, the boot sector records the result, and writing is
// enabled last.
int vvfat_open(BlockDriverState *bs, const char *filename, int)
{
    BDRVVVFATState *s = state_of(bs);
    s->bs = bs;
    s->current_fd = -1;
    s->current_cluster = unsigned(-1);
    s->fat_type = 16;
    s->sectors_per_cluster = 0x10;
    s->first_sectors_number = 0x40;
    // 1024 * 16 * 63 = 1032192 sectors, or 504 MB.
    bs->cyls = 1024, bs->heads = 16, bs->secs = 63;
    bs->read_only = 1;
    s->downcase_short_names = 1;
    const char *rest;
    if (!strstart(filename, "fat:", &rest))
        return -1;
    // Options are found anywhere in the name but need a colon on both sides; the one that ends the
    // prefix serves as the first.
    if (strstr(filename, ":floppy:")) {
        s->fat_type = 12;
        s->sectors_per_cluster = 2;
        s->first_sectors_number = 1;
        bs->cyls = 80, bs->heads = 2, bs->secs = 36;
    }
    s->sector_count = uint32_t(bs->cyls * bs->heads * bs->secs);
    if (strstr(filename, ":32:")) {
        fprintf(stderr, "Big fat greek warning: FAT32 has not been tested. You are welcome to do so!\n");
        s->fat_type = 32;
    } else if (strstr(filename, ":16:")) {
        s->fat_type = 16;
    } else if (strstr(filename, ":12:")) {
        s->fat_type = 12;
        s->sector_count = 2880;
    }
    const bool writable = strstr(filename, ":rw:") != nullptr;
    // Created before the tree is listed because left_out drops links only when it is set. It is
    // enabled after the layout is complete.
    if (writable)
        s->write_back = new vvfat_write_back;
    char dirname[1024];
    directory_of(filename, dirname, sizeof dirname);
    bs->total_sectors = int64_t(bs->cyls) * bs->heads * bs->secs;

    s->cluster_size = s->sectors_per_cluster * 0x200;
    s->cluster_buffer = static_cast<unsigned char *>(calloc(1, s->cluster_size));
    // The sectors one FAT sector accounts for, itself included. FAT16 has 256 entries in a sector,
    // each for 16 sectors, so k is 4097 and the table takes (1032192 + 4097) / 4097 = 252 sectors.
    const unsigned k = s->sectors_per_cluster * 0x1000 / unsigned(s->fat_type) + 1;
    s->sectors_per_fat = (s->sector_count + k) / k;
    const unsigned fat_elements = s->fat_type == 12 ? s->sectors_per_fat * 768
                                                    : s->sectors_per_fat * 512 / unsigned(s->fat_type / 8);
    array_init(&s->fat, s->fat_type == 12 ? 1 : unsigned(s->fat_type / 8));
    s->max_fat_value = s->fat_type == 12 ? 0xFFF : s->fat_type == 16 ? 0xFFFF : 0x0FFFFFFF;
    // Asking for the last index allocates the whole table and marks it in use. The memory comes
    // uncleared, hence the memset below, which makes every cluster free.
    if (!s->cluster_buffer || !array_ensure_allocated(&s->fat, fat_elements - 1)) {
        vvfat_close(bs);
        return -1;
    }
    memset(s->fat.pointer, 0, size_t(fat_elements) * s->fat.item_size);
    if (init_directories(s, dirname) != 0) {
        vvfat_close(bs);
        return -1;
    }
    write_boot_sector(s, bs);
    // Cuts the disk to whole clusters: 568 sectors before the data and 64476 clusters of 16 make
    // 1032184, eight fewer than the geometry holds.
    s->sector_count = s->faked_sectors + s->sectors_per_cluster * s->cluster_count;
    // The geometry may be cleared for a floppy only now that the boot sector has recorded it.
    if (s->first_sectors_number == 0x40)
        write_mbr(s, bs);
    else
        bs->cyls = bs->heads = bs->secs = 0;  // the controller judges a floppy by its size
    if (writable) {
        if (vvfat_enable_write_back(s) != 0) {
            vvfat_close(bs);
            return -1;
        }
        bs->read_only = 0;
    }
    return 0;
}

bool open_mapping_file(BDRVVVFATState *s, mapping_t *m)
{
    // Compares paths rather than mappings, so another mapping of the same file reuses the open
    // descriptor. If the open below fails, the current file and mapping stay as they were.
    if (s->current_mapping && s->current_fd >= 0 && !strcmp(s->current_mapping->path, m->path)) {
        s->current_mapping = m;
        return true;
    }
    int fd = open(m->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (s->current_fd >= 0)
        close(s->current_fd);
    s->current_fd = fd;
    // The buffer still holds a cluster of the previous file, so it must not count as current.
    s->current_cluster = unsigned(-1);
    s->current_mapping = m;
    return true;
}

// On success s->cluster points to the cluster's bytes, either in the directory array or in
// cluster_buffer. The next call may change both the pointer and the buffer.
bool read_cluster(BDRVVVFATState *s, uint32_t cluster)
{
    if (s->current_cluster == cluster)
        return true;
    // Trying the last mapping first spares consecutive reads of one file the search.
    mapping_t *m = s->current_mapping;
    if (!m || cluster < m->begin || cluster >= m->end)
        m = find_mapping_for_cluster(s, cluster);
    if (!m)
        return false;
    if (m->mode & MODE_DIRECTORY) {
        // The descriptor must belong to current_mapping. As that becomes a directory here, the
        // file is closed, or open_mapping_file could take it for the wrong path.
        if (s->current_fd >= 0)
            close(s->current_fd);
        s->current_fd = -1;
        s->current_mapping = m;
        // With 16 sectors per cluster, a directory's second cluster starts 256 entries after its
        // first.
        const unsigned entry = unsigned(m->info.dir.first_dir_index) +
                               (cluster - m->begin) * 16 * s->sectors_per_cluster;
        s->cluster = static_cast<unsigned char *>(array_get(&s->directory, entry));
        if (!s->cluster)
            return false;
        s->current_cluster = cluster;
        return true;
    }
    if (!open_mapping_file(s, m))
        return false;
    const off_t at = off_t(cluster - m->begin) * s->cluster_size + m->info.file.offset;
    // A file may end inside its last cluster, and the read then returns less than asked. Clearing
    // first makes the rest zeros instead of remains of the cluster read before.
    memset(s->cluster_buffer, 0, s->cluster_size);
    if (lseek(s->current_fd, at, SEEK_SET) != at ||
        gorf_read(s->current_fd, s->cluster_buffer, s->cluster_size) < 0) {
        // The buffer has been cleared already, so its old number must go too.
        s->current_cluster = unsigned(-1);
        return false;
    }
    s->cluster = s->cluster_buffer;
    s->current_cluster = cluster;
    return true;
}

// The sectors the guest wrote since the last replay: 0, or the count of
// them from sector_num on (at most nb_sectors), read into buf; -1 when the
// overlay fails.
int read_overlay(BDRVVVFATState *s, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    if (!s->write_back)
        return 0;
    BlockDriverState *qcow = s->write_back->qcow;
    int n = 0;
    // Only a run that starts at sector_num counts; if that sector was not written, the caller
    // takes it from the generated disk and asks again for the next.
    if (!qcow->drv->bdrv_is_allocated(qcow, sector_num, nb_sectors, &n))
        return 0;
    return n > 0 && qcow->drv->bdrv_read(qcow, sector_num, buf, n) < 0 ? -1 : n;
}

}  // namespace

// What the guest has written takes precedence over the generated sectors, including those of the
// FAT and directories. A request that leaves the disk fails when it gets there, with the sectors
// before it already in buf.
int vvfat_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    BDRVVVFATState *s = state_of(bs);
    const size_t fat_bytes = size_t(s->sectors_per_fat) * 0x200;
    for (int i = 0; i < nb_sectors; i++, sector_num++, buf += 0x200) {
        if (sector_num < 0 || sector_num >= s->sector_count)
            return -1;
        const int n = read_overlay(s, sector_num, buf, nb_sectors - i);
        if (n < 0)
            return -1;
        if (n > 0) {
            // Steps over n - 1 sectors, and the loop's own increment adds the last one.
            i += n - 1, sector_num += n - 1, buf += (n - 1) * 0x200;
            continue;
        }
        const uint32_t sector = uint32_t(sector_num);
        if (sector < s->first_sectors_number) {
            memcpy(buf, s->first_sectors + sector * 0x200, 0x200);
        } else if (sector < s->faked_sectors) {
            // Both FAT copies are served from the one table. With 252 sectors per FAT, sectors 64
            // and 316 give the same bytes.
            const size_t at = (sector - s->first_sectors_number) * size_t(0x200) % fat_bytes;
            memcpy(buf, s->fat.pointer + at, 0x200);
        } else {
            const uint32_t in_data = sector - s->faked_sectors;
            const uint32_t cluster = in_data / s->sectors_per_cluster;
            // read_cluster fails both for a cluster nobody owns and for one whose host file cannot
            // be read; looking up the mapping tells them apart.
            if (read_cluster(s, cluster))
                memcpy(buf, s->cluster + (in_data % s->sectors_per_cluster) * 0x200, 0x200);
            else if (find_mapping_for_cluster(s, cluster))
                return -1;  // a host file that cannot be read is no run of zeros
            else
                memset(buf, 0, 0x200);
        }
    }
    return 0;
}

namespace {

int vvfat_is_allocated(BlockDriverState *bs, int64_t sector_num, int nb_sectors, int *n)
{
    // Sectors inside the disk count as allocated, and the run is cut at its end: 20 sectors asked
    // for with 10 left give 10. Past the end the result is 0.
    const int64_t left = int64_t(state_of(bs)->sector_count) - sector_num;
    *n = nb_sectors < left ? nb_sectors : int(left);
    return nb_sectors < left || left >= 0;
}

}  // namespace

// No probe is given, since there is no image file to recognise: the disk is chosen by the fat
// prefix that vvfat_open requires.
BlockDriver bdrv_vvfat = {
    .format_name = "vvfat",
    .instance_size = sizeof(BDRVVVFATState),
    .bdrv_open = vvfat_open,
    .bdrv_read = vvfat_read,
    .bdrv_write = vvfat_write,
    .bdrv_close = vvfat_close,
    .bdrv_is_allocated = vvfat_is_allocated,
    .protocol_name = "fat",
};
