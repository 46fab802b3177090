/*
 * Checks the option scan and the program name without touching a driver. Each case goes through
 * parse(), which builds an argv from plain words and hands it to the real parser. The words live
 * in static storage that the next parse() replaces, so a result's strings must be compared before
 * then.
 */
#include "control/zaltctl_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zaltctl::options;

namespace {

options parse(std::vector<std::string> words)
{
    static std::vector<std::string> keep;  // getopt keeps pointers into argv
    keep = std::move(words);
    keep.insert(keep.begin(), "zaltctl");
    static std::vector<char *> argv;
    argv.clear();
    // Pointers are taken only after the insert, which moves the strings.
    for (std::string &w : keep)
        argv.push_back(w.data());
    // argv ends in a null pointer, which the count passed on leaves out.
    argv.push_back(nullptr);
    return zaltctl::parse_options(static_cast<int>(keep.size()), argv.data());
}

// Makes a null pointer comparable, as std::string cannot be built from one.
std::string str(const char *s)
{
    return s != nullptr ? s : "(none)";
}

TEST(ZaltctlOptions, ShortAndLongFormsMeanTheSame)
{
    // Covers separate words, clustered letters, attached arguments, both long argument styles and
    // a changed order; all must give the same result.
    for (auto words : std::vector<std::vector<std::string>>{
             {"-L", "-l", "zalt.elf", "-i", "-v", "-k", "dq", "-s", "-u", "-U", "-R"},
             {"-LRUisuv", "-lzalt.elf", "-kdq"},
             {"--load-driver", "--load", "zalt.elf", "--init", "--version", "--keys=dq",
              "--shutdown", "--unload", "--unload-driver", "--reload-driver"},
             {"--load=zalt.elf", "--keys", "dq", "-R", "-U", "-L", "-u", "-s", "-v", "-i"},
         }) {
        options o = parse(words);
        EXPECT_FALSE(o.help);
        EXPECT_EQ(str(o.load_file), "zalt.elf");
        EXPECT_EQ(str(o.keys), "dq");
        EXPECT_TRUE(o.init && o.shutdown && o.unload && o.version);
        EXPECT_TRUE(o.load_driver && o.reload_driver && o.unload_driver);
    }
}

TEST(ZaltctlOptions, RepeatsKeepTheLastArgumentAndUnknownsAreSkipped)
{
    options o = parse({"-l", "a.elf", "-x", "--bogus", "-k", "d", "-l", "b.elf", "-k", "q"});
    EXPECT_EQ(str(o.load_file), "b.elf");
    EXPECT_EQ(str(o.keys), "q");
    EXPECT_FALSE(o.help);
}

TEST(ZaltctlOptions, WhatNeedsTheDevice)
{
    EXPECT_FALSE(parse({}).wants_device());
    EXPECT_FALSE(parse({"-L", "-R", "-U"}).wants_device());
    // The empty -k still needs the device, because wants_device() tests the pointer and not the
    // length.
    for (auto words : std::vector<std::vector<std::string>>{
             {"-l", "x"}, {"-i"}, {"-s"}, {"-u"}, {"-v"}, {"-k", ""}})
        EXPECT_TRUE(parse(words).wants_device()) << words[0];
}

TEST(ZaltctlOptions, HelpStopsTheScan)
{
    // --help returns from the middle of the scan, with words still to come.
    options o = parse({"-i", "--help", "-v"});
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(parse({"-h"}).help);
}

TEST(ZaltctlOptions, ProgramName)
{
    // The path "dir/" ends in its separator, so the name is empty rather than "dir".
    struct {
        const char *path, *name;
    } cases[] = {
        {"zaltctl", "zaltctl"},
        {"./build/zaltctl", "zaltctl"},
        {"C:\\tools\\zaltctl.exe", "zaltctl.exe"},
        {"a\\b/c\\zaltctl", "c\\zaltctl"},  // a '/' wins over later '\'
        {"dir/", ""},
    };
    for (auto &c : cases)
        EXPECT_STREQ(zaltctl::program_name(c.path), c.name) << c.path;
}

}  // namespace
