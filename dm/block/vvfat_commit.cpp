// Writing the guest's file system back to the host directory. Each file
// or directory of the guest's view is matched with what the host holds by
// its first cluster (an empty file, which has none, by its path): a match
// under another path is a rename, a file whose clusters were written or
// moved is rewritten, anything the host holds that no longer shows was
// deleted by the guest. New contents are written to temporary names first;
// then everything that moves or goes is taken aside, everything new is
// put in place, and only then is what the guest deleted removed. A step
// that fails undoes the ones before it, so the directory stays as it was.
#include "dm/block/vvfat_write_back.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "dm/osdep.h"

namespace {

struct plan {
    std::vector<int> claim;       // new node -> host node, -1 for new
    std::vector<int> claimed_by;  // host node -> new node, -1 when deleted
    std::vector<bool> content;    // new file: rewritten from the disk
    std::vector<bool> aside;      // host node: taken aside
    std::vector<bool> kept;       // host directory the guest deleted that holds more
    std::vector<std::string> staged, taken;  // temporary names
};

// A step done, and how it is undone.
struct step {
    std::string from, to;  // a rename, or a new directory when from is empty
};

struct replay {
    BDRVVVFATState *s;
    int root;
    const fat_view &host;
    fat_view &view;
    plan p;
    std::vector<step> done;
};

int depth(const std::string &path) { return int(std::count(path.begin(), path.end(), '/')); }

bool file_written(const BDRVVVFATState *s, const fat_node &n)
{
    const std::vector<uint8_t> &used = s->write_back->used_clusters;
    for (uint32_t c : n.chain)
        if (used[c] & USED_ALLOCATED)
            return true;
    return false;
}

void match(replay &r)
{
    const std::vector<fat_node> &old = r.host.nodes, &now = r.view.nodes;
    plan &p = r.p;
    p.claim.assign(now.size(), -1);
    p.claimed_by.assign(old.size(), -1);
    p.content.assign(now.size(), false);
    std::map<uint32_t, int> by_cluster;
    std::map<std::string, int> empty_by_path;
    for (size_t j = 1; j < old.size(); j++) {
        if (old[j].first_cluster)
            by_cluster[old[j].first_cluster] = int(j);
        else if (!old[j].dir)
            empty_by_path[old[j].path] = int(j);
    }
    p.claim[0] = p.claimed_by[0] = 0;
    for (size_t i = 1; i < now.size(); i++) {
        const fat_node &n = now[i];
        int j = -1;
        if (n.first_cluster && by_cluster.count(n.first_cluster))
            j = by_cluster[n.first_cluster];
        else if (!n.first_cluster && empty_by_path.count(n.path))
            j = empty_by_path[n.path];
        if (j >= 0 && old[size_t(j)].dir == n.dir && p.claimed_by[size_t(j)] < 0) {
            p.claim[i] = j;
            p.claimed_by[size_t(j)] = int(i);
        }
        if (n.dir)
            continue;
        const fat_node *o = p.claim[i] >= 0 ? &old[size_t(p.claim[i])] : nullptr;
        p.content[i] = !o || o->chain != n.chain || o->size != n.size || file_written(r.s, n);
        r.view.nodes[i].read_only = o ? o->read_only : 0;
    }
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// A node stays where it is, or moves along with its directory, when it
// keeps its name in the same directory.
bool stays(const replay &r, size_t i)
{
    const int j = r.p.claim[i];
    return j >= 0 && base_name(r.host.nodes[size_t(j)].path) == base_name(r.view.nodes[i].path) &&
           r.p.claim[size_t(r.view.nodes[i].parent)] == r.host.nodes[size_t(j)].parent;
}

int mark_aside(replay &r)
{
    const std::vector<fat_node> &old = r.host.nodes;
    plan &p = r.p;
    p.aside.assign(old.size(), false);
    p.kept.assign(old.size(), false);
    for (size_t j = 1; j < old.size(); j++) {
        const int i = p.claimed_by[j];
        p.aside[j] = i < 0 || !stays(r, size_t(i)) || p.content[size_t(i)];
        if (i >= 0 || !old[j].dir)
            continue;
        // A directory the guest deleted that holds what the disk never
        // showed stays, with its parents.
        std::vector<std::string> names;
        for (const fat_node &child : old)
            if (child.parent == int(j))
                names.push_back(base_name(child.path));
        bool others = false;
        int ret = host_dir::holds_others(r.root, old[j].path, names, &others);
        if (ret < 0)
            return ret;
        for (int k = int(j); others && k > 0 && p.claimed_by[size_t(k)] < 0; k = old[size_t(k)].parent)
            p.kept[size_t(k)] = true;
    }
    for (size_t j = 1; j < old.size(); j++)
        if (p.kept[j]) {
            fprintf(stderr, "vvfat: %s/%s stays: it holds files the disk did not show\n", r.s->path,
                    old[j].path.c_str());
            p.aside[j] = false;
        }
    return 0;
}

// The file's contents as the guest's view holds them, in a new temporary
// file with the mode of the file it replaces.
int stage(replay &r, size_t i, std::string *temp)
{
    BDRVVVFATState *s = r.s;
    const fat_node &n = r.view.nodes[i];
    int fd = host_dir::create_temporary(r.root, temp);
    if (fd < 0)
        return fd;
    std::vector<uint8_t> cluster(s->cluster_size);
    uint32_t left = n.size;
    int ret = 0;
    for (size_t k = 0; k < n.chain.size() && ret == 0; k++) {
        const uint32_t count = left < s->cluster_size ? left : s->cluster_size;
        if (vvfat_read(s->bs, s->faked_sectors + n.chain[k] * s->sectors_per_cluster, cluster.data(),
                       int(s->sectors_per_cluster)) != 0)
            ret = -EIO;
        else if (!gorf_write_ok(fd, cluster.data(), count))
            ret = -errno;
        left -= count;
    }
    unsigned mode;
    if (ret == 0 && r.p.claim[i] >= 0 &&
        host_dir::mode_of(r.root, r.host.nodes[size_t(r.p.claim[i])].path, &mode) == 0)
        fchmod(fd, mode);
    if (close(fd) < 0 && ret == 0)
        ret = -errno;
    return ret;
}

int record_move(replay &r, const std::string &from, const std::string &to)
{
    int ret = host_dir::move(r.root, from, to);
    if (ret == 0)
        r.done.push_back({from, to});
    return ret;
}

// The nodes below the root that `pick` picks, the deepest or the
// shallowest first.
template <typename Pick>
std::vector<size_t> by_depth(const std::vector<fat_node> &nodes, Pick pick, bool deepest_first)
{
    std::vector<size_t> order;
    for (size_t i = 1; i < nodes.size(); i++)
        if (pick(i))
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return deepest_first ? depth(nodes[a].path) > depth(nodes[b].path)
                             : depth(nodes[a].path) < depth(nodes[b].path);
    });
    return order;
}

int failed(const replay &r, const char *what, const std::string &path, int ret)
{
    fprintf(stderr, "vvfat: cannot %s %s/%s: %s\n", what, r.s->path, path.c_str(), strerror(-ret));
    return ret;
}

int take_aside(replay &r)
{
    const std::vector<fat_node> &old = r.host.nodes;
    for (size_t j : by_depth(old, [&](size_t j) { return bool(r.p.aside[j]); }, true)) {
        std::string &temp = r.p.taken[j];
        int ret;
        do
            ret = record_move(r, old[j].path, temp = host_dir::temporary_name());
        while (ret == -EEXIST);
        if (ret < 0)
            return failed(r, "move aside", old[j].path, ret);
    }
    return 0;
}

int put_in_place(replay &r)
{
    const std::vector<fat_node> &now = r.view.nodes;
    for (size_t i : by_depth(now, [&](size_t i) { return !stays(r, i) || r.p.content[i]; }, false)) {
        const int j = r.p.claim[i];
        int ret;
        if (r.p.content[i]) {
            ret = record_move(r, r.p.staged[i], now[i].path);
        } else if (j >= 0) {
            ret = record_move(r, r.p.taken[size_t(j)], now[i].path);
        } else {
            ret = host_dir::make_directory(r.root, now[i].path);
            if (ret == 0)
                r.done.push_back({"", now[i].path});
        }
        if (ret < 0)
            return failed(r, "put in place", now[i].path, ret);
    }
    return 0;
}

void undo(replay &r)
{
    for (auto it = r.done.rbegin(); it != r.done.rend(); ++it)
        if (it->from.empty() ? host_dir::remove(r.root, it->to, true) : host_dir::move(r.root, it->to, it->from))
            fprintf(stderr, "vvfat: could not undo %s -> %s\n", it->from.c_str(), it->to.c_str());
    for (const std::string &temp : r.p.staged)
        if (!temp.empty())
            host_dir::remove(r.root, temp, false);
}

// What the guest deleted or replaced goes last, once all else is in place.
void remove_taken(replay &r)
{
    const std::vector<fat_node> &old = r.host.nodes;
    for (size_t j = 1; j < old.size(); j++) {
        const int i = r.p.claimed_by[j];
        if (!r.p.aside[j] || (i >= 0 && !r.p.content[size_t(i)]))
            continue;
        int ret = host_dir::remove(r.root, r.p.taken[j], old[j].dir);
        if (ret < 0)
            fprintf(stderr, "vvfat: the deleted %s/%s stays as %s/%s: %s\n", r.s->path, old[j].path.c_str(),
                    r.s->path, r.p.taken[j].c_str(), strerror(-ret));
    }
}

}  // namespace

int replay_on_host(BDRVVVFATState *s, fat_view &view)
{
    replay r{s, s->write_back->root_fd, s->write_back->host, view, {}, {}};
    match(r);
    r.p.staged.assign(view.nodes.size(), "");
    r.p.taken.assign(r.host.nodes.size(), "");
    int ret = mark_aside(r);
    for (size_t i = 1; ret == 0 && i < view.nodes.size(); i++)
        if (r.p.content[i])
            ret = stage(r, i, &r.p.staged[i]);
    if (ret == 0)
        ret = take_aside(r);
    if (ret == 0)
        ret = put_in_place(r);
    if (ret < 0) {
        undo(r);
        fprintf(stderr, "vvfat: the guest's changes were not written back to %s (%s); it is left as it was\n",
                s->path, strerror(-ret));
        return -1;
    }
    remove_taken(r);
    return 0;
}

namespace {

// The runs of consecutive clusters of a chain: [start index, end index).
std::vector<std::pair<size_t, size_t>> runs_of(const std::vector<uint32_t> &chain)
{
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t a = 0, b; a < chain.size(); a = b) {
        for (b = a + 1; b < chain.size() && chain[b] == chain[b - 1] + 1;)
            b++;
        runs.emplace_back(a, b);
    }
    return runs;
}

struct piece {
    mapping_t m;
    size_t node;
    bool first;
};

}  // namespace

int rebuild_image(BDRVVVFATState *s, const fat_view &view)
{
    const std::string root_path = s->path;
    const unsigned per_cluster = 16 * s->sectors_per_cluster;
    // The directories' entries, the root's first.
    array_t directory;
    array_init(&directory, sizeof(direntry_t));
    std::vector<unsigned> dir_base(view.nodes.size(), 0);
    for (size_t i = 0; i < view.nodes.size(); i++) {
        if (!view.nodes[i].dir)
            continue;
        dir_base[i] = directory.next;
        const std::vector<uint8_t> &entries = view.nodes[i].entries;
        const unsigned count = unsigned(entries.size() / sizeof(direntry_t));
        if (count && !array_ensure_allocated(&directory, directory.next + count - 1)) {
            array_free(&directory);
            return -1;
        }
        memcpy(array_get(&directory, dir_base[i]), entries.data(), entries.size());
    }
    std::vector<piece> pieces;
    for (size_t i = 0; i < view.nodes.size(); i++) {
        const fat_node &n = view.nodes[i];
        for (auto [a, b] : runs_of(n.chain)) {
            piece p{};
            p.node = i;
            p.first = a == 0;
            p.m.begin = n.chain[a];
            p.m.end = n.chain[b - 1] + 1;
            p.m.dir_index = n.parent < 0 ? 0 : int(dir_base[size_t(n.parent)]) + n.entry_index;
            p.m.read_only = n.read_only;
            if (n.dir) {
                p.m.mode = MODE_DIRECTORY;
                p.m.info.dir.first_dir_index = int(dir_base[i] + a * per_cluster);
            } else {
                p.m.mode = MODE_NORMAL;
                p.m.info.file.offset = uint32_t(a * s->cluster_size);
            }
            pieces.push_back(p);
        }
    }
    std::sort(pieces.begin(), pieces.end(), [](const piece &x, const piece &y) { return x.m.begin < y.m.begin; });
    std::vector<int> first_piece(view.nodes.size(), -1);
    for (size_t k = 0; k < pieces.size(); k++)
        if (pieces[k].first)
            first_piece[pieces[k].node] = int(k);
    array_t mapping;
    array_init(&mapping, sizeof(mapping_t));
    for (size_t k = 0; k < pieces.size(); k++) {
        piece &p = pieces[k];
        const fat_node &n = view.nodes[p.node];
        p.m.first_mapping_index = p.first ? -1 : first_piece[p.node];
        if (n.dir)
            p.m.info.dir.parent_mapping_index = n.parent < 0 ? -1 : first_piece[size_t(n.parent)];
        const std::string path = n.path.empty() ? root_path : root_path + "/" + n.path;
        auto *m = static_cast<mapping_t *>(array_get_next(&mapping));
        if (m) {
            *m = p.m;
            m->path = strdup(path.c_str());
        }
        if (!m || !m->path) {
            for (unsigned q = 0; q < mapping.next; q++)
                free(static_cast<mapping_t *>(array_get(&mapping, q))->path);
            array_free(&mapping);
            array_free(&directory);
            return -1;
        }
    }
    close_current_file(s);
    s->current_mapping = nullptr;
    for (unsigned q = 0; q < s->mapping.next; q++)
        free(static_cast<mapping_t *>(array_get(&s->mapping, q))->path);
    array_free(&s->mapping);
    array_free(&s->directory);
    s->mapping = mapping;
    s->directory = directory;
    s->path = static_cast<mapping_t *>(array_get(&s->mapping, 0))->path;
    memcpy(s->fat.pointer, view.fat.data(), view.fat.size());
    s->write_back->host = view;
    return 0;
}
