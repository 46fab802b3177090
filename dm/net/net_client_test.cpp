// The -net option strings: what an adapter's entry gets, the address forms,
// the hubs they name, and the refusals that end the process.
#include "dm/net.h"
#include "dm/net/net_client.h"
#include "dm/settings.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Gives the address as lowercase hex pairs so that it compares with the strings in the table. The
// text takes 17 characters and a terminator.
std::string mac(const NICInfo &nd)
{
    char text[32];
    const uint8_t *m = nd.macaddr;
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
             m[5]);
    return text;
}

TEST(NetClient, AdapterEntries)
{
    struct row {
        const char *option;
        const char *mac;
        const char *model;  // null: the board's default
        int vlan;
    };
    // The rows depend on their order. An adapter without an address gets a last byte that counts
    // from 0x56 by table index, so the fifth row expects 0x56 + 4 = 0x5a, even though the two rows
    // before it brought their own addresses. The expected values need a table that is empty at the
    // start.
    const row rows[] = {
        {"nic", "52:54:00:12:34:56", nullptr, 0},
        {"nic,model=rtl8139,vlan=3", "52:54:00:12:34:57", "rtl8139", 3},
        {"nic,macaddr=0x123456", "52:54:00:12:34:56", nullptr, 0},
        {"nic,macaddr=02-00-00-aa-bb-cc,model=ne2k_isa", "02:00:00:aa:bb:cc", "ne2k_isa", 0},
        {"nic,vlan=0x10", "52:54:00:12:34:5a", nullptr, 16},
    };
    int first = nb_nics;
    for (const row &r : rows)
        net_client_init(r.option);
    // Reading begins after the last call, so each entry must have kept its own model name and hub.
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const NICInfo &nd = nd_table[first + int(i)];
        EXPECT_EQ(mac(nd), rows[i].mac) << rows[i].option;
        EXPECT_EQ(nd.model ? std::string(nd.model) : "", rows[i].model ? rows[i].model : "")
            << rows[i].option;
        EXPECT_EQ(nd.vlan->id, rows[i].vlan) << rows[i].option;
    }
    EXPECT_EQ(gorf_find_vlan(3)->nb_guest_devs, 1u);
    // "none" must leave the table as it was.
    net_client_init("none");
    EXPECT_EQ(nb_nics, first + 5);
}

TEST(NetClient, RefusalsEndTheProcess)
{
    struct row {
        const char *option;
        const char *message;
    };
    const row rows[] = {
        {"nic,macaddr=52:54:00:12:34", "invalid syntax for ethernet address\n"},
        {"nic,macaddr=52:54:00:12:34:56:78", "invalid syntax for ethernet address\n"},
        {"socket", "Unknown socket options: \n"},
        {"socket,connect=nohostport", "Could not initialize device 'socket'\n"},
        {"tap", "tap: no interface name\n"},
        {"bridge", "Unknown network device: bridge\n"},
    };
    // Each refusal runs in a child process, so the parent's table and hubs stay unchanged.
    for (const row &r : rows)
        EXPECT_EXIT(net_client_init(r.option), testing::ExitedWithCode(1), r.message)
            << r.option;
    // Entries left by an earlier test only bring the refusal forward.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 9; ++i)
                net_client_init("nic");
        },
        testing::ExitedWithCode(1), "Too Many NICs\n");
}

TEST(NetClient, HubsAreCheckedOnceAllAreMade)
{
    // Hub 40 exists in the child alone, so the later check in the parent doesn't end the process.
    // The exit(0) turns a check that lets the hub pass into a failed expectation.
    EXPECT_EXIT(
        {
            gorf_find_vlan(40)->nb_host_devs = 1;
            net_check_vlans();
            exit(0);
        },
        testing::ExitedWithCode(1), "Invalid vlan \\(40\\) with no nics\n");
    net_client_init("nic,vlan=41");
    testing::internal::CaptureStderr();
    net_check_vlans();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Warning: vlan 41 is not connected to host network\n"),
              std::string::npos);
}

}  // namespace
