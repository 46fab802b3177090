// The unattached crash-dump writer: where its file goes, the quota, the two
// ports, and the clean-up of a dump that was never completed.
#include "dm/hw/pc/crashdump.h"
#include "dm/hw/testing/device_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Every test gets its own empty directory, so the numbering of dumps starts from a known state.
class CrashDump : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        char tmpl[] = "/tmp/crashdump_XXXXXX";
        // mkdtemp fills in the template in place; the string keeps a copy that outlives the local
        // array.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
        harness::device_test::TearDown();
    }
    void file(const std::string &name, size_t bytes)
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        std::vector<char> data(bytes, 'x');
        fwrite(data.data(), 1, bytes, f);
        fclose(f);
    }
    // Gives -1 for a missing file, which keeps it distinct from an empty one.
    long size_of(const std::string &name)
    {
        struct stat sb;
        return stat((dir + "/" + name).c_str(), &sb) == 0 ? long(sb.st_size) : -1;
    }
    std::string dir;
};

// The two old files use 2 of the 3 MiB, which leaves 256 pages: frame 5 once, then frame 0 255
// times. The page after that must be refused.
TEST_F(CrashDump, NextFileAndQuota)
{
    harness::guest_ram ram(1 << 20);
    *ram.at(0x5000) = 0x42;
    file("0", 1 << 20);
    file("1", 1 << 20);
    file("empty", 0);
    testing::internal::CaptureStderr();
    setup_crashdump(dir.c_str(), "3");
    EXPECT_EQ(size_of("empty"), -1);  // empty files are removed
    EXPECT_EQ(size_of("2"), 0);
    harness::out(0xEC, 5, 4);
    EXPECT_EQ(size_of("2"), 4096);
    for (int i = 1; i < 256; ++i)
        harness::out(0xEC, 0, 4);
    EXPECT_EQ(size_of("2"), 1 << 20);
    harness::out(0xEC, 0, 4);  // the quota is used up
    EXPECT_EQ(size_of("2"), 1 << 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "out of quota writing crash dump.\n");
    // Frame 5 was sent first, so its byte from 0x5000 opens the file.
    FILE *f = fopen((dir + "/2").c_str(), "rb");
    EXPECT_EQ(fgetc(f), 0x42);
    fclose(f);
    harness::out(0xEB, 1);  // complete: kept at exit
}

// Each EXPECT_EXIT body runs in a child process, so the ports and exit handler are set up there,
// while the parent sees the result in the shared directory.
TEST_F(CrashDump, AnIncompleteDumpIsRemovedAtExit)
{
    EXPECT_EXIT(
        {
            setup_crashdump(dir.c_str(), nullptr);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "Running cleanup.\n");
    EXPECT_EQ(size_of("0"), -1);
    EXPECT_EXIT(
        {
            setup_crashdump(dir.c_str(), nullptr);
            harness::out(0xEB, 1);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "Running cleanup.\n");
    // No page was sent, but the signal alone is enough to keep the empty file.
    EXPECT_EQ(size_of("0"), 0);
}

TEST_F(CrashDump, SetUpFailures)
{
    // This file uses up the whole 1 MiB quota, which leaves less than the 64 KiB that setup asks
    // for.
    file("0", 1 << 20);
    EXPECT_EXIT(setup_crashdump(dir.c_str(), "1"), ::testing::ExitedWithCode(1),
                "out of quota in " + dir + "\n");
    EXPECT_EXIT(setup_crashdump((dir + "/missing").c_str(), nullptr),
                ::testing::ExitedWithCode(1), "cannot open " + dir + "/missing: ");
    // A dangling link is no dump but takes the name "0".
    std::string cmd = "rm " + dir + "/0 && ln -s " + dir + "/nowhere " + dir + "/0";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The link fails stat and is not counted, so "0" is the only name tried, and O_EXCL refuses
    // it.
    EXPECT_EXIT(setup_crashdump(dir.c_str(), nullptr), ::testing::ExitedWithCode(1),
                "cannot stat " + dir + "/0: .*cannot find a place to dump to in " + dir + "\n");
}

}  // namespace
