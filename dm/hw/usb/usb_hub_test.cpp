// The hub: its descriptors, port features and status endpoint, packets
// passed to the devices behind enabled ports, and the hub the registry puts
// on the last free port.
#include "dm/hw/usb/usb_fixture.h"
#include "dm/usb_ports.h"

#include <gtest/gtest.h>

namespace {

using usb_test::bytes;
using usb_test::hex;

// Each test starts with an 8-port hub at address 1 and empty registry lists apart from that hub's
// ports. The address matters: packets for address 0 then go downstream instead of to the hub.
class Hub : public ::testing::Test {
protected:
    void SetUp() override
    {
        free_usb_ports = used_usb_ports = nullptr;
        hub = usb_hub_init(8);
        ASSERT_NE(hub, nullptr);
        usb_test::plug(hub);
        ASSERT_EQ(usb_test::control(hub, 0x0005, 1, 0, 0).status, 0);
    }
    void TearDown() override
    {
        // A test that destroys the hub itself must set the pointer to null, or it would be freed
        // twice here.
        if (hub)
            hub->handle_destroy(hub);
        free_usb_ports = used_usb_ports = nullptr;
    }
    // Searches by the hub's zero-based index, so tests need not rely on list order. Only free
    // ports are found; a port in use or an unknown index gives null.
    USBPort *hub_port(int index)
    {
        for (USBPort *p = free_usb_ports; p; p = p->next)
            if (p->index == index)
                return p;
        return nullptr;
    }
    int status_endpoint(bytes *out, int len)
    {
        out->assign(size_t(len), 0);
        return usb_test::packet(hub, USB_TOKEN_IN, 1, *out);
    }
    USBDevice *hub = nullptr;
};

TEST_F(Hub, Descriptors)
{
    EXPECT_EQ(usb_test::control(hub, 0x8006, 0x0100, 0, 64).data,
              hex("12 01 10 01 09 00 00 08 00 00 00 00 01 01 03 02 01 01"));
    EXPECT_EQ(usb_test::control(hub, 0x8006, 0x0200, 0, 64).data,
              hex("09 02 19 00 01 01 00 c0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 02 00 ff"));
    // The first byte is the computed length, 7 + 2 + 1 = 10 for 8 ports.
    EXPECT_EQ(usb_test::control(hub, 0xA006, 0x2900, 0, 64).data,
              hex("0a 29 08 0a 00 01 00 00 00 ff"));
    // Two header bytes and 12 characters of two bytes each make 26, or 0x1a.
    EXPECT_EQ(usb_test::control(hub, 0x8006, 0x0302, 0, 64).data,
              hex("1a 03 47 00 4f 00 52 00 46 00 20 00 55 00 53 00 42 00 20 00 48 00 75 00 62 00"));
    // The string table has four entries, so index 4 is the first one past its end.
    EXPECT_EQ(usb_test::control(hub, 0x8006, 0x0304, 0, 64).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(hub, 0xA000, 0, 0, 4).data, hex("00 00 00 00"));
    EXPECT_EQ(usb_test::control(hub, 0x0201, 0, 0x81, 0).status, 0);
    EXPECT_EQ(usb_test::control(hub, 0x0201, 0, 0x02, 0).status, USB_RET_STALL);
    EXPECT_EQ(usb_hub_init(9), nullptr);

    // Seven ports and bit 0 fit in one byte, so both the hub descriptor and byte 22 of the
    // configuration shrink.
    USBDevice *small = usb_hub_init(7);
    ASSERT_NE(small, nullptr);
    usb_test::plug(small);
    EXPECT_EQ(usb_test::control(small, 0xA006, 0x2900, 0, 64).data, hex("09 29 07 0a 00 01 00 00 ff"));
    EXPECT_EQ(usb_test::control(small, 0x8006, 0x0200, 0, 64).data[22], 1);
    small->handle_destroy(small);
    EXPECT_EQ(free_usb_ports->opaque, hub->opaque) << "the small hub's ports went with it";
}

TEST_F(Hub, AttachResetAndChangeBits)
{
    bytes bitmap;
    EXPECT_EQ(status_endpoint(&bitmap, 2), USB_RET_NAK);
    USBDevice *mouse = usb_mouse_init();
    usb_attach(hub_port(2), mouse);  // the guest's port 3
    ASSERT_EQ(status_endpoint(&bitmap, 2), 2) << "8 ports: 2 bytes";
    EXPECT_EQ(bitmap, hex("08 00"));
    EXPECT_EQ(status_endpoint(&bitmap, 1), 1);
    EXPECT_EQ(status_endpoint(&bitmap, 0), USB_RET_BABBLE);
    // Status 0x0101 is power and connection, change 0x0001 is connection, both low byte first. The
    // port is not enabled yet.
    EXPECT_EQ(usb_test::control(hub, 0xA300, 0, 3, 4).data, hex("01 01 01 00"));
    EXPECT_EQ(usb_test::control(hub, 0xA300, 0, 0, 4).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(hub, 0xA300, 0, 9, 4).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(hub, 0x2303, 4, 9, 0).status, USB_RET_STALL) << "no port 9";
    EXPECT_EQ(usb_test::control(hub, 0x2301, 16, 0, 0).status, USB_RET_STALL) << "no port 0";

    // Behind a disabled port the device does not answer.
    bytes setup = hex("80 06 00 01 00 00 12 00");
    USBPacket p{};
    p.pid = USB_TOKEN_SETUP;
    p.devaddr = 0;
    p.data = setup.data();
    p.len = 8;
    // The hub is at address 1, so this packet for address 0 goes downstream, where no port is
    // enabled.
    EXPECT_EQ(hub->handle_packet(hub, &p), USB_RET_NODEV);

    EXPECT_EQ(usb_test::control(hub, 0x2303, 4, 3, 0).status, 0);
    // Reset adds enable to the status, 0x0103, and its own bit to the change word still holding
    // the connection, 0x0011.
    EXPECT_EQ(usb_test::control(hub, 0xA300, 0, 3, 4).data, hex("03 01 11 00"));
    EXPECT_EQ(hub->handle_packet(hub, &p), 0) << "the reset device answers at address 0";
    // Values 20 and 16 clear change bits 4 and 0, which lets the endpoint NAK again below; 21 lies
    // past the accepted range.
    EXPECT_EQ(usb_test::control(hub, 0x2301, 20, 3, 0).status, 0);
    EXPECT_EQ(usb_test::control(hub, 0x2301, 16, 3, 0).status, 0);
    EXPECT_EQ(usb_test::control(hub, 0x2301, 21, 3, 0).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(hub, 0x2303, 2, 3, 0).status, 0);
    EXPECT_EQ(usb_test::control(hub, 0x2303, 7, 3, 0).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(hub, 0xA300, 0, 3, 4).data, hex("07 01 00 00"));
    EXPECT_EQ(status_endpoint(&bitmap, 2), USB_RET_NAK);

    // Status goes from 0x0107 to 0x0104: connection and enable drop, while power and suspend stay.
    usb_attach(hub_port(2), nullptr);
    EXPECT_EQ(usb_test::control(hub, 0xA300, 0, 3, 4).data, hex("04 01 03 00"))
        << "disconnected and disabled, both changes";
    // Unplugging only detached the mouse, so the test still has to destroy it.
    mouse->handle_destroy(mouse);
}

TEST_F(Hub, RegistryPutsAHubOnTheLastPortAndTakesItsPortsAway)
{
    hub->handle_destroy(hub);
    hub = nullptr;
    free_usb_ports = used_usb_ports = nullptr;
    // These ports live on the stack; TearDown empties the lists that point at them.
    USBPort root[2] = {};
    usb_attachfn *keep = [](USBPort *port, USBDevice *dev) { port->dev = dev; };
    gorf_register_usb_port(&root[0], nullptr, 0, keep);
    gorf_register_usb_port(&root[1], nullptr, 1, keep);
    // The mouse takes root[1]. The keyboard then finds one free port left, so a hub goes on
    // root[0] and the keyboard on one of its eight ports, leaving seven free.
    ASSERT_EQ(usb_device_add("mouse"), 0);
    ASSERT_EQ(usb_device_add("keyboard"), 0);
    ASSERT_NE(root[0].dev, nullptr);
    EXPECT_STREQ(root[0].dev->devname, "GORF USB Hub");
    int free_ports = 0;
    for (USBPort *p = free_usb_ports; p; p = p->next)
        free_ports++;
    EXPECT_EQ(free_ports, 7);
    // Gives the hub an address of its own, so that "0.3" below names it and not the mouse, still
    // at 0.
    root[0].dev->addr = 3;
    ASSERT_EQ(usb_device_add("tablet"), 0);
    // Keyboard and tablet sit behind the hub, so their ports must leave the used list along with
    // it.
    do_usb_del("0.3");
    EXPECT_EQ(root[0].dev, nullptr);
    ASSERT_NE(free_usb_ports, nullptr);
    EXPECT_EQ(free_usb_ports, &root[0]) << "only the root port is free";
    EXPECT_EQ(free_usb_ports->next, nullptr);
    ASSERT_NE(used_usb_ports, nullptr);
    EXPECT_EQ(used_usb_ports, &root[1]);
    EXPECT_EQ(used_usb_ports->next, nullptr);
    do_usb_del("0.0");
    EXPECT_EQ(used_usb_ports, nullptr);
}

}  // namespace
