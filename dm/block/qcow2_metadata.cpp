// The check of a qcow2 image before it is written: which clusters hold its
// tables, and whether any table, data cluster or count contradicts them. A
// data write lands in place on the cluster an L2 entry names, and new
// clusters come from those counted free, so an image whose entries name its
// own tables, or whose tables are counted free, would have its metadata
// overwritten by guest data.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "dm/block/qcow2.h"

namespace qcow2 {

namespace {

enum Role { HEADER, L1_TABLE, REFCOUNT_TABLE, REFCOUNT_BLOCK, SNAPSHOT_TABLE, SNAPSHOT_L1, L2_TABLE };

class MetadataMap {
public:
    MetadataMap(BlockDriverState *bs) : bs_(bs), s_(static_cast<BDRVQcowState *>(bs->opaque)) {}

    // Why the image cannot be written, or null.
    const char *check()
    {
        claim_tables();
        if (!problem_)
            check_l2_tables();
        if (!problem_)
            check_counts();
        return problem_;
    }

private:
    // Claims the clusters of [offset, offset + length) for a role. Only the
    // header's pieces and L2 tables (shared with snapshots) are claimed more
    // than once.
    void claim(uint64_t offset, uint64_t length, Role role)
    {
        if (!length)
            return;
        uint64_t last = (offset + length - 1) >> s_->cluster_bits;
        for (uint64_t c = offset >> s_->cluster_bits; c <= last && !problem_; c++) {
            auto [it, fresh] = roles_.emplace(c, role);
            if (!fresh && (it->second != role || (role != HEADER && role != L2_TABLE)))
                problem_ = "two of its tables share a cluster";
        }
    }

    bool read_table(uint64_t offset, uint32_t entries, std::vector<uint64_t> &table)
    {
        table.assign(entries, 0);
        int bytes = (int)entries * 8;
        if (bytes && bdrv_pread(s_->hd, offset, table.data(), bytes) != bytes)
            return false;
        for (uint64_t &e : table)
            e = be64_to_cpu(e);
        return true;
    }

    // The L2 tables an L1 table names. Those that cannot be right or cannot
    // be read are refused wherever they are used, and stand for no cluster
    // here.
    void claim_l2_tables(const std::vector<uint64_t> &l1)
    {
        for (uint64_t entry : l1) {
            uint64_t l2 = entry & ~QCOW_OFLAG_COPIED;
            if (l2 && !bad_table_offset(s_, l2) && (int64_t)(l2 + s_->cluster_size) <= length_)
                claim(l2, s_->cluster_size, L2_TABLE);
        }
    }

    void claim_tables()
    {
        claim(0, sizeof(QCowHeader), HEADER);
        QCowHeader header;
        if (bdrv_pread(s_->hd, 0, &header, sizeof(header)) == (int)sizeof(header) &&
            header.backing_file_offset)
            claim(be64_to_cpu(header.backing_file_offset), be32_to_cpu(header.backing_file_size),
                  HEADER);
        claim(s_->l1_table_offset, (uint64_t)s_->l1_size * 8, L1_TABLE);
        claim(s_->refcount_table_offset, (uint64_t)s_->refcount_table_size * 8, REFCOUNT_TABLE);
        length_ = bdrv_getlength(s_->hd);
        for (uint32_t i = 0; i < s_->refcount_table_size && !problem_; i++) {
            uint64_t block = s_->refcount_table[i];
            if (!block)
                continue;
            if (bad_table_offset(s_, block) || (int64_t)(block + s_->cluster_size) > length_)
                problem_ = "a refcount block lies outside the file";
            claim(block, s_->cluster_size, REFCOUNT_BLOCK);
        }
        claim(s_->snapshots_offset, (uint64_t)s_->snapshots_size, SNAPSHOT_TABLE);
        std::vector<uint64_t> l1(s_->l1_table, s_->l1_table + s_->l1_size);
        claim_l2_tables(l1);
        for (int i = 0; i < s_->nb_snapshots && !problem_; i++) {
            const QCowSnapshot &sn = s_->snapshots[i];
            claim(sn.l1_table_offset, (uint64_t)sn.l1_size * 8, SNAPSHOT_L1);
            if (!read_table(sn.l1_table_offset, sn.l1_size, l1))
                problem_ = "a snapshot's L1 table cannot be read";
            else
                claim_l2_tables(l1);
        }
    }

    // Every cluster that an L2 table names for data lies outside the tables,
    // and is counted in use.
    void check_l2_tables()
    {
        std::vector<uint64_t> l2;
        for (auto [cluster, role] : roles_) {
            if (role != L2_TABLE)
                continue;
            if (!read_table((uint64_t)cluster << s_->cluster_bits, s_->l2_size, l2))
                continue;
            for (uint64_t entry : l2) {
                if (!entry || (entry & QCOW_OFLAG_COMPRESSED))
                    continue;
                uint64_t data = (entry & ~QCOW_OFLAG_COPIED) >> s_->cluster_bits;
                if (roles_.count(data)) {
                    problem_ = "an L2 entry names one of its tables";
                    return;
                }
                data_.push_back(data);
            }
        }
    }

    void check_counts()
    {
        for (auto [cluster, role] : roles_)
            data_.push_back(cluster);
        for (int64_t cluster : data_) {
            int refcount = get_refcount(bs_, cluster);
            if (refcount <= 0) {
                problem_ = refcount < 0 ? "a refcount block cannot be read"
                                        : "a cluster in use is counted free";
                return;
            }
        }
    }

    BlockDriverState *bs_;
    BDRVQcowState *s_;
    std::map<int64_t, Role> roles_;
    std::vector<int64_t> data_;
    int64_t length_ = 0;  // of the image file
    const char *problem_ = nullptr;
};

}  // namespace

const char *metadata_problem(BlockDriverState *bs)
{
    return MetadataMap(bs).check();
}

}  // namespace qcow2
