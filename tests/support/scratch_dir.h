// A scratch folder for a test that runs the real programs: made under /tmp,
// readable by the processes the run starts, removed with what it holds when
// the test is done.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

inline std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Links what gorf-dm runs on in a folder of its own (the firmware, the
// driver and the core) from the folder `from` into `to`.
inline void link_run_files(const std::filesystem::path &from, const std::filesystem::path &to)
{
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
        std::filesystem::create_symlink(std::filesystem::canonical(from / name), to / name);
}

// A folder for gorf-dm on the BIOS firmware: the firmware, the driver, the
// core and the keyboard layouts of `bios_dir`, and "disk.img", a 4 MB disk
// whose first sectors are the boot sector at `sector_path`; false when the
// boot sector is not whole sectors.
inline bool make_bios_boot_folder(const std::filesystem::path &bios_dir,
                                  const std::string &sector_path,
                                  const std::filesystem::path &to)
{
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf", "keymaps"})
        std::filesystem::create_symlink(std::filesystem::canonical(bios_dir / name), to / name);
    std::string sector = read_file(sector_path);
    if (sector.empty() || sector.size() % 512)
        return false;
    std::ofstream(to / "disk.img", std::ios::binary)
        << sector << std::string(4 * 1024 * 1024 - sector.size(), '\0');
    return true;
}

class scratch_dir {
public:
    // Makes /tmp/<prefix>-XXXXXX; path() is empty when that fails.
    explicit scratch_dir(const std::string &prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        path_ = pattern;
        chmod(path_.c_str(), 0755);
    }
    ~scratch_dir()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
