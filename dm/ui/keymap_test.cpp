// Keyboard-layout files: both parser variants, their includes and bad input,
// the key ranges, and the layouts kept in the tree.
#include "dm/ui/keymap.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Writes small layout files into the keymaps folder of a temporary directory, parses them with
// either variant, and checks the resulting record together with the exact text on standard error.
// Layouts are found relative to the working directory, so the fixture moves into that directory
// before a test and back afterwards. Each parse replaces vnc or sdl with its result, null when the
// layout cannot be read. The last test swaps the folder for the layouts in the tree.
class keymap_test : public testing::Test {
protected:
    // The old directory is saved first because TearDown returns by it. mkdtemp overwrites the X's
    // of dir in place, so dir has to be a writable array and not a pointer to a literal.
    void SetUp() override
    {
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        mkdir("keymaps", 0755);
    }

    void TearDown() override
    {
        ASSERT_EQ(chdir(cwd), 0);
        // Run from outside the directory being deleted. rm -rf unlinks a symlink without following
        // it, so the tree's layouts survive the test that links them in.
        std::string rm = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(rm.c_str()), 0);
    }

    static void layout(const char *name, const std::string &text)
    {
        FILE *f = fopen((std::string("keymaps/") + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // Parses with the VNC variant; what it printed on standard error.
    std::string parse_vnc(const char *name)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        vnc = vnc_keymap::init_keyboard_layout(name);
        (void)testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }

    std::string parse_sdl(const char *name)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        sdl = sdl_keymap::parse_keyboard_layout(name, nullptr);
        (void)testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }

    char cwd[512];
    char dir[32] = "/tmp/keymap-XXXXXX";
    vnc_keymap::kbd_layout_t *vnc = nullptr;
    sdl_keymap::kbd_layout_t *sdl = nullptr;
};

std::vector<std::pair<int, int>> ranges(const key_range *r)
{
    std::vector<std::pair<int, int>> v;
    for (; r; r = r->next)
        v.push_back({r->start, r->end});
    return v;
}

TEST_F(keymap_test, LinesStoreScancodesByNameAndSkipTheRest)
{
    // The first three lines store nothing: a comment, a map line and a line with no space. The
    // carriage return after 0x1c has to be stripped, since parse_scancode accepts only a space or
    // the end after the number.
    layout("t", "# comment 0x10\n"
                "map 0x409\n"
                "nospace\n"
                "a 0x1e\n"
                "A 0x1e shift\n"
                "b 48\n"
                "c 056\n"
                "Return 0x1c\r\n"
                "a 0x1f\n"
                "Eth 0x20 altgr\n"
                "Ooblique 0x21\n");
    EXPECT_EQ(parse_vnc("t"), "");
    ASSERT_NE(vnc, nullptr);
    const struct {
        int keysym, keycode;
    } cases[] = {
        {'a', 0x1f},   // the later line wins
        {'A', 0x1e},   // names are case-sensitive
        {'b', 48},     // decimal
        {'c', 056},    // octal
        {0xd0, 0x20},  // Latin-1 aliases
        {0xd8, 0x21},
        {'#', 0},
    };
    for (auto c : cases)
        EXPECT_EQ(vnc->keysym2keycode[c.keysym], c.keycode) << c.keysym;
    // Return is 0xFF0D in X11: the extra list, found by value.
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 0xff0d), 0x1c);
    EXPECT_EQ(vnc->extra_count, 1);
}

TEST_F(keymap_test, BadLinesAreSkippedWithAMessage)
{
    // The codes for a, b and c are outside 0 to 0xff, d has no digits, and e has an x after the
    // number. dead_grave gives no message because the other variant's table knows it.
    layout("t", "a 99999999999\n"
                "b 0x1ff\n"
                "c -1\n"
                "d zz\n"
                "e 0x12x\n"
                "Frobnicate 0x10\n"
                "dead_grave 0x29\n"
                "f 0x21\n");
    EXPECT_EQ(parse_sdl("t"),
              "Warning: bad scancode '99999999999' for keysym a in keymap 't'\n"
              "Warning: bad scancode '0x1ff' for keysym b in keymap 't'\n"
              "Warning: bad scancode '-1' for keysym c in keymap 't'\n"
              "Warning: bad scancode 'zz' for keysym d in keymap 't'\n"
              "Warning: bad scancode '0x12x' for keysym e in keymap 't'\n"
              "Warning: unknown keysym name 'Frobnicate' in keymap 't'\n");
    ASSERT_NE(sdl, nullptr);
    for (int keysym : {'a', 'b', 'c', 'd', 'e'})
        EXPECT_EQ(sdl->keysym2keycode[keysym], 0) << keysym;
    EXPECT_EQ(sdl->keysym2keycode['f'], 0x21);
}

TEST_F(keymap_test, IncludesReadIntoTheSameRecordAndSkipWhatCannotBeRead)
{
    layout("base", "a 0x1e\nb 0x30\n");
    // base is read in place, so its 0x30 for b gives way to the later 0x31. The missing include
    // prints its message and reading goes on with the next line.
    layout("top", "include base\ninclude missing\nb 0x31\nc 0x2e\n");
    EXPECT_EQ(parse_vnc("top"), "Could not read keymap file: 'missing'\n");
    ASSERT_NE(vnc, nullptr);
    EXPECT_EQ(vnc->keysym2keycode['a'], 0x1e);
    EXPECT_EQ(vnc->keysym2keycode['b'], 0x31);
    EXPECT_EQ(vnc->keysym2keycode['c'], 0x2e);
}

TEST_F(keymap_test, IncludeLoopsAndDeepChainsEnd)
{
    layout("self", "include self\na 0x1e\n");
    layout("ping", "include pong\na 0x1e\n");
    layout("pong", "include ping\nb 0x30\n");
    for (int i = 0; i < 20; ++i)
        layout(("d" + std::to_string(i)).c_str(), "include d" + std::to_string(i + 1) + "\n");
    layout("d20", "a 0x1e\n");
    // ping is still open when pong includes it, so that include is skipped and both files are read
    // to the end. d0 to d15 fill the 16 levels; d16 is refused, so the a in d20 is never stored.
    const struct {
        const char *name, *message;
        int a;
    } cases[] = {
        {"self", "Warning: keymap 'self' includes itself; include skipped\n", 0x1e},
        {"ping", "Warning: keymap 'ping' includes itself; include skipped\n", 0x1e},
        {"d0", "Warning: keymap includes nested deeper than 16; 'd16' skipped\n", 0},
    };
    for (auto c : cases) {
        EXPECT_EQ(parse_vnc(c.name), c.message) << c.name;
        ASSERT_NE(vnc, nullptr) << c.name;
        EXPECT_EQ(vnc->keysym2keycode['a'], c.a) << c.name;
    }
}

TEST_F(keymap_test, UnreadableLayoutsFail)
{
    for (const char *name : {"absent", "en/us", "..", "a b", "a\\b"}) {
        EXPECT_EQ(parse_vnc(name), "Could not read keymap file: '" + std::string(name) + "'\n");
        EXPECT_EQ(vnc, nullptr) << name;
        EXPECT_EQ(parse_sdl(name), "Could not read keymap file: '" + std::string(name) + "'\n");
        EXPECT_EQ(sdl, nullptr) << name;
    }
}

TEST_F(keymap_test, TheExtraListHoldsTwoHundredFiftySix)
{
    std::string text;
    // The extra list appends without looking for duplicates, so 256 F1 lines fill it and the 257th
    // warns, as does F2. The VNC variant is needed: SDL's F1 is 282, which goes into the table.
    for (int i = 0; i < 257; ++i)
        text += "F1 0x3b\n";
    text += "F2 0x3c\n";
    layout("t", text);
    EXPECT_EQ(parse_vnc("t"),
              "Warning: Could not assign keysym F1 (0xffbe) because of memory constraints.\n"
              "Warning: Could not assign keysym F2 (0xffbf) because of memory constraints.\n");
    ASSERT_NE(vnc, nullptr);
    EXPECT_EQ(vnc->extra_count, 256);
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 0xffbe), 0x3b);
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 0xffbf), 0);
}

TEST_F(keymap_test, VncLookupsFoldCapitalsAndWarnOnMissingCodes)
{
    layout("t", "a 0x1e\n");
    ASSERT_EQ(parse_vnc("t"), "");
    ASSERT_NE(vnc, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 'A'), 0x1e);
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 'a'), 0x1e);
    // From 512 up the extra list is searched and a miss is silent; -1 goes the same way because
    // the bound is checked on the unsigned value. 'b' is 98, inside the table, where a 0 warns.
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 0x12345), 0);
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, -1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 'b'), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no scancode found for keysym 98\n");
}

TEST_F(keymap_test, WordsAfterTheScancodeFillTheRanges)
{
    layout("t", "KP_7 0x47 numlock\nKP_8 0x48 numlock\nKP_9 0x49 numlock\n"
                "Shift_L 0x2a shift\nCaps_Lock 0x3a localstate\nz 0x2c\n");
    ASSERT_EQ(parse_sdl("t"), "");
    ASSERT_NE(sdl, nullptr);
    EXPECT_EQ(sdl->keysym2keycode[263], 0x47);  // SDL's KP_7
    // keypad_range and localstate_range hold scancodes, numlock_range and shift_range key symbols.
    // 0x48 and 0x49 each touch the end of the range begun by 0x47, so the three end as one.
    EXPECT_EQ(ranges(sdl->keypad_range), (std::vector<std::pair<int, int>>{{0x47, 0x49}}));
    EXPECT_EQ(ranges(sdl->numlock_range), (std::vector<std::pair<int, int>>{{263, 265}}));
    EXPECT_EQ(ranges(sdl->shift_range), (std::vector<std::pair<int, int>>{{304, 304}}));
    EXPECT_EQ(ranges(sdl->localstate_range), (std::vector<std::pair<int, int>>{{0x3a, 0x3a}}));
    ASSERT_EQ(parse_vnc("t"), "");
    ASSERT_NE(vnc, nullptr);
    EXPECT_EQ(ranges(vnc->numlock_range), (std::vector<std::pair<int, int>>{{0xffb7, 0xffb9}}));
}

TEST(key_range, CodesJoinTheFirstRangeTheyTouch)
{
    key_range *list = nullptr;
    // 9 extends {10,10} downwards and 13 extends {11,12} upwards; the second 11 is already inside.
    // 20 and 30 touch nothing and head the list, then 21 passes {30,30} and joins {20,20}.
    for (int code : {10, 12, 11, 9, 13, 11, 20, 30, 21})
        add_to_key_range(&list, code);
    // 11 joined {12,12}, the newer range, though {10,10} touched it too;
    // nothing merges.
    EXPECT_EQ(ranges(list), (std::vector<std::pair<int, int>>{{30, 30}, {20, 21}, {11, 13},
                                                              {9, 10}}));
    EXPECT_TRUE(keycode_is_in_range(list, 21));
    EXPECT_FALSE(keycode_is_in_range(list, 22));
}

// The layouts generated into the tree read without a message and give the
// scancodes of a PC keyboard.
TEST_F(keymap_test, TheTreesLayoutsRead)
{
    // rmdir succeeds only on an empty folder, so no layout may be written before this; the symlink
    // then takes the name the parser opens.
    ASSERT_EQ(rmdir("keymaps"), 0);
    ASSERT_EQ(symlink(KEYMAPS_DIR, "keymaps"), 0);
    // In SDL values 305 is Control_R, 273 Up, 257 KP_1 and 271 KP_Enter. Scancodes from 0x80 up
    // carry the prefix bit, as in 0x9d = 0x80 + 0x1d.
    const struct {
        const char *name;
        int keysym, keycode;
    } cases[] = {
        {"en-us", 'a', 0x1e}, {"en-us", 'q', 0x10}, {"en-us", ';', 0x27}, {"en-us", 305, 0x9d},
        {"en-us", 273, 0xc8}, {"en-us", 257, 0x4f}, {"en-us", 271, 0x9c}, {"en-us", '@', 0x03},
        {"de", 'z', 0x15},    {"de", 'y', 0x2c},    {"de", 0xdf, 0x0c},  {"fr", 'a', 0x10},
        {"fr", 'q', 0x1e},    {"en-gb", '#', 0x2b},
    };
    for (auto c : cases) {
        EXPECT_EQ(parse_sdl(c.name), "") << c.name;
        ASSERT_NE(sdl, nullptr) << c.name;
        EXPECT_EQ(sdl->keysym2keycode[c.keysym], c.keycode) << c.name << " " << c.keysym;
    }
    EXPECT_EQ(parse_vnc("en-us"), "");
    ASSERT_NE(vnc, nullptr);
    // The same scancode as SDL's 273 above, reached by the X11 value through the extra list.
    EXPECT_EQ(vnc_keymap::keysym2scancode(vnc, 0xff52), 0xc8);  // Up
    EXPECT_TRUE(keycode_is_in_range(vnc->numlock_range, 0xffb1));  // KP_1
}

}  // namespace
