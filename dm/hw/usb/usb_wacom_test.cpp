// The PenPartner tablet: descriptors, its two report modes and the mouse
// sink of each.
#include "dm/hw/usb/usb_fixture.h"
#include "dm/input.h"

#include <gtest/gtest.h>

namespace {

using usb_test::bytes;
using usb_test::hex;

// Each test gets its own tablet from usb_wacom_init, so mode and pending motion never carry over
// from one test to the next.
class Wacom : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev = usb_wacom_init();
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override { dev->handle_destroy(dev); }
    bytes poll(int len)
    {
        // The 0xEE fill makes a byte that is counted but never written show up in a comparison.
        // Tests ask for 8 and expect 7 or none, so the result is as long as the report, not as the
        // request.
        bytes b(size_t(len), 0xEE);
        int ret = usb_test::packet(dev, USB_TOKEN_IN, 1, b);
        EXPECT_GE(ret, 0) << "the tablet never NAKs";
        return b;
    }
    GORFPutMouseEntry *sink() { return gorf_put_mouse_event_current; }
    USBDevice *dev = nullptr;
};

TEST_F(Wacom, DescriptorsAndTheReportDescriptorTheyAnnounce)
{
    usb_test::plug(dev);
    // The second argument packs bmRequestType and bRequest: 0x8006 is GET_DESCRIPTOR to the
    // device. The high byte of the third is the descriptor type, the low byte its index.
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0100, 0, 18).data,
              hex("12 01 10 10 00 00 00 08 6a 05 00 00 10 42 01 02 00 01"));
    bytes config = usb_test::control(dev, 0x8006, 0x0200, 0, 64).data;
    EXPECT_EQ(config, hex("09 02 22 00 01 01 00 80 28 09 04 00 00 01 03 01 02 00 "
                          "09 21 01 10 00 01 22 34 00 07 05 81 03 08 00 0a"));
    bytes report = usb_test::control(dev, 0x8106, 0x2200, 0, 255).data;
    // The HID descriptor starts at offset 18 (9 configuration bytes plus 9 interface bytes), and
    // its length field is 7 bytes in: config[25] is 0x34, so 52 bytes must come back.
    EXPECT_EQ(report.size(), size_t(config[25])) << "the announced length is served";
    EXPECT_EQ(report.front(), 0x05);
    EXPECT_EQ(report.back(), 0xC0);
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0302, 0, 64).data,
              hex("22 03 57 00 61 00 63 00 6f 00 6d 00 20 00 50 00 65 00 6e 00 50 00 61 00 72 00 "
                  "74 00 6e 00 65 00 72 00"));
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0306, 0, 64).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(dev, 0x0201, 0, 0x81, 0).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(dev, 0x210A, 0, 0, 0).status, 0);
    EXPECT_EQ(usb_test::control(dev, 0x8000, 0, 0, 2).data, hex("01 00"));
}

TEST_F(Wacom, ModesReportsAndSinks)
{
    // Whatever sink was current before the tablet took one; later comparisons with it show when
    // the tablet's sink comes and goes.
    GORFPutMouseEntry *before = sink();
    // Before the first reset (mode 0) every report is empty and no sink is taken.
    usb_send_msg(dev, USB_MSG_ATTACH);
    // Set by hand, because a USB_MSG_RESET would already leave mode 0.
    dev->state = USB_STATE_DEFAULT;
    EXPECT_EQ(poll(8), bytes{});
    EXPECT_EQ(sink(), before);

    usb_send_msg(dev, USB_MSG_RESET);
    EXPECT_EQ(poll(4), hex("00 00 00 00"));
    ASSERT_NE(sink(), before);
    EXPECT_STREQ(sink()->gorf_put_mouse_event_name, "GORF PenPartner tablet");
    EXPECT_EQ(sink()->gorf_put_mouse_event_absolute, 0);
    kbd_mouse_event(300, -200, 1, 1);
    // Motion beyond a signed byte is carried over. 300 goes out as 127, 127 and 46 (0x2e); -200 as
    // -128 and -72 (0xb8). A three-byte poll leaves out the wheel.
    EXPECT_EQ(poll(4), hex("01 7f 80 01"));
    EXPECT_EQ(poll(3), hex("01 7f b8"));
    EXPECT_EQ(poll(3), hex("01 2e 00"));
    EXPECT_EQ(usb_test::control(dev, 0xA101, 0x0100, 0, 4).data, hex("01 00 00 00"));
    kbd_mouse_event(0, 0, 0, 0);

    // SET_REPORT for feature report 2 switches to absolute mode. It drops the old sink at once,
    // but the new one is registered only by the next poll.
    ASSERT_EQ(usb_test::control(dev, 0x2109, 0x0302, 0, 2, hex("02 02")).status, 0);
    EXPECT_EQ(sink(), before) << "the relative sink is gone";
    EXPECT_EQ(poll(8), hex("02 00 00 00 00 00 81"));
    ASSERT_NE(sink(), before);
    EXPECT_EQ(sink()->gorf_put_mouse_event_absolute, 1);
    kbd_mouse_event(0x1234, 0x0567, 0, 1);
    // Positions are sent whole, low byte first: 0x1234 becomes 34 12.
    EXPECT_EQ(poll(8), hex("02 34 12 67 05 00 00"));
    // A seven-byte report that does not fit is withheld, not cut short.
    EXPECT_EQ(poll(6), bytes{});
    EXPECT_EQ(usb_test::control(dev, 0xA101, 0x0100, 0, 8).data, hex("02 34 12 67 05 00 00"));
    EXPECT_EQ(usb_test::control(dev, 0x2101, 0, 0, 0).status, 0);

    bytes out(4);
    EXPECT_EQ(usb_test::packet(dev, USB_TOKEN_OUT, 1, out), USB_RET_STALL);
    usb_send_msg(dev, USB_MSG_RESET);
    EXPECT_EQ(sink()->gorf_put_mouse_event_absolute, 1) << "a reset keeps the sink";
}

}  // namespace
