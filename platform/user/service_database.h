// The service database: one record per installed service, kept as a file in
// the state directory so that installing and deleting outlast the process.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::user {

struct service_record {
    std::string name;          // as given at creation
    std::string display_name;
    uint32_t service_type = 0;
    uint32_t start_type = 0;
    uint32_t error_control = 0;
    std::string binary_path;   // as registered
    bool running = false;      // the service is started (on this host, by any process)
    bool delete_pending = false;  // deleted while running: goes when it stops
    // The devices its driver published when last started: "link descriptor"
    // ("zalt D:P(...)"), checked by a later process before it loads the driver.
    std::vector<std::string> devices;
};

// The state directory: $ZALT_STATE_DIR when set and not empty, else
// "/var/lib/zalt".
std::string state_directory();

// A service name is 1 to 256 characters of letters, digits, '_', '-' and '.',
// not starting with '.'; names compare without regard to case.
bool valid_service_name(const std::string &name);

// Holds the database's lock (a lock file in the state directory, so that
// processes do not interleave their updates) for its lifetime.
class service_database {
public:
    // Opens (creating when needed) the state directory and takes the lock;
    // ok() is false when the directory cannot be made or locked.
    explicit service_database(bool create);
    ~service_database();
    service_database(const service_database &) = delete;
    service_database &operator=(const service_database &) = delete;

    bool ok() const { return lock_fd_ >= 0; }

    std::optional<service_record> find(const std::string &name) const;
    [[nodiscard]] bool store(const service_record &record);
    [[nodiscard]] bool remove(const std::string &name);
    std::vector<service_record> all() const;

private:
    std::string record_path(const std::string &name) const;

    std::string services_dir_;
    int lock_fd_ = -1;
};

}  // namespace platform::user
