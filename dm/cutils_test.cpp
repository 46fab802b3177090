// Helpers: bounded strings, option strings, UTC conversion, allocation,
// formatted allocation, and the host helpers' whole-buffer reads and pid file.
#include "dm/cutils.h"
#include "dm/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// With size 4 three characters and the terminator fit, giving "abc"; size 1 has room for the
// terminator alone; size 7 is an exact fit for "abcdef".
TEST(Strings, PstrcpyBoundsAndTerminates)
{
    struct {
        int size;
        const char *expect;
    } cases[] = {{4, "abc"}, {1, ""}, {7, "abcdef"}, {20, "abcdef"}};
    for (auto &c : cases) {
        char buffer[32];
        // The fill of 'x' leaves no stray zero byte behind, so a terminator found by the
        // comparison must have been written by pstrcpy.
        memset(buffer, 'x', sizeof buffer);
        pstrcpy(buffer, c.size, "abcdef");
        EXPECT_STREQ(buffer, c.expect) << c.size;
    }
    // Size 0 has no room even for a terminator, so the buffer must stay as it was.
    char untouched[2] = {'x', 'y'};
    pstrcpy(untouched, 0, "abc");
    EXPECT_EQ(untouched[0], 'x');
}

TEST(Strings, PstrcatAppendsIntoRemainingSpace)
{
    char buffer[8] = "abc";
    // The size passed is that of the whole buffer, not of the space left: 8 bytes less "abc" and
    // the terminator leave room for "defg".
    EXPECT_EQ(pstrcat(buffer, sizeof buffer, "defghij"), buffer);
    EXPECT_STREQ(buffer, "abcdefg");
}

TEST(Strings, PrefixTests)
{
    const char *rest = "unchanged";
    EXPECT_EQ(strstart("tcp:host", "tcp:", &rest), 1);
    EXPECT_STREQ(rest, "host");
    // Reset so that the next, failing match can show that it leaves the pointer alone.
    rest = "unchanged";
    EXPECT_EQ(strstart("TCP:host", "tcp:", &rest), 0);
    EXPECT_STREQ(rest, "unchanged");
    EXPECT_EQ(stristart("COM1", "com", &rest), 1);
    EXPECT_STREQ(rest, "1");
    // A null rest is allowed when the caller needs only the answer; a string shorter than the
    // prefix does not match.
    EXPECT_EQ(strstart("tc", "tcp:", nullptr), 0);
}

TEST(OptionStrings, ParamValues)
{
    struct {
        const char *name;
        const char *string;
        const char *value;
    } cases[] = {
        {"file", "file=a,,b.img,if=ide", "a,b.img"},
        {"if", "file=a,,b.img,if=ide", "ide"},
        {"index", "index=1,media=disk,index=2", "1"},
        {"media", "index=1,media=disk", "disk"},
        {"bus", "index=1,media=disk", ""},
        {"media", "index=1,nonsense,media=disk", ""},  // a part without "=" ends it
        {"fil", "file=x", ""},
    };
    for (auto &c : cases) {
        char buffer[64] = "stale";
        int length = get_param_value(buffer, sizeof buffer, c.name, c.string);
        // The length counts the value after ",," is folded into one comma: "a,,b.img" gives 7, not
        // 8. A missing name gives 0, and the buffer is then not compared.
        EXPECT_EQ(length, int(strlen(c.value))) << c.name << " in " << c.string;
        if (*c.value) {
            EXPECT_STREQ(buffer, c.value) << c.name << " in " << c.string;
        }
    }
}

TEST(OptionStrings, NameAndValueStopAtTheirEnds)
{
    // Four bytes keep only "lon", yet the returned pointer lies past the whole name, at its "=",
    // so parsing goes on correctly after a cut.
    char name[4];
    const char *p = get_opt_name(name, sizeof name, "longname=v");
    EXPECT_STREQ(name, "lon");
    EXPECT_STREQ(p, "=v");
    // A null buffer of size 0 skips a value without storing it; ",," is passed over as part of the
    // value and the single comma ends it.
    p = get_opt_value(nullptr, 0, "a,,b,c");
    EXPECT_STREQ(p, ",c");
}

TEST(Time, MktimegmIsUtc)
{
    struct {
        int year, mon, day, hour, min, sec;
        time_t expect;
    } cases[] = {
        {2006, 6, 17, 16, 1, 21, 1150560081},
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 12, 0, 0, 951825600},
        {2038, 1, 19, 3, 14, 7, 2147483647},
    };
    // struct tm counts years from 1900 and months from 0, hence the two subtractions. The cases
    // include the epoch itself, the leap day of a century year and the largest signed 32-bit time.
    for (auto &c : cases) {
        struct tm tm = {};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.mon - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        EXPECT_EQ(mktimegm(&tm), c.expect) << c.year << "-" << c.mon << "-" << c.day;
    }
}

TEST(Allocation, ReallocZeroesTheWholeBlock)
{
    unsigned char *block = static_cast<unsigned char *>(gorf_malloc(16));
    ASSERT_NE(block, nullptr);
    // The pattern makes old contents visible: unlike a plain realloc, gorf_reallocz must clear the
    // first 16 bytes as well as the added ones.
    memset(block, 0xAA, 16);
    block = static_cast<unsigned char *>(gorf_reallocz(block, 32));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(block[i], 0) << i;
    gorf_free(block);
    gorf_free(nullptr);
}

TEST(Allocation, AsprintfGrowsPastItsFirstBlock)
{
    std::string big(3000, 'q');
    char *text = nullptr;
    // The result leaves out the terminator: 3000 letters, two brackets and the two digits of 42
    // make 3004.
    EXPECT_EQ(asprintf(&text, "<%s>%d", big.c_str(), 42), 3004);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "<" + big + ">42");
    free(text);
}

TEST(Allocation, PagesAreZeroedAndReleased)
{
    unsigned char *pages = static_cast<unsigned char *>(gorf_memalign(64, 3 * 4096));
    ASSERT_NE(pages, nullptr);
    // Only 64-byte alignment is requested, but the block is expected to start on a 4096-byte page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages) % 4096, 0u);
    EXPECT_EQ(pages[3 * 4096 - 1], 0);
    gorf_vfree(pages);
}

// Gives each test a new temporary folder, whose name mkdtemp writes over the X's in dir, and
// removes it with its contents afterwards.
class HostFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(dir, sizeof dir, "/tmp/gorf-osdep-XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override
    {
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }
    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    char dir[64];
};

TEST_F(HostFiles, WholeReadsStopAtTheEnd)
{
    int fd = open(path("f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gorf_write_ok(fd, "0123456789", 10), 1);
    lseek(fd, 0, SEEK_SET);
    char buffer[16];
    // Only 10 of the 16 bytes exist: gorf_read_ok treats that as failure, while gorf_read returns
    // the 10 and sets errno to 0, which tells the end of the file from an error.
    EXPECT_EQ(gorf_read_ok(fd, buffer, 16), -1);
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(gorf_read(fd, buffer, 16), 10);
    EXPECT_EQ(errno, 0);
    lseek(fd, 2, SEEK_SET);
    EXPECT_EQ(gorf_read_ok(fd, buffer, 8), 1);
    EXPECT_EQ(memcmp(buffer, "23456789", 8), 0);
    close(fd);
}

// The lock belongs to the process: a second process is refused while the
// first holds the file.
TEST_F(HostFiles, PidFileIsHeldAgainstASecondProcess)
{
    std::string file = path("gorf.pid");
    ASSERT_EQ(gorf_create_pidfile(file.c_str()), 0);
    FILE *f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    long pid = 0;
    EXPECT_EQ(fscanf(f, "%ld", &pid), 1);
    fclose(f);
    EXPECT_EQ(pid, long(getpid()));
    // The child turns the expected refusal into exit status 0. It leaves through _exit so that it
    // does not run TearDown, which would delete the folder under the parent.
    pid_t child = fork();
    if (child == 0)
        _exit(gorf_create_pidfile(file.c_str()) == -1 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

#include "dm/privsep.h"

#include <sys/stat.h>

namespace {

TEST_F(HostFiles, KeymapsOpenOnlyPlainNamesInTheKeymapsFolder)
{
    char cwd[512];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The keymaps folder is looked up relative to the current directory, so the test moves into
    // its own folder first.
    ASSERT_EQ(chdir(dir), 0);
    mkdir("keymaps", 0755);
    FILE *layout = fopen("keymaps/en-us", "w");
    fputs("map 0x409\n", layout);
    fclose(layout);
    testing::internal::CaptureStdout();
    FILE *f = privsep_open_keymap("en-us");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(f, nullptr);
    if (f)
        fclose(f);
    EXPECT_EQ(out, "keymap filename ./keymaps/en-us\n");
    // Names containing a dot or a slash are refused with EPERM before the file name is printed; a
    // plain name without a file gives ENOENT instead.
    for (const char *name : {"../en-us", "en.us", "a/b"}) {
        errno = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(privsep_open_keymap(name), nullptr) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
        EXPECT_EQ(errno, EPERM) << name;
    }
    errno = 0;
    EXPECT_EQ(privsep_open_keymap("de"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // TearDown deletes this folder, and later tests must not be left running inside it.
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
