// The guest's file system as the writable disk shows it, read back whole
// through the overlay: every directory, its names and every chain. All of
// it is the guest's to write, so every cluster number, chain and name is
// checked before it is used: a chain that loops or leaves the disk, a size
// that disagrees with its chain or a name that is no plain file name
// leaves the view unusable.
#include "dm/block/vvfat_write_back.h"

#include <stdio.h>
#include <string.h>

#include <set>

namespace {

// read_guest_view loads the FAT, clears the old use marks, then walks from the root: read_tree
// decodes a directory's entries and add_child turns each into a node, follows its chain and goes
// back into read_tree for a subdirectory. The walks share one struct walk, whose marks in
// used_clusters catch loops and shared clusters and whose count fat_agrees compares with the FAT
// at the end. That comparison means something only once the whole tree has been walked. Any
// failure makes read_guest_view return -1 with the view partly filled.
constexpr uint8_t kAttrDirectory = 0x10, kAttrLongName = 0x0F, kAttrVolumeLabel = 0x28;
constexpr size_t kMaxPath = 258;

// Where the low byte of each of the 13 characters in a long-name entry lies; its high byte is the
// one after.
const uint8_t kLongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

}  // namespace

bool is_free(const direntry_t *e) { return e->attributes == 0 || e->name[0] == 0xE5; }
bool is_volume_label(const direntry_t *e) { return e->attributes == kAttrVolumeLabel; }
bool is_long_name(const direntry_t *e) { return e->attributes == kAttrLongName; }
bool is_short_name(const direntry_t *e) { return !is_free(e) && !is_volume_label(e) && !is_long_name(e); }
bool is_directory(const direntry_t *e) { return (e->attributes & kAttrDirectory) && e->name[0] != 0xE5; }
uint32_t begin_of_direntry(const direntry_t *e) { return e->begin | uint32_t(e->begin_hi) << 16; }

void lfn_init(long_file_name *lfn)
{
    // Sequence 0 means no long name is pending, and 0x100 is more than the checksum byte of an
    // entry can hold, so a part that arrives without its last part first is refused.
    lfn->sequence_number = lfn->len = 0;
    lfn->checksum = 0x100;
}

// Parts arrive last first, each with a sequence number one lower. A 20-character name starts with
// b[0] = 0x42: sequence 2, written from offset 13. Part 1 then fills offsets 0 to 12. Returns 1
// for an entry that is no long name, leaving lfn alone, and a negative value for a broken
// sequence.
int parse_long_name(long_file_name *lfn, const direntry_t *entry)
{
    const auto *b = reinterpret_cast<const uint8_t *>(entry);
    if (!is_long_name(entry))
        return 1;
    const bool last_part = b[0] & 0x40;
    if (last_part) {
        lfn->sequence_number = b[0] & 0x3F;
        lfn->checksum = b[13];
        lfn->len = 0;
        lfn->name[13 * lfn->sequence_number] = 0;
    } else if ((b[0] & 0x3F) != lfn->sequence_number - 1) {
        return -1;
    } else if (b[13] != lfn->checksum) {
        return -2;
    } else if (b[12] || b[26] || b[27]) {
        return -3;
    } else {
        lfn->sequence_number--;
    }
    if (lfn->sequence_number < 1)
        return -1;
    int offset = 13 * (lfn->sequence_number - 1);
    int j = 0;
    for (; j < 13; j++, offset++) {
        const uint8_t low = b[kLongNameOffsets[j]], high = b[kLongNameOffsets[j] + 1];
        // 0xFF fills the last part behind the name's terminator; in an earlier part it falls
        // through to the refusal below.
        if (high == 0xFF && last_part)
            break;
        // Names are kept one byte per character, so a character above 0xFF cannot be held.
        if (high != 0)
            return -4;
        lfn->name[offset] = low;
    }
    if (last_part) {
        lfn->name[offset] = 0;
        // May count the terminator: 20 characters give 21 here, which strnlen in long_name_for
        // cuts back to 20. A last part filled to its 13th character has no terminator and counts
        // exactly.
        lfn->len = offset;
    }
    return 0;
}

std::string long_name_for(const long_file_name *lfn, const direntry_t *entry)
{
    // The name counts only if its parts ran down to 1 and their checksum fits this short entry;
    // otherwise "" makes read_tree fall back to the short name.
    if (lfn->sequence_number != 1 || lfn->checksum != short_name_checksum(entry))
        return "";
    const auto *name = reinterpret_cast<const char *>(lfn->name);
    return std::string(name, strnlen(name, size_t(lfn->len)));
}

// An entry beyond the end of the table reads as max_fat_value, which ends a chain.
uint32_t fat_entry(const BDRVVVFATState *s, const std::vector<uint8_t> &fat, uint32_t cluster)
{
    const size_t bytes = fat.size();
    if (s->fat_type == 32) {
        const size_t at = size_t(cluster) * 4;
        return at + 4 <= bytes ? (fat[at] | fat[at + 1] << 8 | fat[at + 2] << 16 | uint32_t(fat[at + 3]) << 24) &
                                     0x0FFFFFFF
                               : s->max_fat_value;
    }
    if (s->fat_type == 16) {
        const size_t at = size_t(cluster) * 2;
        return at + 2 <= bytes ? uint32_t(fat[at] | fat[at + 1] << 8) : s->max_fat_value;
    }
    // Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits
    // of the word there; cluster 3 starts at byte 4 and takes the high 12.
    const size_t at = size_t(cluster) * 3 / 2;
    if (at + 2 > bytes)
        return s->max_fat_value;
    const uint32_t word = fat[at] | fat[at + 1] << 8;
    return cluster & 1 ? word >> 4 : word & 0xFFF;
}

namespace {

struct walk {
    BDRVVVFATState *s;
    fat_view *view;
    std::vector<uint8_t> &used;
    // Clusters marked so far, the root's included.
    size_t clusters = 0;
};

bool end_of_chain(const BDRVVVFATState *s, uint32_t value) { return value > s->max_fat_value - 8; }

// The guest's next cluster: the root is its fixed area, the rest the FAT's.
uint32_t next_cluster(const walk &w, uint32_t c)
{
    const BDRVVVFATState *s = w.s;
    // With a root area ending at 4, the chain is 0, 1, 2, 3, whatever the FAT holds for them.
    if (c < s->last_cluster_of_root_directory)
        return c + 1 == s->last_cluster_of_root_directory ? s->max_fat_value : c + 1;
    return fat_entry(s, w.view->fat, c);
}

// Follows and marks the chain from first: false when it loops, meets a
// cluster already in use, leaves the disk or holds a reserved value.
bool follow_chain(walk &w, uint32_t first, uint8_t use, std::vector<uint32_t> *chain)
{
    BDRVVVFATState *s = w.s;
    for (uint32_t c = first;;) {
        const bool root_area = use == USED_DIRECTORY && first == 0;
        // Only the root may start at 0 or use cluster 1. For the others this also refuses a chain
        // that runs into a free entry, which reads as 0.
        if ((!root_area && (c < 2 || c > s->max_fat_value - 16)) || c >= s->cluster_count ||
            c >= w.used.size())
            return false;
        // Marks are set as the chain is followed, so one that loops meets its own mark and the
        // walk ends.
        if (w.used[c] & USED_ANY) {
            fprintf(stderr, "cluster %u used more than once\n", c);
            return false;
        }
        w.used[c] |= use;
        chain->push_back(c);
        w.clusters++;
        const uint32_t next = next_cluster(w, c);
        if (end_of_chain(s, next))
            return true;
        c = next;
    }
}

// The name of a short entry: lower-cased, "" when it holds a character no
// short name may hold.
std::string short_name_of(const direntry_t *e)
{
    std::string name;
    int n = 8;
    while (n > 0 && e->name[n - 1] == ' ')
        n--;
    int x = 3;
    while (x > 0 && e->extension[x - 1] == ' ')
        x--;
    for (int i = 0; i < n + x; i++) {
        const uint8_t c = i < n ? e->name[i] : e->extension[i - n];
        if (c <= 0x20 || c > 0x7F) {
            fprintf(stderr, "Error in short name (%d)\n", i < n ? -1 : -2);
            return "";
        }
        // Reached only when there is an extension, so "README  TXT" becomes "readme.txt" and
        // "README" gets no dot.
        if (i == n)
            name += '.';
        name += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return name;
}

bool read_directory_clusters(walk &w, fat_node *node)
{
    BDRVVVFATState *s = w.s;
    node->entries.resize(node->chain.size() * s->cluster_size);
    // Clusters are laid end to end in chain order, so entry i lies at i * 32 even when the chain
    // is scattered.
    for (size_t i = 0; i < node->chain.size(); i++)
        if (vvfat_read(s->bs, s->faked_sectors + node->chain[i] * s->sectors_per_cluster,
                       node->entries.data() + i * s->cluster_size, int(s->sectors_per_cluster)) != 0) {
            fprintf(stderr, "Error fetching direntries\n");
            return false;
        }
    return true;
}

bool read_tree(walk &w, int index);

// A file or subdirectory named in directory `parent`.
bool add_child(walk &w, int parent, int entry_index, const direntry_t *e, const std::string &name,
               std::set<std::string> *names)
{
    BDRVVVFATState *s = w.s;
    const std::string &parent_path = w.view->nodes[size_t(parent)].path;
    if (!host_dir::plain_name(name)) {
        fprintf(stderr, "vvfat: refused the guest's name \"%s\" in \"/%s\"\n", name.c_str(),
                parent_path.c_str());
        return false;
    }
    // parent_path refers into nodes, so it must not be used after the push_back below, which may
    // move them.
    fat_node node;
    node.path = parent_path.empty() ? name : parent_path + "/" + name;
    if (strlen(s->path) + 1 + node.path.size() > kMaxPath) {
        fprintf(stderr, "Name too long: %s/%s\n", s->path, node.path.c_str());
        return false;
    }
    if (!names->insert(name).second) {
        fprintf(stderr, "vvfat: the guest's \"/%s\" is named twice\n", node.path.c_str());
        return false;
    }
    node.dir = is_directory(e);
    node.first_cluster = begin_of_direntry(e);
    node.size = node.dir ? 0 : e->size;
    node.parent = parent;
    // Counts free and long-name entries too; rebuild_image adds it to the directory's base to get
    // dir_index.
    node.entry_index = entry_index;
    // Cluster 0 belongs to the root, so no subdirectory can start there.
    if (node.dir && node.first_cluster == 0)
        return false;
    if (node.first_cluster != 0 &&
        !follow_chain(w, node.first_cluster, node.dir ? USED_DIRECTORY : USED_FILE, &node.chain))
        return false;
    // The size rounded up to whole clusters: 10000 bytes in 4096-byte clusters need 3. An empty
    // file must have no chain. The 64-bit sum keeps sizes near 4 GiB from wrapping.
    if (!node.dir && node.chain.size() != (uint64_t(node.size) + s->cluster_size - 1) / s->cluster_size)
        return false;
    w.view->nodes.push_back(std::move(node));
    return !w.view->nodes.back().dir || read_tree(w, int(w.view->nodes.size() - 1));
}

// The entries of directory node `index` and, depth first, all below it.
bool read_tree(walk &w, int index)
{
    if (!read_directory_clusters(w, &w.view->nodes[size_t(index)]))
        return false;
    // The entries stay with the node; children are appended behind it.
    const std::vector<uint8_t> entries = w.view->nodes[size_t(index)].entries;
    long_file_name lfn;
    lfn_init(&lfn);
    std::set<std::string> names;
    for (size_t i = 0; i < entries.size() / sizeof(direntry_t); i++) {
        const auto *e = reinterpret_cast<const direntry_t *>(entries.data() + i * sizeof(direntry_t));
        if (is_volume_label(e) || is_free(e))
            continue;
        if (is_long_name(e)) {
            if (parse_long_name(&lfn, e) < 0) {
                fprintf(stderr, "Error in long name\n");
                return false;
            }
            continue;
        }
        std::string name = long_name_for(&lfn, e);
        // Reset after each short entry, so a long name cannot carry over to the next one.
        lfn_init(&lfn);
        // These two name the directory itself and its parent, whose clusters are already marked;
        // following them would fail as a second use.
        if (!memcmp(e->name, ".          ", 11) || !memcmp(e->name, "..         ", 11))
            continue;
        if (name.empty() && (name = short_name_of(e)).empty())
            return false;
        if (name == "." || name == "..")
            continue;
        if (!add_child(w, index, int(i), e, name, &names))
            return false;
    }
    return true;
}

// Every cluster the guest's FAT gives out belongs to the tree, and the
// tree holds no more than that.
bool fat_agrees(walk &w)
{
    BDRVVVFATState *s = w.s;
    // The root's clusters are counted without asking the FAT, as follow_chain counted them in
    // w.clusters.
    size_t given = s->last_cluster_of_root_directory;
    for (uint32_t c = s->last_cluster_of_root_directory; c < s->cluster_count && c < w.used.size(); c++) {
        if (fat_entry(s, w.view->fat, c) == 0)
            continue;
        // A cluster the FAT holds as taken but no file or directory reaches, such as a lost chain,
        // makes the view unusable.
        if (!(w.used[c] & USED_ANY))
            return false;
        given++;
    }
    return given == w.clusters;
}

}  // namespace

int read_guest_view(BDRVVVFATState *s, fat_view *view)
{
    vvfat_write_back *wb = s->write_back;
    view->nodes.clear();
    view->fat.assign(size_t(s->sectors_per_fat) * 0x200, 0);
    if (vvfat_read(s->bs, s->first_sectors_number, view->fat.data(), int(s->sectors_per_fat)) != 0) {
        fprintf(stderr, "Could not copy fat\n");
        return -1;
    }
    // The marks outlive a call, so without this a second read would find every chain already in
    // use. Only the USED_ANY bits are cleared, as file_written reads USED_ALLOCATED from the same
    // bytes.
    for (uint8_t &u : wb->used_clusters)
        u &= uint8_t(~USED_ANY);
    walk w{s, view, wb->used_clusters};
    fat_node root;
    root.dir = true;
    // The root has to be node 0: match pairs it with the host's node 0, and rebuild_image takes
    // the root path from the first mapping.
    view->nodes.push_back(root);
    if (!follow_chain(w, 0, USED_DIRECTORY, &view->nodes[0].chain) || !read_tree(w, 0) || !fat_agrees(w))
        return -1;
    return 0;
}
