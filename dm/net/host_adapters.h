// The host's network adapters as the TAP back-end finds them: the entries of
// the adapter registry (a GUID, the connection name it carries, whether the
// network class lists it) and the device each stands for. On this host the
// registry is the kernel's list of TAP interfaces: each is an adapter whose
// connection name is the interface name, opened through /dev/net/tun.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct host_adapter {
    std::string guid;                 // "{...}"
    bool has_connection = true;       // the "Connection" key opens
    std::optional<std::string> name;  // its string "Name", when it has one
    bool network_class = true;        // the class key lists this GUID
    std::string ifname;               // the TAP interface behind the device
};

// The registry's adapters in enumeration order.
std::vector<host_adapter> host_network_adapters();
// Tests put a registry of their own in place; an empty optional restores
// the host's.
void set_host_network_adapters(std::optional<std::vector<host_adapter>> table);

// The adapter's look-up: the first network adapter whose connection name is
// `name`, or the first one when `name` is empty (its name then written back).
// Null when none matches or an entry without a name ends the look-up.
std::optional<host_adapter> find_tap_adapter(std::string &name);

// Opens "\\.\Global\{GUID}.tap": a TAP interface's descriptor, or -1 with
// errno set.
int open_tap_device(const std::string &path);
