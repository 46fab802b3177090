// "delvm" and "info snapshots": the snapshot device is the first drive that
// is neither removable nor read-only, and every such drive loses the tag.
#include "dm/block/block.h"
#include "dm/block/qcow2.h"
#include "dm/block/test_files.h"
#include "dm/block/test_monitor.h"
#include "dm/drive_table.h"
#include "dm/savevm.h"

#include <string.h>

namespace {

// Runs the monitor commands against real image files and compares the text collected in
// term_output. add_drive creates and opens an image and enters it in the global drive table, where
// the commands look for it. The test without drives comes first, because the commands keep the
// snapshot drive once they have found one.
class SnapshotCommands : public BlockFileTest {
protected:
    void SetUp() override
    {
        BlockFileTest::SetUp();
        test_event_loop_init();
        term_output.clear();
    }
    void TearDown() override
    {
        // The table and its count are global and would otherwise carry this test's drives into the
        // next.
        memset(drives_table, 0, sizeof drives_table);
        nb_drives = 0;
        BlockFileTest::TearDown();
    }
    // Makes a 1 MiB image and takes the next table slot, so the order of calls decides which drive
    // is found first.
    BlockDriverState *add_drive(const char *name, BlockDriver *drv, int type = BDRV_TYPE_HD)
    {
        std::string file = std::string(name) + ".img";
        EXPECT_EQ(bdrv_create(drv, path(file).c_str(), 2048, nullptr, 0), 0);
        BlockDriverState *bs = bdrv_new(name);
        drives_.push_back(bs);
        bdrv_set_type_hint(bs, type);
        EXPECT_EQ(bdrv_open2(bs, path(file).c_str(), 0, drv), 0);
        drives_table[nb_drives++].bdrv = bs;
        return bs;
    }
    static void snapshot(BlockDriverState *bs, const char *name)
    {
        GORFSnapshotInfo sn = {};
        strcpy(sn.name, name);
        ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    }
};

TEST_F(SnapshotCommands, WithoutASnapshotDrive)
{
    do_delvm("x");
    do_info_snapshots();
    EXPECT_EQ(term_output,
              "No block device supports snapshots\nNo available block device supports snapshots\n");
}

TEST_F(SnapshotCommands, ListAndDeleteOnEveryFixedWritableDrive)
{
    add_drive("cd0", &bdrv_qcow2, BDRV_TYPE_CDROM);  // removable: never the snapshot device
    BlockDriverState *hd0 = add_drive("hd0", &bdrv_qcow2);
    BlockDriverState *hd1 = add_drive("hd1", &bdrv_qcow2);
    // Fixed and writable, so deletion tries it too, but the raw driver has no snapshots and gives
    // the "not supported" message.
    add_drive("raw0", &bdrv_raw);
    snapshot(hd0, "boot");
    snapshot(hd1, "boot");

    do_info_snapshots();
    // The expected rows come from the same dump function, so the test need not spell out their
    // format.
    char header[256], row[256];
    bdrv_snapshot_dump(header, sizeof header, nullptr);
    GORFSnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(hd0, &list), 1);
    bdrv_snapshot_dump(row, sizeof row, &list[0]);
    free(list);
    EXPECT_EQ(term_output, "Snapshot devices: hd0\nSnapshot list (from hd0):\n" +
                               std::string(header) + "\n" + row + "\n");

    term_output.clear();
    do_delvm("boot");
    // The two qcow2 drives succeed silently, leaving raw0's message alone.
    EXPECT_EQ(term_output, "Snapshots not supported on device 'raw0'\n");
    EXPECT_EQ(bdrv_snapshot_list(hd0, &list), 0);
    free(list);
    EXPECT_EQ(bdrv_snapshot_list(hd1, &list), 0);
    free(list);

    term_output.clear();
    // The tag is gone now, so hd0 answers with a negative error number, hence the minus sign. Only
    // parts are matched, since raw0 prints its message again.
    do_delvm("boot");
    EXPECT_NE(term_output.find("Error -"), std::string::npos) << term_output;
    EXPECT_NE(term_output.find(" while deleting snapshot on 'hd0'\n"), std::string::npos);
}

}  // namespace
