// The bundled Linux guest pings the far end of its network: its own e1000
// driver on a hub whose TAP interface sits in a network namespace of the
// run's own (tests/device_bench_net.sh), 10.0.1.1 seen from the guest's
// 10.0.1.2. Prints the median of the replies' times. Runs as root.
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kBootLimit = 3000, kCommandLimit = 300;
constexpr char kPrompt[] = "/ # ";
constexpr int kPings = 50;

// The replies' times in milliseconds; empty when the guest got none.
std::vector<double> guest_pings()
{
    test_support::scratch_dir scratch("guest-ping-bench");
    if (scratch.path().empty())
        return {};
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
        fs::create_symlink(fs::canonical(fs::path(BIOS_DIR) / name), scratch.path() / name);
    fs::copy_file(GUEST_DISK, scratch.path() / "disk.img");
    test_support::serial_console console;
    const std::string args = BIOS_DIR
        "/gorf-dm -m 128 -hda disk.img -net nic,model=e1000 "
        "-net tap,ifname=gtap1";
    if (!console.start(scratch.path(), NET_SCRIPT, args, int(kBootLimit)))
        return {};
    bool found = false;
    console.wait_for(kPrompt, kBootLimit, &found);
    if (!found) {
        fprintf(stderr, "%s\n", console.transcript().c_str());
        return {};
    }
    console.run("modprobe e1000 && ip addr add 10.0.1.2/24 dev eth0 && ip link set eth0 up",
                kPrompt, kCommandLimit, &found);
    // The BIOS's tables name other PCI links than the core wires the slot
    // to: all four links go to the adapter's line (see tests/guest-os/net.sh).
    console.run(
        "b=$(printf '\\\\%03o' $(cat /sys/class/net/eth0/device/irq)); printf \"$b$b$b$b\" | "
        "dd of=/sys/bus/pci/devices/0000:00:01.0/config bs=1 seek=96 conv=notrunc",
        kPrompt, kCommandLimit, &found);
    // The first replies wait for the link and ARP.
    console.run("ping -c 3 -W 10 10.0.1.1", kPrompt, kCommandLimit, &found);
    std::string out = console.run("ping -c " + std::to_string(kPings) + " -i 0.2 10.0.1.1", kPrompt,
                                  kCommandLimit, &found);
    std::vector<double> times;
    static const std::regex reply("time=([0-9.]+) ms");
    for (std::sregex_iterator it(out.begin(), out.end(), reply), end; it != end; ++it)
        times.push_back(std::stod((*it)[1]));
    // What the guest saw of its adapter when no reply came.
    if (times.empty())
        fprintf(stderr, "%s\n",
                console
                    .run("cat /proc/interrupts; ip -s link show eth0; dmesg | tail -n 15", kPrompt,
                         kCommandLimit, &found)
                    .c_str());
    console.type("poweroff");
    console.wait_exit(300);
    return times;
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "guest_ping_bench: the driver service is for administrators\n");
        return 1;
    }
    std::vector<double> times = guest_pings();
    if (times.empty()) {
        fprintf(stderr, "guest_ping_bench: the guest's pings got no reply\n");
        return 1;
    }
    std::sort(times.begin(), times.end());
    printf("guest_ping_ms: %.2f ms\n", times[times.size() / 2]);
    return 0;
}
