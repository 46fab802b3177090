// The USB port registry with stand-in device models: plugging takes free
// ports and puts a hub on the last one, unplugging gives the port back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/hw/testing/device_harness.h"
#include "dm/monitor/monitor.h"
#include "dm/pcmcia.h"
#include "dm/settings.h"
#include "dm/usb_ports.h"

namespace {

// These vectors own the records, while the registry holds plain pointers to them. Each record is
// allocated separately, so its address stays the same when a vector grows, as happens when a hub
// adds ports in the middle of a plug.
std::vector<std::unique_ptr<USBDevice>> devices;
std::vector<std::unique_ptr<USBPort>> ports;
std::vector<std::string> destroyed;

USBDevice *make_device(const char *name, int speed)
{
    devices.push_back(std::make_unique<USBDevice>());
    USBDevice *dev = devices.back().get();
    dev->speed = speed;
    // Addresses follow the order of creation, starting at 1, and hubs count too. The tests rely on
    // this to name devices.
    dev->addr = int(devices.size());
    snprintf(dev->devname, sizeof(dev->devname), "%s", name);
    // Only logs the name. The record itself lives until TearDown, so a test can still look at it
    // after an unplug.
    dev->handle_destroy = [](USBDevice *d) { destroyed.push_back(d->devname); };
    return dev;
}

void add_ports(int n)
{
    for (int i = 0; i < n; i++) {
        ports.push_back(std::make_unique<USBPort>());
        gorf_register_usb_port(ports.back().get(), nullptr, i, nullptr);
    }
}

int count(const USBPort *list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

harness::test_channel &console()
{
    // Created on first use and kept for the whole run, so that monitor_init is called once however
    // many tests need the console.
    static harness::test_channel *chan = [] {
        auto *c = new harness::test_channel;
        monitor_init(&c->chr, 0);
        return c;
    }();
    return *chan;
}

// Drops earlier output, runs one monitor command and returns what it printed, without carriage
// returns so that expected texts can use plain newlines.
std::string run(const std::string &line)
{
    console().written.clear();
    monitor_handle_command(line.c_str());
    std::string s;
    for (uint8_t b : console().written)
        if (b != '\r')
            s += char(b);
    return s;
}

class usb_registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        console();
        // The list heads are globals that outlive a test, so each one starts by emptying them.
        free_usb_ports = used_usb_ports = nullptr;
        add_ports(2);  // the controller's root ports
        usb_enabled = 1;
    }
    void TearDown() override
    {
        // Cleared before the ports are freed, so the registry is not left pointing at released
        // records.
        free_usb_ports = used_usb_ports = nullptr;
        ports.clear();
        devices.clear();
        destroyed.clear();
        usb_enabled = 0;
    }
};

}  // namespace

USBDevice *usb_mouse_init(void)
{
    return make_device("GORF USB Mouse", USB_SPEED_FULL);
}

USBDevice *usb_keyboard_init(void)
{
    return make_device("GORF USB Keyboard", USB_SPEED_LOW);
}

// Succeeds only if the file can be opened, which lets a test choose the outcome by path. The
// driver is ignored, so both disk prefixes behave alike here.
USBDevice *usb_msd_init(const char *filename, BlockDriver *)
{
    FILE *f = fopen(filename, "rb");
    if (!f)
        return nullptr;
    fclose(f);
    return make_device("GORF USB MSD", USB_SPEED_HIGH);
}

USBDevice *usb_hub_init(int nb_ports)
{
    // Speed 7 is none of the known speeds, so the listing must print "?" for the hub.
    USBDevice *hub = make_device("GORF USB Hub", 7);
    // The new ports join the free list inside this call, which is why usb_device_add has to take
    // the last port off that list beforehand.
    add_ports(nb_ports);
    return hub;
}

namespace {

TEST_F(usb_registry, the_last_free_port_gets_a_hub)
{
    EXPECT_EQ(usb_device_add("mouse"), 0);
    EXPECT_EQ(count(free_usb_ports), 1);
    // One port is free at this point. It takes the hub, whose eight ports join the list, and the
    // keyboard uses one of them: seven stay free and three are used.
    EXPECT_EQ(usb_device_add("keyboard"), 0);
    EXPECT_EQ(count(free_usb_ports), 7);
    EXPECT_EQ(count(used_usb_ports), 3);
    EXPECT_EQ(run("info usb"),
              "  Device 0.2, Speed 1.5 Mb/s, Product GORF USB Keyboard\n"
              "  Device 0.3, Speed ? Mb/s, Product GORF USB Hub\n"
              "  Device 0.1, Speed 12 Mb/s, Product GORF USB Mouse\n");
}

TEST_F(usb_registry, plugs_by_device_string)
{
    struct add_case {
        const char *line;
        const char *output;
        int used;
    };
    // The cases share one registry, so the used counts add up. The first good disk takes one of
    // two ports; the second meets the last port, and hub and disk bring the count to 3.
    const add_case cases[] = {
        {"usb_add disk:/nonexistent/image", "Could not add USB device 'disk:/nonexistent/image'\n", 0},
        {"usb_add host:1.2", "Could not add USB device 'host:1.2'\n", 0},
        {"usb_add tablet", "Could not add USB device 'tablet'\n", 0},  // no model built
        {"usb_add mousey", "Could not add USB device 'mousey'\n", 0},
        {"usb_add disk:/dev/null", "", 1},
        {"usb_add disk-qcow:/dev/null", "", 3},
    };
    for (const add_case &c : cases) {
        EXPECT_EQ(run(c.line), c.output) << c.line;
        EXPECT_EQ(count(used_usb_ports), c.used) << c.line;
    }
}

TEST_F(usb_registry, unplugs_by_bus_and_address)
{
    ASSERT_EQ(usb_device_add("mouse"), 0);  // address 1
    struct del_case {
        const char *line;
        const char *output;
        int free_after;
    };
    // Covers a wrong bus, a missing dot, an unknown address, a hexadecimal form that works, and
    // the same address again once its device is gone.
    const del_case cases[] = {
        {"usb_del 1.1", "Could not remove USB device '1.1'\n", 1},
        {"usb_del 1", "Could not remove USB device '1'\n", 1},
        {"usb_del 0.9", "Could not remove USB device '0.9'\n", 1},
        {"usb_del 0x0.0x1", "", 2},
        {"usb_del 0.1", "Could not remove USB device '0.1'\n", 2},
    };
    for (const del_case &c : cases) {
        EXPECT_EQ(run(c.line), c.output) << c.line;
        EXPECT_EQ(count(free_usb_ports), c.free_after) << c.line;
    }
    // One entry shows that the device was destroyed once, and not by any of the refused commands.
    EXPECT_EQ(destroyed, std::vector<std::string>{"GORF USB Mouse"});
    EXPECT_EQ(used_usb_ports, nullptr);
    EXPECT_EQ(free_usb_ports->dev, nullptr);
}

TEST_F(usb_registry, no_free_port_refuses_the_device)
{
    free_usb_ports = nullptr;
    EXPECT_EQ(usb_device_add("mouse"), -1);
    // The refusal comes before the device string is even looked at, so no device was created.
    EXPECT_TRUE(devices.empty());
    usb_enabled = 0;
    EXPECT_EQ(run("info usb"), "USB support not enabled\n");
}

TEST(pcmcia_sockets, register_list_and_unregister)
{
    console();
    pcmcia_socket_s a{nullptr, 1, "slot A", "card A"};
    pcmcia_socket_s b{nullptr, 0, "slot B", nullptr};
    EXPECT_EQ(run("info pcmcia"), "No PCMCIA sockets\n");
    pcmcia_socket_register(&a);
    pcmcia_socket_register(&b);
    // Registering the same socket twice lists it twice, and a single unregister call below removes
    // both entries.
    pcmcia_socket_register(&a);
    EXPECT_EQ(run("info pcmcia"), "slot A: card A\nslot B: Empty\nslot A: card A\n");
    pcmcia_socket_unregister(&a);
    EXPECT_EQ(run("info pcmcia"), "slot B: Empty\n");
    // The sockets are locals of this test, so both must be off the list before it returns.
    pcmcia_socket_unregister(&b);
    EXPECT_EQ(run("info pcmcia"), "No PCMCIA sockets\n");
}

}  // namespace
