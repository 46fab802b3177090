// zaltctl as a user runs it: the real tool, driver and hypervisor image from
// the build folder, a service database of its own, the host's debug output
// read from its file.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Runs the built tool as a child process inside a scratch directory and compares its exit status,
// stdout, stderr and debug log with exact expected text. A fixture owns the directory, and its run
// helper passes state and log paths to the child by environment variable, so successive runs
// within one test see the same service state. That makes the order of runs matter: a service left
// started by one run is what the next one finds. Corrupt images are made by patching an in-memory
// copy of the real one through a small ELF view, then loading the result.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// Status -1 is also what a child that could not be started leaves behind, so it never equals the 0
// or 1 that the tests expect.
struct outcome {
    int status = -1;  // exit status, or -1 when killed
    std::string out, err;
};

using test_support::read_file;

// googletest builds a new fixture for each test, so the service state and logs under root_ are not
// carried from one test to the next. Inside a test they persist across calls of run.
class Zaltctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so no test sees an empty root_.
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
        scratch_.emplace("zaltctl-test");
        root_ = scratch_->path();
        ASSERT_FALSE(root_.empty());
        images_ = root_ / "images";
        fs::create_directories(images_);
    }

    fs::path debug_log() const { return root_ / "debug.log"; }
    std::string debug_text() const { return read_file(debug_log()); }

    // Runs zaltctl in the build folder with these words; prefix words run
    // before it (such as setpriv).
    outcome run(std::vector<std::string> words, std::vector<std::string> prefix = {},
                const fs::path &log = {}) const
    {
        // The prefix program comes first and takes the tool as its argument: setpriv, its options,
        // ./zaltctl, then the words. The tool's argv[0] is thus "./zaltctl" with or without a
        // prefix, which the expected usage and getopt messages rely on.
        std::vector<std::string> argv = prefix;
        argv.push_back("./zaltctl");
        argv.insert(argv.end(), words.begin(), words.end());
        std::vector<std::string> env;
        // Inherited ZALT_ settings are dropped, so the caller's environment cannot redirect the
        // tool or leave a second entry beside the two added below.
        for (char **e = environ; *e != nullptr; e++)
            if (std::strncmp(*e, "ZALT_", 5) != 0)
                env.push_back(*e);
        env.push_back("ZALT_STATE_DIR=" + (root_ / "state").string());
        env.push_back("ZALT_DEBUG_LOG=" + (log.empty() ? debug_log() : log).string());

        // The pointers refer to the strings' own storage, so they are taken only once argv and env
        // are complete; a later push_back could move the strings and leave them dangling. Both
        // arrays need the closing null.
        std::vector<char *> args, envp;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // Both files are reused and truncated by each run, so the text is copied into the outcome
        // before returning. They are opened in the child before the program starts, so a prefix
        // that drops privileges still writes to descriptors opened as root.
        fs::path out = root_ / "stdout", err = root_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The tool looks for zalt.sys and zalt.elf where it runs.
        std::string cwd = BUILD_DIR;
        pid_t pid;
        outcome o;
        // posix_spawn does not search PATH, hence the full path for a prefix program.
        std::string program = prefix.empty() ? ZALTCTL_PATH : "/usr/bin/" + prefix[0];
        // This changes the test process's own directory, which the child inherits, and it is not
        // changed back afterwards.
        if (chdir(cwd.c_str()) != 0 ||
            posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            ADD_FAILURE() << "cannot start " << program;
            return o;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // With WNOHANG, waitpid returns 0 while the child still runs. Polling every 10 ms lets a
        // hung tool be killed after 30 seconds instead of blocking the suite; the second waitpid
        // then reaps it, and the signal death gives status -1.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "zaltctl did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = read_file(out);
        o.err = read_file(err);
        return o;
    }

    // The image with one change made by `patch` on its bytes.
    fs::path image_with(const std::string &name, const std::function<void(std::string &)> &patch) const
    {
        std::string bytes = read_file(fs::path(BUILD_DIR) / "zalt.elf");
        EXPECT_GT(bytes.size(), sizeof(Elf32_Ehdr));
        patch(bytes);
        fs::path path = images_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before a run loads it. The image in the build folder is only read.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Optional so that the directory is made only after the root check has passed.
    std::optional<test_support::scratch_dir> scratch_;
    fs::path root_, images_;
};

// The usage line after the program name, compared exactly; a new option in the tool must be added
// here too.
constexpr const char usage_tail[] = " [-R] [-L] [-l file] [-i] [-v] [-k keys] [-s] [-u] [-U]\n";

TEST_F(Zaltctl, BringsTheHypervisorUpAndDown)
{
    outcome o = run({"-L", "-l", "zalt.elf", "-i", "-v", "-s", "-u", "-U"});
    EXPECT_EQ(o.status, 0) << o.err;
    // rfind from position 0 can match only at the start, so this is a prefix test: the core's
    // version number after it is left open.
    EXPECT_EQ(o.out.rfind("zalt driver version 0.0-preview\nzalt core version ", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "loading hypervisor binary \"zalt.elf\"\n");
    std::string debug = debug_text();
    EXPECT_NE(debug.find("zalt_load done\n"), std::string::npos) << debug;
    // The driver logs "invalid sequence" for a request made in the wrong state, as the refusal
    // tests below show. Its absence means the tool sent its requests in an order the driver
    // accepts.
    EXPECT_EQ(debug.find("invalid sequence"), std::string::npos) << debug;
}

TEST_F(Zaltctl, LoadsAndUnloadsWithoutStarting)
{
    // The options' order does not matter.
    outcome o = run({"-U", "-u", "-l", "zalt.elf", "-L"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "loading hypervisor binary \"zalt.elf\"\n");
    std::string debug = debug_text();
    size_t loaded = debug.find("zalt_load done\n");
    EXPECT_NE(loaded, std::string::npos) << debug;
    EXPECT_EQ(debug.find("invalid sequence"), std::string::npos) << debug;
    // The service was stopped at exit: no device without a start.
    o = run({"-v"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "zaltctl: CreateFile \\\\.\\zalt: The system cannot find the file specified.\n"
                     "zaltctl: zalt_open failed\n");
}

TEST_F(Zaltctl, StartsTheHypervisorWhateverTheOptionOrder)
{
    // Unload is named first, before the load and the init it has to follow, and there is no -s.
    // The tool must still order the steps itself.
    outcome o = run({"-u", "-l", "zalt.elf", "-i", "-L", "-U"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string debug = debug_text();
    EXPECT_NE(debug.find("zalt_load done\n"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("invalid sequence"), std::string::npos) << debug;
}

TEST_F(Zaltctl, InitWithoutImageIsRefused)
{
    // Without -U the service stays started after this process ends, and the runs below depend on
    // that.
    ASSERT_EQ(run({"-L"}).status, 0);
    // A later process finds the service started and gets a driver with no image.
    outcome o = run({"-i"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "zaltctl: DeviceIoControl 220013: Incorrect function.\n"
                     "zaltctl: ioctl(ZALTINIT): Success\n"
                     "zaltctl: init failed\n");
    EXPECT_NE(debug_text().find("zalt: zalt_ioctl(ZALTINIT) invalid sequence\n"), std::string::npos)
        << debug_text();
    // Each other action refused with no image ends with its own line.
    std::string missing = (images_ / "missing.elf").string();
    struct {
        std::vector<std::string> words;
        std::string err;
    } refused[] = {
        {{"-k", "q"}, "zaltctl: DeviceIoControl 22201f: Incorrect function.\n"
                      "zaltctl: ioctl(ZALTKEYHANDLER): Success\n"
                      "zaltctl: trigger keyhandler failed\n"},
        {{"-s"}, "zaltctl: DeviceIoControl 220017: Incorrect function.\n"
                 "zaltctl: ioctl(ZALTSHUTDOWN): Success\n"
                 "zaltctl: shutdown failed\n"},
        {{"-l", missing}, "loading hypervisor binary \"" + missing + "\"\n"
                          "zaltctl: open " + missing + ": No such file or directory\n"
                          "zaltctl: load failed\n"},
    };
    // None of these runs has -U, so they all meet the same started service without an image.
    for (auto &c : refused) {
        o = run(c.words);
        EXPECT_EQ(o.status, 1) << c.words[0];
        EXPECT_EQ(o.err, c.err) << c.words[0];
    }
    EXPECT_EQ(run({"-U"}).status, 0);

    // -U stops the service also after a failure, and keeps the status.
    o = run({"-L", "-i", "-U"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.substr(o.err.size() - std::strlen("zaltctl: init failed\n")),
              "zaltctl: init failed\n");
    // The missing device is the proof that -U took effect although init had failed before it.
    EXPECT_EQ(run({"-v"}).err, "zaltctl: CreateFile \\\\.\\zalt: The system cannot find the file specified.\n"
                               "zaltctl: zalt_open failed\n");
}

TEST_F(Zaltctl, ReloadThenVersionWithoutHypervisor)
{
    outcome o = run({"-R", "-v", "-U"});
    EXPECT_EQ(o.status, 1);
    // The driver answers for its own version without an image, so that line is printed before the
    // query to the hypervisor fails and sets status 1.
    EXPECT_EQ(o.out, "zalt driver version 0.0-preview\n");
    EXPECT_EQ(o.err.substr(o.err.size() - std::strlen("zaltctl: version failed\n")),
              "zaltctl: version failed\n")
        << o.err;
    EXPECT_NE(o.err.find("zaltctl: DeviceIoControl 22202b: Incorrect function.\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(debug_text().find("zalt: zalt_ioctl(ZALTHYPERCALL) invalid sequence\n"),
              std::string::npos);
}

TEST_F(Zaltctl, ServiceOptionsAlone)
{
    // The rows run in order on one service, so moving one changes what others should expect. After
    // "-h -L" the device is missing and the service is not installed, which shows that usage
    // prevents the start. The first -U finds no installed service; a later one finds it installed
    // but stopped, because stopping does not remove it. A failed -U is reported yet leaves status
    // 0.
    struct {
        std::vector<std::string> words;
        int status;
        std::string err;
    } cases[] = {
        {{}, 1, "usage: ./zaltctl" + std::string(usage_tail)},
        {{"-h", "-L"}, 1, "usage: ./zaltctl" + std::string(usage_tail)},
        {{"-v"}, 1, "zaltctl: CreateFile \\\\.\\zalt: The system cannot find the file specified.\n"
                    "zaltctl: zalt_open failed\n"},
        {{"-U"}, 0, "zaltctl: OpenService: The specified service does not exist as an installed service.\n"
                    "zaltctl: unload driver failed\n"},
        {{"-x", "-L"}, 0, "./zaltctl: invalid option -- 'x'\n"},  // reported, then ignored
        {{"-L", "-L"}, 0, ""},  // already running
        {{"-U"}, 0, ""},
        {{"-U"}, 0, "zaltctl: ControlService: The service has not been started.\n"
                    "zaltctl: unload driver failed\n"},
        {{"-R"}, 0, ""},  // nothing to stop: quietly, then started
        {{"-R", "-U"}, 0, ""},
    };
    for (auto &c : cases) {
        outcome o = run(c.words);
        std::string words;
        for (auto &w : c.words)
            words += w + " ";
        EXPECT_EQ(o.status, c.status) << words;
        EXPECT_EQ(o.err, c.err) << words;
        EXPECT_EQ(o.out, "") << words;
    }
}

TEST_F(Zaltctl, NonRootIsRefusedTheDevice)
{
    // Started by root first, so that the refusal below is about access and not about a missing
    // device.
    ASSERT_EQ(run({"-L"}).status, 0);
    fs::path log = root_ / "nobody.log";
    std::ofstream(log).close();
    // The tool opens this log itself under the other user id, so the file is created beforehand
    // and opened to all; chmod is used because the umask would limit the mode given at creation.
    chmod(log.c_str(), 0666);
    std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups"};
    outcome o = run({"-v"}, nobody, log);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "zaltctl: CreateFile \\\\.\\zalt: Access is denied.\n"
                     "zaltctl: zalt_open failed\n");
    // The refusal came before any of the driver ran in that process.
    EXPECT_EQ(read_file(log).find("zalt_driver_load"), std::string::npos) << read_file(log);
    // Nor may it install or start the service.
    o = run({"-l", "zalt.elf"}, nobody, log);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "zaltctl: OpenSCManager: Access is denied.\n"
                     "zaltctl: zalt_open failed\n");
    o = run({"-R"}, nobody, log);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "zaltctl: OpenSCManager: Access is denied.\n"
                     "zaltctl: reload driver unload failed\n");
    EXPECT_EQ(run({"-U"}).status, 0);
}

// The ELF image's section headers, for the corrupt variants.
struct elf_view {
    std::string &bytes;
    Elf32_Ehdr *header() { return reinterpret_cast<Elf32_Ehdr *>(bytes.data()); }
    Elf32_Shdr *section(unsigned i)
    {
        // The index counts whole headers of 40 bytes: with e_shoff 1000, section 3 starts at byte
        // 1120.
        return reinterpret_cast<Elf32_Shdr *>(bytes.data() + header()->e_shoff) + i;
    }
    // The first relocation of an allocated section with the given type.
    Elf32_Rel *relocation(unsigned type)
    {
        for (unsigned i = 0; i < header()->e_shnum; i++) {
            Elf32_Shdr *s = section(i);
            // For a relocation section, sh_info is the index of the section it applies to.
            // Relocations for sections that take no memory, such as debug data, are passed over
            // because a loader may ignore them and the patch would then go unnoticed.
            if (s->sh_type != SHT_REL || !(section(s->sh_info)->sh_flags & SHF_ALLOC))
                continue;
            auto *rel = reinterpret_cast<Elf32_Rel *>(bytes.data() + s->sh_offset);
            for (unsigned k = 0; k < s->sh_size / sizeof *rel; k++)
                if (ELF32_R_TYPE(rel[k].r_info) == type)
                    return &rel[k];
        }
        return nullptr;
    }
    // The name of a symbol in the symbol table's string table.
    char *symbol_name(const char *name)
    {
        for (unsigned i = 0; i < header()->e_shnum; i++) {
            Elf32_Shdr *s = section(i);
            if (s->sh_type != SHT_SYMTAB)
                continue;
            // A symbol table's sh_link is the index of its string table, and st_name is an offset
            // into that. The result points into the image, so writing through it renames the
            // symbol there.
            char *strings = bytes.data() + section(s->sh_link)->sh_offset;
            auto *sym = reinterpret_cast<Elf32_Sym *>(bytes.data() + s->sh_offset);
            for (unsigned k = 0; k < s->sh_size / sizeof *sym; k++)
                if (std::strcmp(strings + sym[k].st_name, name) == 0)
                    return strings + sym[k].st_name;
        }
        return nullptr;
    }
};

TEST_F(Zaltctl, CorruptImagesLeaveNothingLoaded)
{
    struct {
        const char *name;
        std::function<void(std::string &)> patch;
        std::vector<std::string> lines;  // on the debug output, in order
    } cases[] = {
        {"truncated", [](std::string &b) { b.resize(b.size() / 2); },
         {"zalt: load: elf_init failed\n"}},
        {"machine", [](std::string &b) { elf_view{b}.header()->e_machine = 40; },
         {"elf_reloc_section: can't handle machine 40\n", "zalt: load: elf_reloc failed\n"}},
        {"reloc-type",
         [](std::string &b) {
             Elf32_Rel *rel = elf_view{b}.relocation(R_386_32);
             // ASSERT_NE returns from the lambda only: the test is marked failed, but the
             // unpatched image is still written and the case goes on.
             ASSERT_NE(rel, nullptr);
             // Only the type changes and the symbol index is kept: for symbol 5, r_info goes from
             // 0x501 to 0x503.
             rel->r_info = ELF32_R_INFO(ELF32_R_SYM(rel->r_info), R_386_GOT32);
         },
         {"elf_reloc_section: unknown/unsupported reloc type R_386_GOT32 [3]\n",
          "zalt: load: elf_reloc failed\n"}},
        {"reloc-outside",
         [](std::string &b) {
             Elf32_Rel *rel = elf_view{b}.relocation(R_386_32);
             ASSERT_NE(rel, nullptr);
             // An offset close to 2 GiB, far beyond the end of the section being relocated.
             rel->r_offset = 0x7FFFFFF0;
         },
         {"zalt: load: elf_reloc failed\n"}},
        {"symbol",
         [](std::string &b) {
             char *name = elf_view{b}.symbol_name("zalt_do_domctl");
             ASSERT_NE(name, nullptr);
             // Replacing the last letter gives "zalt_do_domctX". The length stays the same, so no
             // other string offset moves, and the lookup by the full name fails.
             name[std::strlen(name) - 1] = 'X';
         },
         {"zalt: load: zalt get symbol zalt_do_domctl failed\n"}},
    };
    for (auto &c : cases) {
        fs::path image = image_with(c.name, c.patch);
        // Several cases share the "elf_reloc failed" line, so an old log could satisfy a later
        // case. Removing a file that does not exist is not an error here.
        fs::remove(debug_log());
        // The driver completes the load with its own failure, which the
        // library counts as done; the unload that follows finds state 0.
        outcome o = run({"-L", "-l", image.string(), "-u", "-U"});
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_EQ(o.err, "loading hypervisor binary \"" + image.string() + "\"\n"
                         "zaltctl: DeviceIoControl 22000f: Incorrect function.\n"
                         "zaltctl: ioctl(ZALTUNLOAD): Success\n"
                         "zaltctl: unload failed\n")
            << c.name;
        std::string debug = debug_text();
        size_t at = 0;
        for (auto &line : c.lines) {
            // Searching on from the previous match enforces the order. Once a line is missing, at
            // is npos and the remaining lines fail as well.
            at = debug.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << line << "\n" << debug;
        }
        EXPECT_EQ(debug.find("zalt_load done\n"), std::string::npos) << c.name;
        EXPECT_NE(debug.find("zalt: zalt_ioctl(ZALTUNLOAD) invalid sequence\n"), std::string::npos)
            << c.name;
    }
}

}  // namespace
