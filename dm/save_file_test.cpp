// The save file: the bare runtime's exact bytes, device sections written and
// read back byte for byte, older versions, unknown sections, and truncated
// or corrupt files that must load nothing.
#include "dm/cpu_record.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/timers.h"
#include "dm/zalt_win.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds the expected bytes without the stream's own put functions, so a mistake there cannot hide
// in both places.
std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string be64(uint64_t v)
{
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}

// Mirrors the layout save_section writes: name length, name, instance, version, data length, data.
// The name must stay below 256 bytes to fit its length byte.
std::string section(const std::string &name, uint32_t instance, uint32_t version,
                    const std::string &data)
{
    return char(name.size()) + name + be32(instance) + be32(version) + be32(uint32_t(data.size())) +
           data;
}

// The total counts the sections only, not the 16 bytes before them.
std::string v2_file(const std::string &sections)
{
    return "GFVM" + be32(2) + be64(sections.size()) + sections;
}

// A device whose state is a byte string; load records what it was given.
struct Device {
    explicit Device(std::string s) : state(std::move(s)) {}
    std::string state;
    std::vector<int> loaded_versions;
    int read_extra = 0;  // bytes read past its own data, to test resync

    // Writes a 16-bit length and then the bytes, so a state can hold at most 65535 bytes.
    static void save(GORFFile *f, void *opaque)
    {
        Device *d = static_cast<Device *>(opaque);
        gorf_put_be16(f, unsigned(d->state.size()));
        gorf_put_buffer(f, reinterpret_cast<const uint8_t *>(d->state.data()),
                        int(d->state.size()));
    }
    static int load(GORFFile *f, void *opaque, int version)
    {
        Device *d = static_cast<Device *>(opaque);
        // Recorded before the version check, so a refused call leaves a trace too; an empty list
        // proves that the handler never ran.
        d->loaded_versions.push_back(version);
        // Refuses before reading anything, which leaves the section's data for the walk to skip.
        if (version > 5)
            return -22;
        std::string s(gorf_get_be16(f), '\0');
        gorf_get_buffer(f, reinterpret_cast<uint8_t *>(s.data()), int(s.size()));
        for (int i = 0; i < d->read_extra; ++i)
            gorf_get_byte(f);
        d->state = s;
        return 0;
    }
};

class SaveFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clocks belong to the whole process, so only the first test to need them sets them
        // up.
        if (!rt_clock) {
            init_get_clock();
            init_timers();
        }
        domid = int(getpid());  // a dump path of this test's own
        dump = "/tmp/vyr.gorf-dm." + std::to_string(domid);
        log = tmpfile();
        // Messages for logfile land in a temporary file, where log_text can read them back; the
        // loader's warnings go to stderr instead.
        logfile = log;
        // The runtime's own sections, first as start-up registers them.
        register_savevm("timer", 0, 2, timer_save, timer_load, nullptr);
        register_savevm("ram", 0, 2, ram_save, ram_load, nullptr);
    }
    void TearDown() override
    {
        // logfile is pointed elsewhere before its stream is closed, so it never refers to a closed
        // one.
        logfile = stderr;
        fclose(log);
        unlink(dump.c_str());
        // The entries also point at devices local to the finished test, which the next save must
        // not reach.
        first_se = nullptr;  // entries live for the process; each test starts bare
    }
    // Reads from the start to the end, so each call returns everything logged since the log was
    // opened.
    std::string log_text()
    {
        fflush(log);
        rewind(log);
        std::string text;
        for (int c; (c = fgetc(log)) != EOF;)
            text += char(c);
        return text;
    }
    // Runs the bytes through do_loadvm as a real file and returns what was printed to stderr.
    // Refusals of the whole file go to the log, not into this result.
    std::string load(const std::string &bytes)
    {
        std::string path = dump + ".in";
        write_file(path, bytes);
        testing::internal::CaptureStderr();
        do_loadvm(path.c_str());
        std::string warnings = testing::internal::GetCapturedStderr();
        unlink(path.c_str());
        return warnings;
    }
    std::string dump;
    FILE *log = nullptr;
};

// These are 26 and 16 bytes long, 42 together; the timer section holds eight zero bytes.
const std::string bare_sections = section("timer", 0, 2, be64(0)) + section("ram", 0, 2, "");

TEST_F(SaveFile, BareRuntimeGivesTheTimerAndRamSections)
{
    do_savevm("first");
    std::string bytes = read_file(dump);
    // 16 bytes before the sections plus 42 bytes of sections.
    EXPECT_EQ(bytes.size(), 58u);
    EXPECT_EQ(bytes, v2_file(bare_sections));
    EXPECT_EQ(bytes.substr(8, 8), be64(42));
    do_savevm("again");  // overwrites the same dump
    EXPECT_EQ(read_file(dump), bytes);
}

TEST_F(SaveFile, DeviceSectionsRoundTripByteForByte)
{
    // 60000 bytes exceed the 32768-byte stream buffer, so this section is written and read in
    // several pieces, yet still fit the device's 16-bit length.
    Device a{"alpha"}, empty{""}, big{std::string(60000, 'x')};
    for (int i = 0; i < 60000; ++i)
        big.state[size_t(i)] = char(i * 7);
    register_savevm("dev-a", 0, 3, Device::save, Device::load, &a);
    register_savevm("dev-empty", 1, 1, Device::save, Device::load, &empty);
    register_savevm("dev-big", 0, 4, Device::save, Device::load, &big);
    do_savevm("x");
    std::string saved = read_file(dump);
    // The runtime's sections come first because SetUp registered them before the devices.
    ASSERT_EQ(saved.substr(16, 42), bare_sections);

    // Copies are kept because the states are spoiled next; otherwise a load that did nothing would
    // pass.
    Device a_before = a, big_before = big;
    a.state = "changed";
    big.state.clear();
    EXPECT_EQ(load(saved), "");
    EXPECT_EQ(a.state, a_before.state);
    EXPECT_TRUE(big.state == big_before.state);  // larger than the stream's buffer
    // Exactly one entry, so the checking pass before the load called no handler.
    EXPECT_EQ(a.loaded_versions, std::vector<int>{3});
    EXPECT_EQ(empty.loaded_versions, std::vector<int>{1});
    EXPECT_EQ(log_text(), "");

    // Saving the restored state must give the same file again.
    do_savevm("x");
    EXPECT_TRUE(read_file(dump) == saved);
}

TEST_F(SaveFile, UnknownAndFailingSectionsAreSkippedWithAWarning)
{
    Device a{"old"}, b{"old"};
    a.read_extra = 3;  // reads into the next section's header
    register_savevm("a", 0, 1, Device::save, Device::load, &a);
    register_savevm("b", 0, 1, Device::save, Device::load, &b);
    // Four cases in a row: a handler that reads too far, a name nobody registered, a version the
    // device refuses (9 is above 5), and a good section that must still load after them.
    std::string sections = section("a", 0, 1, "\0\x02hi"s) + section("gone", 7, 1, "zz") +
                           section("b", 0, 9, "\0\x01q"s) + section("b", 0, 1, "\0\x01q"s);
    EXPECT_EQ(load(v2_file(sections)),
              "gorf: warning: instance 0x7 of device 'gone' not present in current VM\n"
              "gorf: warning: error while loading state for instance 0x0 of device 'b'\n");
    EXPECT_EQ(a.state, "hi");
    EXPECT_EQ(b.state, "q");
    // Skipped sections are not a failed load, so nothing is logged.
    EXPECT_EQ(log_text(), "");
}

TEST_F(SaveFile, OlderVersionsHaveNoTotalLength)
{
    Device a{""};
    register_savevm("a", 0, 1, Device::save, Device::load, &a);
    // The literal is split because 1 is a hex digit and "\x011" would be read as a single escape.
    // The section holding "X" follows the zero byte and must never be loaded.
    load("GFVM" + be32(1) + section("a", 0, 1, "\0\x01" "1"s) + "\0"s +
         section("a", 0, 1, "\0\x01" "X"s));
    EXPECT_EQ(a.state, "1");  // a zero name length ends a version 1 file
    // With no zero byte, the file simply ends where its last section does.
    load("GFVM" + be32(0) + section("a", 0, 1, "\0\x01" "0"s));
    EXPECT_EQ(a.state, "0");
    EXPECT_EQ(loadvm_version_id, 0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(SaveFile, CorruptFilesLoadNothingAndResumeTheMachine)
{
    Device a{"kept"};
    register_savevm("a", 0, 1, Device::save, Device::load, &a);
    // 16 bytes, then sections of 19 and 16, make 51 in all. Each case below damages this layout in
    // one way.
    const std::string good = v2_file(section("a", 0, 1, "\0\x03new"s) + section("ram", 0, 2, ""));
    std::vector<std::pair<const char *, std::string>> cases = {
        {"version 3", "GFVM" + be32(3) + good.substr(8)},
        {"bad magic", "GFVX" + good.substr(4)},
        {"empty", ""},
        {"total too long", good.substr(0, 8) + be64(good.size()) + good.substr(16)},
        {"total too short", good.substr(0, 8) + be64(3) + good.substr(16)},
        {"huge total", good.substr(0, 8) + be64(~0ull) + good.substr(16)},
        {"data past the end", v2_file(section("a", 0, 1, "\0\x03new"s).substr(0, 10) + be32(999) +
                                      "\0\x03new"s)},
    };
    // Tries each shorter length from 0 to 50. Depending on the cut, the magic, the minimum size or
    // the total gives it away.
    for (size_t cut = 0; cut < good.size(); ++cut)
        cases.push_back({"truncated", good.substr(0, cut)});
    // The machine runs so that the check of vm_running shows it was started again after each
    // refused file.
    vm_start();
    for (auto &[what, bytes] : cases) {
        fclose(log);
        // A new log for each case, so the exact comparison sees one message only.
        log = logfile = tmpfile();
        load(bytes);
        EXPECT_EQ(a.state, "kept") << what;
        EXPECT_TRUE(a.loaded_versions.empty()) << what;
        EXPECT_EQ(log_text(), "Error -1 while loading savevm file '" + dump + ".in'\n") << what;
        EXPECT_EQ(vm_running, 1) << what;
    }
    vm_stop(0);
    // The undamaged file loads, so the refusals above came from the damage and not from the base
    // layout.
    load(good);
    EXPECT_EQ(a.state, "new");
}

TEST_F(SaveFile, MissingFileIsReported)
{
    // A missing file gets its own message, without the error number a refused file gets.
    do_loadvm("/nonexistent/state");
    EXPECT_EQ(log_text(), "Could not open VM state file\n");
}

TEST_F(SaveFile, TheDumpIsANewPrivateFileWhateverStandsAtItsName)
{
    // Anyone may plant a name in /tmp: a link to a file the dump must not
    // overwrite, a link to nowhere, or a file of its own.
    std::string victim = dump + ".victim";
    struct Case {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing", [] {}},
        {"a link to a file", [&] { symlink(victim.c_str(), dump.c_str()); }},
        {"a link to nowhere", [&] { symlink("/nonexistent/dump", dump.c_str()); }},
        {"a file of another's", [&] { write_file(dump, "planted"); chmod(dump.c_str(), 0666); }},
    };
    // The victim is rewritten on each round and the last dump removed, so no case depends on the
    // one before.
    for (const Case &c : cases) {
        write_file(victim, "precious");
        unlink(dump.c_str());
        c.plant();
        do_savevm("tag");
        EXPECT_EQ(read_file(victim), "precious") << c.what;
        struct stat st;
        // lstat does not follow links, so a link left at the dump's name would fail the
        // regular-file check.
        ASSERT_EQ(lstat(dump.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        // The exact mode also shows that the planted file's 0666 was not kept.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        EXPECT_EQ(read_file(dump).substr(0, 4), "GFVM") << c.what;
        unlink(victim.c_str());
    }
    EXPECT_EQ(log_text(), "");
    // No new file is left behind beside the dump.
    std::string listing = "ls " + dump + ".* 2>/dev/null | wc -l";
    // The victim's name matches this pattern too, but it was removed at the end of each round, so
    // the count must be 0.
    FILE *p = popen(listing.c_str(), "r");
    int count = -1;
    EXPECT_EQ(fscanf(p, "%d", &count), 1);
    pclose(p);
    EXPECT_EQ(count, 0);
}

TEST_F(SaveFile, UnopenableDumpWritesNothing)
{
    domid = -2;  // "/tmp/vyr.gorf-dm.-2" made a directory: the open fails
    mkdir("/tmp/vyr.gorf-dm.-2", 0700);
    // Started first, so the check after the save shows that a failed save resumes the machine as
    // well.
    vm_start();
    do_savevm("tag");
    EXPECT_EQ(vm_running, 1);
    vm_stop(0);
    rmdir("/tmp/vyr.gorf-dm.-2");
    EXPECT_EQ(log_text(), "Failed to open savevm file 'tag'\n");
}

TEST(SaveStream, ModesSeeksAndReadsPastTheEnd)
{
    std::string path = testing::TempDir() + "gorf-stream-" + std::to_string(getpid());
    // Only "wb" and "rb" are accepted, although plain C streams know "w".
    EXPECT_EQ(gorf_fopen(path.c_str(), "w"), nullptr);
    GORFFile *f = gorf_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gorf_put_be64(f, 0x0102030405060708ull);
    EXPECT_EQ(gorf_ftell(f), 8);
    // Seeking from the end is not supported.
    EXPECT_EQ(gorf_fseek(f, 0, 2), -1);
    // Position 8 minus 4 is 4, so the next two bytes replace 05 and 06 in data already put.
    gorf_fseek(f, -4, 1);
    gorf_put_be16(f, 0xAABB);
    gorf_fclose(f);
    EXPECT_EQ(read_file(path), "\x01\x02\x03\x04\xAA\xBB\x07\x08"s);

    f = gorf_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gorf_get_be32(f), 0x01020304u);
    // Only 07 and 08 are left here, so the lower half of the next 32-bit value is missing.
    gorf_fseek(f, 6, 0);
    EXPECT_EQ(gorf_get_be32(f), 0x07080000u);  // past the end: zeros
    uint8_t buf[4];
    // At the end the count is 0, not an error code.
    EXPECT_EQ(gorf_get_buffer(f, buf, 4), 0);
    gorf_fclose(f);
    unlink(path.c_str());
}

TEST(SaveStream, TimerExpiryRoundTrips)
{
    if (!rt_clock) {
        init_get_clock();
        init_timers();
    }
    std::string path = testing::TempDir() + "gorf-timer-" + std::to_string(getpid());
    GORFTimer *armed = gorf_new_timer(vm_clock, [](void *) {}, nullptr);
    GORFTimer *idle = gorf_new_timer(vm_clock, [](void *) {}, nullptr);
    gorf_mod_timer(armed, 123456789);
    GORFFile *f = gorf_fopen(path.c_str(), "wb");
    gorf_put_timer(f, armed);
    gorf_put_timer(f, idle);
    gorf_fclose(f);
    // An idle timer is stored as all one bits.
    EXPECT_EQ(read_file(path), be64(123456789) + be64(~0ull));

    f = gorf_fopen(path.c_str(), "rb");
    // The two are read back crosswise, so each timer must change state: one becomes armed and the
    // other is disarmed.
    gorf_get_timer(f, idle);   // gets the armed expiry
    gorf_get_timer(f, armed);  // gets "not armed"
    gorf_fclose(f);
    EXPECT_TRUE(gorf_timer_pending(idle));
    EXPECT_EQ(idle->expire_time, 123456789);
    EXPECT_FALSE(gorf_timer_pending(armed));
    // The clock outlives this test, so the timer must not stay armed on it.
    gorf_del_timer(idle);
    unlink(path.c_str());
}

}  // namespace
