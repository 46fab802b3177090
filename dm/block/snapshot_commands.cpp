// The monitor's "delvm" and "info snapshots": the internal snapshots of the
// drives that can hold them (neither removable nor read-only).
#include "dm/block/block.h"
#include "dm/drive_table.h"
#include "dm/savevm.h"

#include <stdlib.h>

namespace {

// Carries out two monitor commands on the drives in drives_table. Listing reads one drive, the
// first fixed and writable one, whose pointer is kept here for later calls; deletion uses that
// search only to learn whether there is such a drive, then visits them all. Both report through
// term_printf and return nothing.
BlockDriverState *bs_snapshots;

int bdrv_has_snapshot(BlockDriverState *bs)
{
    return !bdrv_is_removable(bs) && !bdrv_is_read_only(bs);
}

// The first such drive of the drive table, found once.
BlockDriverState *get_bs_snapshots()
{
    if (bs_snapshots)
        return bs_snapshots;
    for (int i = 0; i <= MAX_DRIVES; i++) {
        BlockDriverState *bs = drives_table[i].bdrv;
        // An empty slot ends the search, so drives must fill the table from the front without
        // gaps.
        if (!bs)
            break;
        if (bdrv_has_snapshot(bs)) {
            bs_snapshots = bs;
            return bs;
        }
    }
    // A failed search is not remembered; the next command scans again and can find a drive added
    // since.
    return nullptr;
}

}  // namespace

void do_delvm(const char *name)
{
    if (!get_bs_snapshots()) {
        term_printf("No block device supports snapshots\n");
        return;
    }
    for (int i = 0; i < nb_drives; i++) {
        BlockDriverState *bs = drives_table[i].bdrv;
        if (!bdrv_has_snapshot(bs))
            continue;
        // A failure is reported and the loop goes on, so one drive without the tag does not keep
        // it on the others.
        int ret = bdrv_snapshot_delete(bs, name);
        if (ret == -BDRV_ENOTSUP)
            term_printf("Snapshots not supported on device '%s'\n", bdrv_get_device_name(bs));
        else if (ret < 0)
            term_printf("Error %d while deleting snapshot on '%s'\n", ret,
                        bdrv_get_device_name(bs));
    }
}

void do_info_snapshots(void)
{
    BlockDriverState *bs = get_bs_snapshots();
    if (!bs) {
        term_printf("No available block device supports snapshots\n");
        return;
    }
    term_printf("Snapshot devices:");
    term_printf(" %s", bdrv_get_device_name(bs));
    term_printf("\n");
    GORFSnapshotInfo *sn_tab = nullptr;
    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    if (nb_sns < 0) {
        term_printf("bdrv_snapshot_list: error %d\n", nb_sns);
        return;
    }
    term_printf("Snapshot list (from %s):\n", bdrv_get_device_name(bs));
    char buf[256];
    // A null snapshot yields the column headings.
    term_printf("%s\n", bdrv_snapshot_dump(buf, sizeof buf, nullptr));
    for (int i = 0; i < nb_sns; i++)
        term_printf("%s\n", bdrv_snapshot_dump(buf, sizeof buf, &sn_tab[i]));
    free(sn_tab);
}
