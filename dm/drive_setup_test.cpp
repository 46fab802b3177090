// Drive option strings turned into the drive table: interfaces, buses,
// units, indexes and the device names they give.
#include "dm/block/block.h"
#include "dm/drive_setup.h"
#include "dm/drive_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct made {
    BlockInterfaceType type;
    int bus, unit;
    std::string name;
};

// Empties both lists by resetting their counts, adds all the options and then initialises them in
// the same order, so each test numbers its units from an empty table. A null first element leaves
// the file to the option string.
std::vector<made> drives_of(const std::vector<std::pair<const char *, const char *>> &options)
{
    nb_drives = 0;
    nb_drives_opt = 0;
    for (const auto &o : options)
        drive_add(o.first, "%s", o.second);
    for (int i = 0; i < nb_drives_opt; ++i)
        drive_init(&drives_opt[i]);
    std::vector<made> result;
    for (int i = 0; i < nb_drives; ++i)
        result.push_back({drives_table[i].type, drives_table[i].bus, drives_table[i].unit,
                          bdrv_get_device_name(drives_table[i].bdrv)});
    return result;
}

// With two units to an IDE bus, index 1 is bus 0 unit 1, index 2 is bus 1 unit 0 and index 3 is
// bus 1 unit 1. Floppy and SD names carry neither bus nor media.
TEST(DriveSetup, InterfacesBusesAndUnitsGiveTheDeviceNames)
{
    auto d = drives_of({{nullptr, "index=1,media=disk"},
                        {nullptr, "index=2,media=cdrom"},
                        {nullptr, "index=3"},
                        {nullptr, "index=0,if=floppy"},
                        {nullptr, "index=0,if=sd"},
                        {nullptr, "index=1,media=disk"}});  // the same unit again: skipped
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0].name, "ide0-hd1");
    EXPECT_EQ(d[1].name, "ide1-cd0");
    EXPECT_EQ(d[2].name, "ide1-hd1");
    EXPECT_EQ(d[2].bus, 1);
    EXPECT_EQ(d[2].unit, 1);
    EXPECT_EQ(d[3].name, "floppy0");
    EXPECT_EQ(d[4].name, "sd0");
}

TEST(DriveSetup, ScsiUnitsFillABusThenMoveToTheNext)
{
    // Units 0 to 6 fill SCSI bus 0, so the eighth drive, table index 7, starts bus 1.
    std::vector<std::pair<const char *, const char *>> options(8, {nullptr, "if=scsi"});
    auto d = drives_of(options);
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d[6].name, "scsi0-hd6");
    EXPECT_EQ(d[7].name, "scsi1-hd0");
    EXPECT_EQ(drive_get_max_bus(IF_SCSI), 1);
    EXPECT_EQ(drive_get_index(IF_SCSI, 1, 0), 7);
}

TEST(DriveSetup, GeometryBecomesTheDrivesHint)
{
    // Each number is the largest its range admits; "lba" is stored as 2.
    drives_of({{nullptr, "cyls=16383,heads=16,secs=63,trans=lba"}});
    int cyls, heads, secs;
    bdrv_get_geometry_hint(drives_table[0].bdrv, &cyls, &heads, &secs);
    EXPECT_EQ(cyls, 16383);
    EXPECT_EQ(heads, 16);
    EXPECT_EQ(secs, 63);
    EXPECT_EQ(bdrv_get_translation_hint(drives_table[0].bdrv), 2);
}

}  // namespace
