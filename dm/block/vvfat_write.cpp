// The writable virtual FAT disk: guest writes land in a temporary qcow
// overlay, and every write that leaves the guest's file system whole is
// replayed onto the host directory.
#include "dm/block/vvfat_write_back.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dm/block/qcow.h"

namespace {

BDRVVVFATState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVVFATState *>(bs->opaque);
}

uint32_t first_sector_of_cluster(const BDRVVVFATState *s, uint32_t cluster)
{
    return s->faked_sectors + cluster * s->sectors_per_cluster;
}

// The written sectors of a directory mapping: long names must be ASCII,
// and an entry marked read-only stays as it is.
int check_directory_sectors(BDRVVVFATState *s, const mapping_t *m, uint32_t first, uint32_t last,
                            const uint8_t *buf, uint32_t buf_sector)
{
    const uint32_t begin = first_sector_of_cluster(s, m->begin);
    const uint32_t end = first_sector_of_cluster(s, m->end);
    long_file_name lfn;
    lfn_init(&lfn);
    for (uint32_t sector = first > begin ? first : begin; sector <= last && sector < end; sector++) {
        const auto *entries = reinterpret_cast<const direntry_t *>(buf + (sector - buf_sector) * 0x200);
        for (unsigned k = 0; k < 16; k++) {
            const direntry_t *e = &entries[k];
            if (parse_long_name(&lfn, e) < 0) {
                fprintf(stderr, "Warning: non-ASCII filename\n");
                return -1;
            }
            if (!is_short_name(e) || !(e->attributes & 0x01))
                continue;
            const unsigned index = unsigned(m->info.dir.first_dir_index) + 16 * (sector - begin) + k;
            const void *current = array_get(&s->directory, index);
            if (!current || memcmp(current, e, sizeof *e) != 0) {
                fprintf(stderr, "Warning: tried to write to write-protected file\n");
                return -1;
            }
        }
    }
    return 0;
}

// Refuses writes to a read-only host file's clusters and unusable
// directory entries.
int check_write(BDRVVVFATState *s, uint32_t first, uint32_t last, const uint8_t *buf)
{
    const uint32_t last_cluster = sector_to_cluster(s, last);
    for (uint32_t c = sector_to_cluster(s, first); c <= last_cluster;) {
        const mapping_t *m = find_mapping_for_cluster(s, c);
        if (!m) {
            c++;
            continue;
        }
        if (!(m->mode & MODE_DIRECTORY) && m->read_only) {
            fprintf(stderr, "Tried to write to write-protected file %s\n", m->path);
            return -1;
        }
        if ((m->mode & MODE_DIRECTORY) && check_directory_sectors(s, m, first, last, buf, first) != 0)
            return -1;
        c = m->end;
    }
    return 0;
}

}  // namespace

int vvfat_enable_write_back(BDRVVVFATState *s)
{
    vvfat_write_back *w = s->write_back;
    w->used_clusters.assign(s->sector_count / s->sectors_per_cluster, 0);
    w->root_fd = open(s->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->root_fd < 0) {
        fprintf(stderr, "vvfat: cannot open %s for writing back: %s\n", s->path, strerror(errno));
        return -1;
    }
    // Named "fat:", the overlay records no backing image and keeps single
    // sectors: only the sectors the guest wrote count as written.
    get_tmp_filename(w->qcow_filename, sizeof w->qcow_filename);
    if (!w->qcow_filename[0] ||
        bdrv_create(&bdrv_qcow, w->qcow_filename, s->sector_count, "fat:", 0) < 0) {
        fprintf(stderr, "vvfat: cannot create the overlay %s\n", w->qcow_filename);
        return -1;
    }
    w->qcow = bdrv_new("");
    if (!w->qcow || bdrv_open2(w->qcow, w->qcow_filename, BDRV_OPEN_READ_WRITE, &bdrv_qcow) < 0) {
        fprintf(stderr, "vvfat: cannot open the overlay %s\n", w->qcow_filename);
        return -1;
    }
    // What the host holds is what the fresh image shows, with the host's
    // own path of every file and directory that has clusters.
    if (read_guest_view(s, &w->host) != 0) {
        fprintf(stderr, "vvfat: the tree of %s cannot be written back to\n", s->path);
        return -1;
    }
    const size_t root_length = strlen(s->path) + 1;
    for (fat_node &node : w->host.nodes) {
        const mapping_t *m = node.first_cluster ? find_mapping_for_cluster(s, node.first_cluster) : nullptr;
        if (m && node.parent >= 0 && strlen(m->path) > root_length) {
            node.path = m->path + root_length;
            node.read_only = m->read_only;
        }
    }
    return 0;
}

void vvfat_disable_write_back(BDRVVVFATState *s)
{
    vvfat_write_back *w = s->write_back;
    if (!w)
        return;
    if (w->qcow)
        bdrv_delete(w->qcow);
    // The overlay holds nothing once the disk is closed.
    if (w->qcow_filename[0])
        unlink(w->qcow_filename);
    if (w->root_fd >= 0)
        close(w->root_fd);
    delete w;
    s->write_back = nullptr;
}

int vvfat_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    BDRVVVFATState *s = state_of(bs);
    vvfat_write_back *w = s->write_back;
    close_current_file(s);
    if (!w || nb_sectors <= 0 || sector_num < s->first_sectors_number ||
        sector_num + nb_sectors > s->sector_count)
        return -1;
    const uint32_t first = uint32_t(sector_num), last = uint32_t(sector_num + nb_sectors - 1);
    if (check_write(s, first, last, buf) != 0)
        return -1;
    int ret = w->qcow->drv->bdrv_write(w->qcow, sector_num, buf, nb_sectors);
    if (ret < 0) {
        fprintf(stderr, "Error writing to qcow backend\n");
        return ret;
    }
    for (uint32_t c = sector_to_cluster(s, first); c <= sector_to_cluster(s, last); c++)
        if (c < w->used_clusters.size())
            w->used_clusters[c] |= USED_ALLOCATED;
    try_commit(s);
    return 0;
}

namespace {

// Written clusters that no file or directory holds yet keep their data in
// the overlay: the guest may link them later.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> unlinked_written(BDRVVVFATState *s)
{
    vvfat_write_back *w = s->write_back;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> kept;
    for (uint32_t c = s->last_cluster_of_root_directory; c < w->used_clusters.size(); c++) {
        if (w->used_clusters[c] != USED_ALLOCATED)
            continue;
        std::vector<uint8_t> data(s->cluster_size);
        if (vvfat_read(s->bs, first_sector_of_cluster(s, c), data.data(), int(s->sectors_per_cluster)) == 0)
            kept.emplace_back(c, std::move(data));
    }
    return kept;
}

int empty_overlay(BDRVVVFATState *s)
{
    vvfat_write_back *w = s->write_back;
    auto kept = unlinked_written(s);
    if (w->qcow->drv->bdrv_make_empty(w->qcow) < 0)
        return -1;
    std::fill(w->used_clusters.begin(), w->used_clusters.end(), 0);
    for (auto &[c, data] : kept) {
        if (w->qcow->drv->bdrv_write(w->qcow, first_sector_of_cluster(s, c), data.data(),
                                     int(s->sectors_per_cluster)) < 0)
            return -1;
        w->used_clusters[c] = USED_ALLOCATED;
    }
    return 0;
}

bool same_tree(const fat_view &a, const fat_view &b)
{
    if (a.fat != b.fat || a.nodes.size() != b.nodes.size())
        return false;
    for (size_t i = 0; i < a.nodes.size(); i++)
        if (a.nodes[i].entries != b.nodes[i].entries)
            return false;
    return true;
}

}  // namespace

int try_commit(BDRVVVFATState *s)
{
    vvfat_write_back *w = s->write_back;
    close_current_file(s);
    fat_view view;
    if (read_guest_view(s, &view) != 0)
        return -1;
    // Written file data alone leave the tree as it is: the files that hold
    // them are rewritten all the same.
    bool written = false;
    for (uint8_t u : w->used_clusters)
        written |= (u & USED_ALLOCATED) && (u & USED_ANY);
    if (!written && same_tree(view, w->host))
        return 0;
    if (replay_on_host(s, view) != 0)
        return -2;
    if (rebuild_image(s, view) != 0) {
        fprintf(stderr, "vvfat: the image could not be rebuilt after writing back\n");
        return -3;
    }
    if (empty_overlay(s) != 0) {
        fprintf(stderr, "vvfat: the overlay %s could not be emptied\n", w->qcow_filename);
        return -4;
    }
    return 0;
}
