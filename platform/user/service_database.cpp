// The service database on disk: "<state>/services/<name>", one "key=value"
// line per field. Records are replaced by rename, so a reader never sees a
// half-written one.
#include "platform/user/service_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::user {

namespace {

// An entry that already exists counts as success, so repeating the call, or losing a race with
// another process that makes the same directory, does no harm.
bool make_dir(const std::string &path)
{
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Makes every missing directory on the path.
bool make_dirs(const std::string &path)
{
    // The search starts at index 1 to step over the root slash. For "/var/lib/zalt/services" the
    // loop makes "/var", "/var/lib" and "/var/lib/zalt", and the last call makes the whole path.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        if (!make_dir(path.substr(0, at)))
            return false;
    return make_dir(path);
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A line break inside a value would start a new line on disk, which parse would read back as a
// separate field.
bool has_line_break(const std::string &s)
{
    return s.find_first_of("\r\n") != std::string::npos;
}

// Fields that are absent keep the defaults of service_record, and unknown keys are skipped. A
// repeated key overrides the earlier one, except "device", which adds an entry each time.
std::optional<service_record> parse(std::istream &in)
{
    service_record r;
    std::string line;
    bool named = false;
    while (std::getline(in, line)) {
        // Only the first '=' separates, so a value may hold more of them: "binary_path=/a=b" gives
        // "/a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "name") {
            r.name = value;
            named = true;
        } else if (key == "display_name") {
            r.display_name = value;
        } else if (key == "type") {
            // Base 0 takes the decimal text that store writes and also a 0x prefix; text without
            // digits gives 0.
            r.service_type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "start") {
            r.start_type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "error_control") {
            r.error_control = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "binary_path") {
            r.binary_path = value;
        } else if (key == "running") {
            r.running = value == "1";
        } else if (key == "delete_pending") {
            r.delete_pending = value == "1";
        } else if (key == "device") {
            r.devices.push_back(value);
        }
    }
    if (!named || !valid_service_name(r.name))
        return std::nullopt;
    return r;
}

}  // namespace

std::string state_directory()
{
    const char *dir = std::getenv("ZALT_STATE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/lib/zalt";
}

// With no '/' allowed and no leading '.', an accepted name is a single entry of the services
// directory. record_path relies on its callers having checked this.
bool valid_service_name(const std::string &name)
{
    if (name.empty() || name.size() > 256 || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Each early return leaves lock_fd_ at -1, which is what makes ok() false and the other methods
// refuse.
service_database::service_database(bool create)
{
    std::string state = state_directory();
    services_dir_ = state + "/services";
    if (create && !make_dirs(services_dir_))
        return;
    // The lock file lies beside the services directory, not in it, so all() does not come across
    // it.
    int fd = open((state + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock needs no write access, so a caller who may only read the file can still take the lock.
    if (fd < 0)
        fd = open((state + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // This waits until the current holder closes its descriptor. The lock belongs to this open of
    // the file, so a second service_database in the same thread would wait forever while the first
    // one lives.
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return;
    }
    lock_fd_ = fd;
}

service_database::~service_database()
{
    if (lock_fd_ >= 0)
        close(lock_fd_);  // also drops the lock
}

// Folding the case makes "Zalt" and "ZALT" share one file; the spelling given at creation survives
// only in the record's name field.
std::string service_database::record_path(const std::string &name) const
{
    return services_dir_ + "/" + lower(name);
}

std::optional<service_record> service_database::find(const std::string &name) const
{
    if (!ok() || !valid_service_name(name))
        return std::nullopt;
    std::ifstream in(record_path(name));
    if (!in)
        return std::nullopt;
    return parse(in);
}

bool service_database::store(const service_record &r)
{
    if (!ok() || !valid_service_name(r.name) || has_line_break(r.display_name) ||
        has_line_break(r.binary_path))
        return false;
    std::ostringstream text;
    text << "name=" << r.name << "\n"
         << "display_name=" << r.display_name << "\n"
         << "type=" << r.service_type << "\n"
         << "start=" << r.start_type << "\n"
         << "error_control=" << r.error_control << "\n"
         << "binary_path=" << r.binary_path << "\n"
         << "running=" << (r.running ? 1 : 0) << "\n"
         << "delete_pending=" << (r.delete_pending ? 1 : 0) << "\n";
    // Nothing has been written yet, so a refused device entry leaves the stored record as it was.
    for (const std::string &d : r.devices) {
        if (has_line_break(d))
            return false;
        text << "device=" << d << "\n";
    }
    // The temporary file sits in the same directory because rename replaces atomically only within
    // one file system.
    std::string path = record_path(r.name), temp = path + ".new";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temp, std::ios::trunc);
        if (!(out << text.str()) || !out.flush())
            return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// A name without a record gives false, as unlink then fails.
bool service_database::remove(const std::string &name)
{
    return ok() && valid_service_name(name) && unlink(record_path(name).c_str()) == 0;
}

std::vector<service_record> service_database::all() const
{
    std::vector<service_record> records;
    if (!ok())
        return records;
    DIR *dir = opendir(services_dir_.c_str());
    if (dir == nullptr)
        return records;
    while (dirent *entry = readdir(dir)) {
        std::string file = entry->d_name;
        // The name check also drops "." and "..", and the suffix check drops temporary files that
        // were not renamed.
        if (!valid_service_name(file) || file.ends_with(".new"))
            continue;
        // A file that does not parse is left out and does not end the listing.
        if (auto r = find(file))
            records.push_back(*r);
    }
    closedir(dir);
    return records;
}

}  // namespace platform::user
