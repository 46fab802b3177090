// qcow2 internal snapshots: the snapshot table, the walk that adjusts
// reference counts and copied flags over a whole L1 table, and create, goto,
// delete and list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dm/block/qcow2.h"

namespace qcow2 {

// Frees both strings of each entry, then the array, and leaves an empty table, so calling it again
// does nothing. The pointer is tested in the loop because the count can be set while no array
// exists: qcow_read_snapshots starts from that state.
void qcow_free_snapshots_state(BDRVQcowState *s)
{
    for (int i = 0; s->snapshots && i < s->nb_snapshots; i++) {
        free(s->snapshots[i].id_str);
        free(s->snapshots[i].name);
    }
    free(s->snapshots);
    s->snapshots = nullptr;
    s->nb_snapshots = 0;
}

void qcow_free_snapshots(BlockDriverState *bs)
{
    qcow_free_snapshots_state(static_cast<BDRVQcowState *>(bs->opaque));
}

// Reads size bytes and ends them with a zero, as the strings on disk carry a length and no
// terminator. The caller owns the result; a null return stands for a failed allocation or a short
// read.
static char *read_string(BDRVQcowState *s, int64_t offset, int size)
{
    auto *str = static_cast<char *>(malloc(size + 1));
    if (!str)
        return nullptr;
    if (bdrv_pread(s->hd, offset, str, size) != size) {
        free(str);
        return nullptr;
    }
    str[size] = 0;
    return str;
}

// Expects the caller to have set nb_snapshots and snapshots_offset. On failure it returns -1 with
// the table empty and no partly read entries left.
int qcow_read_snapshots(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int count = s->nb_snapshots;
    // The count is taken over in a local and built up again entry by entry, so that cleanup after
    // a failure visits just the entries reached so far.
    s->nb_snapshots = 0;
    s->snapshots_size = 0;
    if (count == 0)
        return 0;
    // A table, or a snapshot's L1 table, that does not start a cluster of its
    // own lies over other data; deleting such a snapshot would free them.
    if (bad_table_offset(s, s->snapshots_offset))
        return -1;
    s->snapshots = static_cast<QCowSnapshot *>(calloc(count, sizeof(QCowSnapshot)));
    if (!s->snapshots)
        return -1;
    int64_t offset = s->snapshots_offset;
    for (int i = 0; i < count; i++) {
        // Entries start on 8-byte boundaries. A 40-byte header with 4 bytes of strings ends at 44,
        // so the next entry starts at 48.
        offset = align_offset(offset, 8);
        QCowSnapshotHeader h;
        if (bdrv_pread(s->hd, offset, &h, sizeof(h)) != (int)sizeof(h))
            goto fail;
        offset += sizeof(h);
        QCowSnapshot *sn = &s->snapshots[i];
        // Counted before its strings are read, so that the fail path frees an entry that got one
        // string and not the other. The calloc above makes the missing one null, which free
        // accepts.
        s->nb_snapshots = i + 1;
        sn->l1_table_offset = be64_to_cpu(h.l1_table_offset);
        sn->l1_size = be32_to_cpu(h.l1_size);
        sn->vm_state_size = be32_to_cpu(h.vm_state_size);
        sn->date_sec = be32_to_cpu(h.date_sec);
        sn->date_nsec = be32_to_cpu(h.date_nsec);
        sn->vm_clock_nsec = be64_to_cpu(h.vm_clock_nsec);
        // The size limit comes before any use of l1_size, which other functions here multiply by 8
        // and pass to calloc, and which is held in an int there.
        if (sn->l1_size > MAX_L1_SIZE || bad_table_offset(s, sn->l1_table_offset))
            goto fail;
        // Extra data are stepped over and not kept in memory, so the next qcow_write_snapshots
        // drops them.
        offset += be32_to_cpu(h.extra_data_size);
        int id_str_size = be16_to_cpu(h.id_str_size);
        int name_size = be16_to_cpu(h.name_size);
        sn->id_str = read_string(s, offset, id_str_size);
        offset += id_str_size;
        sn->name = read_string(s, offset, name_size);
        offset += name_size;
        if (!sn->id_str || !sn->name)
            goto fail;
    }
    // The span on disk, extra data and alignment gaps included; qcow_write_snapshots needs it to
    // free the old table.
    s->snapshots_size = (int)(offset - s->snapshots_offset);
    return 0;
fail:
    qcow_free_snapshots_state(s);
    return -1;
}

// Writes the table to a new place and frees the old one.
static int qcow_write_snapshots(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t size = 0;
    for (int i = 0; i < s->nb_snapshots; i++) {
        // This must align exactly as the writing loop below does, or the allocation would not
        // match what is written. Two entries with 4 bytes of strings each take 44, are aligned to
        // 48, and end at 92.
        size = align_offset(size, 8);
        size += sizeof(QCowSnapshotHeader) + strlen(s->snapshots[i].id_str) +
                strlen(s->snapshots[i].name);
    }
    int64_t snapshots_offset = alloc_clusters(bs, size);
    if (snapshots_offset < 0)
        return -1;
    int64_t offset = snapshots_offset;
    for (int i = 0; i < s->nb_snapshots; i++) {
        QCowSnapshot *sn = &s->snapshots[i];
        int id_str_size = (int)strlen(sn->id_str);
        int name_size = (int)strlen(sn->name);
        // Zeroed first, so that extra_data_size is 0 and a reader finds the strings right behind
        // the header.
        QCowSnapshotHeader h = {};
        h.l1_table_offset = cpu_to_be64(sn->l1_table_offset);
        h.l1_size = cpu_to_be32(sn->l1_size);
        h.vm_state_size = cpu_to_be32(sn->vm_state_size);
        h.date_sec = cpu_to_be32(sn->date_sec);
        h.date_nsec = cpu_to_be32(sn->date_nsec);
        h.vm_clock_nsec = cpu_to_be64(sn->vm_clock_nsec);
        h.id_str_size = cpu_to_be16((uint16_t)id_str_size);
        h.name_size = cpu_to_be16((uint16_t)name_size);
        offset = align_offset(offset, 8);
        if (bdrv_pwrite(s->hd, offset, &h, sizeof(h)) != (int)sizeof(h))
            return -1;
        offset += sizeof(h);
        if (bdrv_pwrite(s->hd, offset, sn->id_str, id_str_size) != id_str_size)
            return -1;
        offset += id_str_size;
        if (bdrv_pwrite(s->hd, offset, sn->name, name_size) != name_size)
            return -1;
        offset += name_size;
    }
    // The header is changed after all entries are on disk. Until then it names the old table,
    // whose clusters are still counted as used and so are not handed out for the new one.
    uint64_t be_offset = cpu_to_be64(snapshots_offset);
    uint32_t be_count = cpu_to_be32(s->nb_snapshots);
    if (bdrv_pwrite(s->hd, __builtin_offsetof(QCowHeader, snapshots_offset), &be_offset, 8) != 8 ||
        bdrv_pwrite(s->hd, __builtin_offsetof(QCowHeader, nb_snapshots), &be_count, 4) != 4)
        return -1;
    // Uses the old offset and size, so it has to come before the two fields are replaced, and
    // after the header has stopped naming those clusters.
    free_clusters(bs, s->snapshots_offset, s->snapshots_size);
    s->snapshots_offset = snapshots_offset;
    s->snapshots_size = (int)size;
    return 0;
}

static int find_snapshot_by_id(BlockDriverState *bs, const char *id_str)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    for (int i = 0; i < s->nb_snapshots; i++)
        if (!strcmp(s->snapshots[i].id_str, id_str))
            return i;
    return -1;
}

// Identifiers win over names: with one snapshot of identifier "1" and another named "1", asking
// for "1" finds the former. Goto and delete both choose their snapshot this way.
static int find_snapshot_by_id_or_name(BlockDriverState *bs, const char *name)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int ret = find_snapshot_by_id(bs, name);
    if (ret >= 0)
        return ret;
    for (int i = 0; i < s->nb_snapshots; i++)
        if (!strcmp(s->snapshots[i].name, name))
            return i;
    return -1;
}

// The count of a cluster after adding addend (0: only read it).
static int adjust_refcount(BlockDriverState *bs, uint64_t offset, int addend)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // The offset must come without its flag bits, which would otherwise end up in the index. With
    // 4096-byte clusters, offset 20480 gives index 5.
    int64_t index = (int64_t)(offset >> s->cluster_bits);
    return addend ? update_cluster_refcount(bs, index, addend) : get_refcount(bs, index);
}

// Adds addend to the count of every cluster that the L1 table reaches, and
// sets the copied flags where a count is exactly 1.
static int update_snapshot_refcount(BlockDriverState *bs, uint64_t l1_table_offset, int l1_size,
                                    int addend)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // The walk reads and writes L2 tables directly in the file, so cached copies would keep
    // outdated copied flags.
    l2_cache_clear(s);
    s->cluster_cache_offset = ~0ULL;  // compressed data may be freed and reused
    // The live table is worked on in place in s->l1_table, already in host byte order, so changed
    // flags are at once in effect for later writes. Any other table gets a temporary copy that is
    // converted here and freed at the end.
    bool live = l1_table_offset == s->l1_table_offset;
    uint64_t *l1_table = s->l1_table;
    int l1_bytes = l1_size * 8;
    if (!live) {
        // At least one entry is asked for, because calloc of zero bytes may return null and would
        // look like a failure.
        l1_table = static_cast<uint64_t *>(calloc(l1_size ? l1_size : 1, 8));
        if (!l1_table)
            return -BDRV_EIO;
        if (bdrv_pread(s->hd, l1_table_offset, l1_table, l1_bytes) != l1_bytes)
            goto fail;
        for (int i = 0; i < l1_size; i++)
            l1_table[i] = be64_to_cpu(l1_table[i]);
    }
    {
        auto *l2_table = static_cast<uint64_t *>(malloc(s->cluster_size));
        if (!l2_table)
            goto fail;
        bool l1_modified = false;
        for (int i = 0; i < l1_size; i++) {
            uint64_t l2_offset = l1_table[i];
            if (!l2_offset)
                continue;
            uint64_t old_l2_offset = l2_offset;
            l2_offset &= ~QCOW_OFLAG_COPIED;
            if (bad_table_offset(s, l2_offset) ||
                bdrv_pread(s->hd, l2_offset, l2_table, s->cluster_size) != s->cluster_size) {
                free(l2_table);
                goto fail;
            }
            bool l2_modified = false;
            // Data clusters are counted once for each L1 table that reaches them, even through a
            // shared L2 table. That is why the entries are walked although the L2 table has a
            // count of its own: after one write and one snapshot, the L2 table and its data
            // cluster both count 2.
            for (int j = 0; j < s->l2_size; j++) {
                uint64_t entry = be64_to_cpu(l2_table[j]);
                if (!entry)
                    continue;
                uint64_t old_entry = entry;
                if (entry & QCOW_OFLAG_COMPRESSED) {
                    // Compressed entries carry no copied flag, since several of them can share a
                    // cluster, so with an addend of 0 there is nothing more to do for them.
                    entry &= ~QCOW_OFLAG_COPIED;
                    if (addend) {
                        // The field holds the number of sectors less one, and the start is rounded
                        // down to a sector. Data at 20580 with a field of 2 cover 3 sectors: 1536
                        // bytes from 20480.
                        int nb_csectors = (int)((entry >> s->csize_shift) & s->csize_mask) + 1;
                        update_refcount(bs, (entry & s->cluster_offset_mask) & ~511ULL,
                                        nb_csectors * 512, addend);
                    }
                } else {
                    entry &= ~QCOW_OFLAG_COPIED;
                    // The flag follows the count after the change. Creating a snapshot takes 1 to
                    // 2 and clears it, so the next guest write copies the cluster; a count back at
                    // 1 sets it and allows writing in place.
                    if (adjust_refcount(bs, entry, addend) == 1)
                        entry |= QCOW_OFLAG_COPIED;
                }
                if (entry != old_entry) {
                    l2_table[j] = cpu_to_be64(entry);
                    l2_modified = true;
                }
            }
            if (l2_modified &&
                bdrv_pwrite(s->hd, l2_offset, l2_table, s->cluster_size) != s->cluster_size) {
                free(l2_table);
                goto fail;
            }
            // The L2 table's own cluster follows the same rule, with its flag kept in the L1
            // entry.
            if (adjust_refcount(bs, l2_offset, addend) == 1)
                l2_offset |= QCOW_OFLAG_COPIED;
            if (l2_offset != old_l2_offset) {
                l1_table[i] = l2_offset;
                l1_modified = true;
            }
        }
        free(l2_table);
        if (l1_modified && write_table(s, l1_table_offset, l1_table, l1_size) < 0)
            goto fail;
    }
    if (!live)
        free(l1_table);
    return 0;
fail:
    if (!live)
        free(l1_table);
    return -BDRV_EIO;
}

int qcow_snapshot_create(BlockDriverState *bs, GORFSnapshotInfo *sn_info)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // An empty identifier is replaced by the highest number in use plus one, and the caller sees
    // it in sn_info. Identifiers that do not start with a number count as 0: "1", "7" and "abc"
    // give "8".
    if (sn_info->id_str[0] == 0) {
        unsigned long id_max = 0;
        for (int i = 0; i < s->nb_snapshots; i++) {
            unsigned long id = strtoul(s->snapshots[i].id_str, nullptr, 10);
            if (id > id_max)
                id_max = id;
        }
        snprintf(sn_info->id_str, sizeof(sn_info->id_str), "%d", (int)(id_max + 1));
    }
    if (find_snapshot_by_id(bs, sn_info->id_str) >= 0)
        return -BDRV_ENOENT;
    if (s->nb_snapshots >= MAX_SNAPSHOTS)
        return -1;

    QCowSnapshot sn = {};
    int64_t l1_table_offset;
    sn.id_str = strdup(sn_info->id_str);
    sn.name = strdup(sn_info->name);
    auto *l1_table = static_cast<uint64_t *>(calloc(s->l1_size ? s->l1_size : 1, 8));
    auto *snapshots = static_cast<QCowSnapshot *>(
        realloc(s->snapshots, (s->nb_snapshots + 1) * sizeof(QCowSnapshot)));
    // Stored at once, since a successful realloc makes the old pointer invalid. nb_snapshots is
    // unchanged, so the spare slot is ignored if a later step fails.
    if (snapshots)
        s->snapshots = snapshots;
    if (!sn.id_str || !sn.name || !l1_table || !snapshots)
        goto fail;
    sn.vm_state_size = sn_info->vm_state_size;
    sn.date_sec = sn_info->date_sec;
    sn.date_nsec = sn_info->date_nsec;
    sn.vm_clock_nsec = sn_info->vm_clock_nsec;

    // This comes before the L1 table is copied below, so that the snapshot's copy, like the live
    // table, has its entries without copied flags.
    if (update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 1) < 0)
        goto fail;
    sn.l1_size = s->l1_size;
    l1_table_offset = alloc_clusters(bs, (int64_t)s->l1_size * 8);
    if (l1_table_offset < 0)
        goto fail;
    sn.l1_table_offset = (uint64_t)l1_table_offset;
    for (int i = 0; i < s->l1_size; i++)
        l1_table[i] = cpu_to_be64(s->l1_table[i]);
    if (bdrv_pwrite(s->hd, sn.l1_table_offset, l1_table, s->l1_size * 8) != s->l1_size * 8)
        goto fail;
    free(l1_table);
    // The strings now belong to the table. A failure after this point therefore returns directly,
    // as the fail path would free them a second time.
    s->snapshots[s->nb_snapshots++] = sn;
    if (qcow_write_snapshots(bs) < 0)
        return -1;
    return 0;
fail:
    free(sn.id_str);
    free(sn.name);
    free(l1_table);
    return -1;
}

int qcow_snapshot_goto(BlockDriverState *bs, const char *snapshot_id)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int index = find_snapshot_by_id_or_name(bs, snapshot_id);
    if (index < 0)
        return -BDRV_ENOENT;
    QCowSnapshot *sn = &s->snapshots[index];
    // The live table gives up its references while it still lists them. Clusters shared with the
    // snapshot keep the snapshot's own reference, going from 2 to 1 here and back to 2 in the last
    // walk; those used by the live table alone fall to 0.
    if (update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, -1) < 0)
        return -BDRV_EIO;
    // Makes room for all of the snapshot's entries before they are read into s->l1_table.
    if (grow_l1_table(bs, sn->l1_size) < 0)
        return -BDRV_EIO;
    // The live table keeps its size, as the header states it: entries the
    // snapshot does not have are emptied, on disk too, since the clusters
    // they named have just lost their references.
    int sn_bytes = (int)sn->l1_size * 8;
    // With 3 live entries and 1 in the snapshot, 24 bytes are cleared and 8 read, so entries 1 and
    // 2 stay zero. Zero needs no byte swap, so the loop below stops at the snapshot's size.
    memset(s->l1_table, 0, (size_t)s->l1_size * 8);
    if (bdrv_pread(s->hd, sn->l1_table_offset, s->l1_table, sn_bytes) != sn_bytes)
        return -BDRV_EIO;
    for (uint32_t i = 0; i < sn->l1_size; i++)
        s->l1_table[i] = be64_to_cpu(s->l1_table[i]);
    // Written explicitly, because the walk that follows writes the L1 table back just when a flag
    // in it changes.
    if (write_table(s, s->l1_table_offset, s->l1_table, s->l1_size) < 0)
        return -BDRV_EIO;
    if (update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 1) < 0)
        return -BDRV_EIO;
    return 0;
}

int qcow_snapshot_delete(BlockDriverState *bs, const char *snapshot_id)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int index = find_snapshot_by_id_or_name(bs, snapshot_id);
    if (index < 0)
        return -BDRV_ENOENT;
    QCowSnapshot *sn = &s->snapshots[index];
    int ret = update_snapshot_refcount(bs, sn->l1_table_offset, sn->l1_size, -1);
    if (ret < 0)
        return ret;
    // An addend of 0 changes no count but renews the flags. The walk before reached the snapshot's
    // tables; where the live image has its own copy of an L2 table, entries whose clusters have
    // dropped to a count of 1 get their flag here.
    ret = update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 0);
    if (ret < 0)
        return ret;
    // Freed after the walk above has read the snapshot's L1 table from these clusters.
    free_clusters(bs, sn->l1_table_offset, (int64_t)sn->l1_size * 8);
    free(sn->id_str);
    free(sn->name);
    // Closes the gap and keeps the order; the strings are freed first because their pointers are
    // overwritten here. Deleting index 0 of 3 moves 2 entries. From here on sn refers to the
    // following snapshot.
    memmove(sn, sn + 1, (s->nb_snapshots - index - 1) * sizeof(QCowSnapshot));
    s->nb_snapshots--;
    return qcow_write_snapshots(bs);
}

// Returns the number of entries. The caller frees the array, which is allocated even when there
// are no snapshots; its strings are copies, so it stays valid after the table changes.
int qcow_snapshot_list(BlockDriverState *bs, GORFSnapshotInfo **psn_tab)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    auto *sn_tab = static_cast<GORFSnapshotInfo *>(
        calloc(s->nb_snapshots ? s->nb_snapshots : 1, sizeof(GORFSnapshotInfo)));
    if (!sn_tab) {
        *psn_tab = nullptr;
        return -BDRV_ENOMEM;
    }
    for (int i = 0; i < s->nb_snapshots; i++) {
        GORFSnapshotInfo *sn_info = &sn_tab[i];
        QCowSnapshot *sn = &s->snapshots[i];
        pstrcpy(sn_info->id_str, sizeof(sn_info->id_str), sn->id_str);
        pstrcpy(sn_info->name, sizeof(sn_info->name), sn->name);
        sn_info->vm_state_size = sn->vm_state_size;
        sn_info->date_sec = sn->date_sec;
        sn_info->date_nsec = sn->date_nsec;
        sn_info->vm_clock_nsec = sn->vm_clock_nsec;
    }
    *psn_tab = sn_tab;
    return s->nb_snapshots;
}

}  // namespace qcow2
