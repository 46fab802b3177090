/*
 * Presents the host's TAP interfaces as registry-style adapters and opens one of them. A look-up
 * by connection name yields an adapter, and its GUID, wrapped in a device path, leads
 * open_tap_device back to the interface name that the tun driver needs. Both steps read the list
 * through host_network_adapters, so a replacement table governs them alike, and without one the
 * kernel is asked afresh each time.
 */
#include "dm/net/host_adapters.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Unset means the kernel's list; a set but empty vector means a host with no adapters.
std::optional<std::vector<host_adapter>> replaced;

// A GUID of the interface's own, stable while the interface exists.
std::string guid_of(unsigned index)
{
    // The index fills the last twelve hex digits, so interface 10 ends in 00000000000A.
    char guid[64];
    snprintf(guid, sizeof guid, "{7A9E0000-0000-4000-8000-%012X}", index);
    return guid;
}

// The tun driver names its TAP interfaces' bus "tap". Asked through a
// socket, so that the answer is the caller's network namespace's.
bool is_tap(const char *ifname)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ethtool_drvinfo info {};
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    // The driver strings are compared only once the ioctl has succeeded and filled them in.
    bool tap = ioctl(fd, SIOCETHTOOL, &ifr) == 0 && !strcmp(info.driver, "tun") &&
               !strcmp(info.bus_info, "tap");
    close(fd);
    return tap;
}

std::vector<host_adapter> kernel_tap_interfaces()
{
    std::vector<host_adapter> adapters;
    struct if_nameindex *names = if_nameindex();
    if (!names)
        return adapters;
    // The array ends with an entry whose index is zero.
    for (struct if_nameindex *n = names; n->if_index; ++n) {
        if (!is_tap(n->if_name))
            continue;
        host_adapter a;
        a.guid = guid_of(n->if_index);
        a.name = n->if_name;
        a.ifname = n->if_name;
        adapters.push_back(a);
    }
    if_freenameindex(names);
    return adapters;
}

}  // namespace

std::vector<host_adapter> host_network_adapters()
{
    return replaced ? *replaced : kernel_tap_interfaces();
}

void set_host_network_adapters(std::optional<std::vector<host_adapter>> table)
{
    replaced = std::move(table);
}

std::optional<host_adapter> find_tap_adapter(std::string &name)
{
    for (const host_adapter &a : host_network_adapters()) {
        if (!a.has_connection)
            continue;
        // A nameless entry ends the whole search, even if a later adapter would match, whereas the
        // other two checks skip just their own entry.
        if (!a.name)
            return std::nullopt;
        if (!a.network_class)
            continue;
        if (name.empty()) {
            name = *a.name;
            return a;
        }
        if (*a.name == name)
            return a;
    }
    return std::nullopt;
}

int open_tap_device(const std::string &path)
{
    const std::string prefix = "\\\\.\\Global\\";
    const std::string suffix = ".tap";
    // The length test comes before the suffix test, whose start position would wrap around on a
    // path shorter than ".tap".
    if (path.compare(0, prefix.size(), prefix) || path.size() < prefix.size() + suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix)) {
        errno = ENOENT;
        return -1;
    }
    std::string guid = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    for (const host_adapter &a : host_network_adapters()) {
        if (a.guid != guid)
            continue;
        int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct ifreq ifr {};
        // Whole Ethernet frames, without the packet information header the driver would otherwise
        // put before each.
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", a.ifname.c_str());
        if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
            // close() may change errno, and the caller is promised the ioctl's error.
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    errno = ENOENT;
    return -1;
}
