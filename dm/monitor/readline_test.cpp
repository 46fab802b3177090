// The line editor driven by key sequences: editing keys, escape sequences,
// history browsing and its limits, password echo and Tab completion.
#include "dm/monitor/readline.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A row with a null name ends each table, as readline_set_completion_tables gets no lengths. Only
// "info" starts with "in", so that prefix has a single match.
const term_cmd_t cmds[] = {
    {"help|?", "s?", nullptr, "", ""},
    {"info", "s?", nullptr, "", ""},
    {"i", "/ii.", nullptr, "", ""},
    {"q|quit", "", nullptr, "", ""},
    {"sendkey", "s", nullptr, "", ""},
    {"change", "BF", nullptr, "", ""},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const term_cmd_t info_cmds[] = {
    {"version", "", nullptr, "", ""},
    {"block", "", nullptr, "", ""},
    {"blockstats", "", nullptr, "", ""},
    {"network", "", nullptr, "", ""},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const KeyDef keys[] = {{0x2a, "shift"}, {0x36, "shift_r"}, {0x1d, "ctrl"}, {0, nullptr}};

std::vector<std::string> lines;

void take_line(void *, const char *line)
{
    lines.push_back(line);
}

class LineEditor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The vector outlives the fixture, so lines from the previous test must go first.
        lines.clear();
        readline_set_completion_tables(cmds, info_cmds, keys);
        readline_start("(gorf) ", 0, take_line, nullptr);
    }
    // History is process-wide: 64 distinct lines make it the same whatever
    // ran before, fill0 oldest in slot 0 and fill63 newest in slot 63.
    static void fill_history()
    {
        for (int i = 0; i < 64; i++)
            enter("fill" + std::to_string(i));
    }
    // Types the keys and returns what the editor echoed.
    static std::string type(const std::string &keys)
    {
        // Pushes out text buffered earlier, which would otherwise be flushed into the capture and
        // taken for echo.
        fflush(stdout);
        testing::internal::CaptureStdout();
        // Unsigned, so that byte 0233 arrives as 155 and not as a negative number where char is
        // signed.
        for (unsigned char c : keys)
            readline_handle_byte(c);
        return testing::internal::GetCapturedStdout();
    }
    // Submits the keys after whatever earlier type() calls left on the line, so enter("") reads
    // back their result. The size check keeps an Enter that delivers nothing from returning an
    // older line.
    static std::string enter(const std::string &keys)
    {
        size_t before = lines.size();
        type(keys + "\r");
        return lines.size() > before ? lines.back() : "<no line>";
    }
};

struct EditCase {
    const char *keys;
    const char *line;
};

TEST_F(LineEditor, EditingKeysShapeTheLine)
{
    // Ctrl-W takes the trailing blanks and then the word, so "one two  " becomes "one ". The
    // fourth backspace on three letters does nothing. The one-byte CSI is written in octal because
    // an octal escape stops after three digits, while a hex one would swallow the "D" after it.
    const EditCase cases[] = {
        {"abc", "abc"},
        {"abc\x7f", "ab"},
        {"abc\x08\x08\x08\x08", ""},
        {"abc\x01X", "Xabc"},
        {"abc\x01\x05X", "abcX"},
        {"abc\x01\x04", "bc"},
        {"one two  \x17", "one "},
        {"one two\x17\x17", ""},
        {"abc\033[D\033[DX", "aXbc"},
        {"abc\033[D\033[C\033[CX", "abcX"},
        {"ab\033[D\033[D\033[DX", "Xab"},
        {"abc\033[1~X", "Xabc"},
        {"abc\033[1~\033[3~", "bc"},
        {"abc\x01\033[4~X", "abcX"},
        {"ab\233DX", "aXb"},      // the one-byte CSI
        {"a\033xb", "ab"},         // an escape not followed by "["
        {"a\033[99999999999Zb", "ab"},
        {"a\x02\x7\x1b" "Ob", "ab"},  // controls and SS3 are ignored
    };
    for (const EditCase &c : cases)
        EXPECT_EQ(enter(c.keys), c.line) << c.keys;
}

// Only what changed is written: a character typed at the end, the rest of
// the line after an insertion, an erase after a deletion.
TEST_F(LineEditor, EchoRedrawsWhatChangedAndMovesTheCursor)
{
    EXPECT_EQ(type("ab"), "ab");
    EXPECT_EQ(type("\033[D"), "\033[D");
    // The cursor stands between "a" and "b": write "X", redraw "b", step back once. The checks
    // after this one rely on that position.
    EXPECT_EQ(type("X"), "Xb\033[D");
    // Steps left over "X", redraws "b" in its place, erases the stale last column and steps back
    // before "b".
    EXPECT_EQ(type("\x7f"), "\033[Db\033[K\033[D");
    EXPECT_EQ(type("\005"), "\033[C");
    EXPECT_EQ(type("\r"), "\n");
}

TEST_F(LineEditor, LineIsBoundedAt4095Characters)
{
    EXPECT_EQ(enter(std::string(5000, 'z')), std::string(4095, 'z'));
}

TEST_F(LineEditor, HistoryUpAndDown)
{
    fill_history();
    enter("a");
    enter("b");
    type("\033[A\033[A");
    EXPECT_EQ(enter(""), "a");  // re-entering "a" makes it the newest
    EXPECT_STREQ(readline_get_history(62), "b");
    EXPECT_STREQ(readline_get_history(63), "a");

    // The newest two are now "b", "a": Up gives "a", Up gives "b", Down returns to "a".
    type("\033[A\033[A\033[B");
    EXPECT_EQ(enter(""), "a");
    // Down past the newest leaves the line and ends browsing.
    type("\033[A\033[A\033[B\033[B");
    EXPECT_EQ(enter(""), "a");
    EXPECT_EQ(enter("\033[B"), "");
    std::string up(70 * 3, ' ');
    for (int i = 0; i < 70; i++)
        up.replace(size_t(i) * 3, 3, "\033[A");
    type(up);  // stops at the oldest
    EXPECT_EQ(enter(""), readline_get_history(0));
}

TEST_F(LineEditor, RepeatedLineMovesInsteadOfCopying)
{
    fill_history();
    // Slots 11 to 63 each slide down by one to close the gap at slot 10, and the slots below it
    // stay put.
    enter("fill10");
    EXPECT_STREQ(readline_get_history(10), "fill11");
    EXPECT_STREQ(readline_get_history(62), "fill63");
    EXPECT_STREQ(readline_get_history(63), "fill10");
    EXPECT_STREQ(readline_get_history(0), "fill0");
    EXPECT_EQ(readline_get_history(64), nullptr);
}

TEST_F(LineEditor, SixtyFifthLineDropsTheOldest)
{
    fill_history();
    // The first 64 lines push out the whole fill, and the last one pushes out "cmd0".
    for (int i = 0; i < 65; i++)
        enter("cmd" + std::to_string(i));
    EXPECT_STREQ(readline_get_history(0), "cmd1");
    EXPECT_STREQ(readline_get_history(63), "cmd64");
    type("\033[A");
    EXPECT_EQ(enter(""), "cmd64");
}

TEST_F(LineEditor, PasswordEchoesStarsAndIsNotKept)
{
    fill_history();
    readline_start("Password: ", 1, take_line, nullptr);
    EXPECT_EQ(type("pw"), "**");
    EXPECT_EQ(enter(""), "pw");
    EXPECT_STREQ(readline_get_history(0), "fill0");
    EXPECT_STREQ(readline_get_history(63), "fill63");
}

TEST_F(LineEditor, TabCompletesCommandsInfoAndKeys)
{
    type("in\t");
    EXPECT_EQ(enter(""), "info ");

    std::string out = type("info b\t");
    // Two names match, so they are listed in 12-column cells, then the prompt and the line are
    // printed again. The line grows only to "block", the part both share.
    EXPECT_NE(out.find("\nblock       blockstats  \n(gorf) info block"), std::string::npos) << out;
    EXPECT_EQ(enter(""), "info block");

    type("qu\t");
    EXPECT_EQ(enter(""), "quit ");
    // Both "shift" and "shift_r" match, so the common part is filled in without the space that
    // ends a unique match.
    type("sendkey sh\t");
    EXPECT_EQ(enter(""), "sendkey shift");
    type("nothing\t");
    EXPECT_EQ(enter(""), "nothing");
}

TEST_F(LineEditor, TabCompletesFileNames)
{
    std::string dir = testing::TempDir() + "gorf-complete-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/subdir").c_str(), 0700);
    fclose(fopen((dir + "/image.raw").c_str(), "w"));
    // A finished file name gets a space, while a directory gets "/" so that the path can be typed
    // on.
    type("change hda " + dir + "/im\t");
    EXPECT_EQ(enter(""), "change hda " + dir + "/image.raw ");
    type("change hda " + dir + "/su\t");
    EXPECT_EQ(enter(""), "change hda " + dir + "/subdir/");
    // The directory must be empty before rmdir can remove it.
    unlink((dir + "/image.raw").c_str());
    rmdir((dir + "/subdir").c_str());
    rmdir(dir.c_str());
}

TEST_F(LineEditor, CompletionListsAreBounded)
{
    // 300 exceeds NB_COMPLETIONS_MAX, which is 256. The Tab afterwards shows that these leftovers
    // do not mix with a fresh search.
    for (int i = 0; i < 300; i++)
        add_completion("x");
    readline_find_completion("in");
    type("in\t");
    EXPECT_EQ(enter(""), "info ");
}

}  // namespace
