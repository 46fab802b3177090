// The HID mouse, tablet and keyboard: their descriptors byte for byte, the
// class requests, and the reports that the runtime's sinks feed.
#include "dm/hw/usb/usb_fixture.h"
#include "dm/input.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

using usb_test::bytes;
using usb_test::hex;

// One device descriptor serves the three kinds; they differ in their configuration and report
// descriptors.
const char kDevice[] = "12 01 00 01 00 00 00 08 27 06 01 00 00 00 03 02 01 01";

// One kind of device with the exact bytes the host should read, written as text for hex().
struct device_case {
    const char *name;
    USBDevice *(*init)(void);
    const char *config;
    const char *report;
};

const device_case kDevices[] = {
    {"mouse", usb_mouse_init,
     "09 02 22 00 01 01 04 a0 32 09 04 00 00 01 03 01 02 07 09 21 01 00 00 01 22 34 00 "
     "07 05 81 03 04 00 0a",
     "05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02 95 01 "
     "75 05 81 01 05 01 09 30 09 31 09 38 15 81 25 7f 75 08 95 03 81 06 c0 c0"},
    {"tablet", usb_tablet_init,
     "09 02 22 00 01 01 05 a0 32 09 04 00 00 01 03 01 02 07 09 21 01 00 00 01 22 4a 00 "
     "07 05 81 03 08 00 0a",
     "05 01 09 01 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02 95 01 "
     "75 05 81 01 05 01 09 30 09 31 15 00 26 fe 7f 35 00 46 fe 7f 75 10 95 02 81 02 05 01 "
     "09 38 15 81 25 7f 35 00 45 00 75 08 95 01 81 06 c0 c0"},
    {"keyboard", usb_keyboard_init,
     "09 02 22 00 01 01 06 a0 32 09 04 00 00 01 03 01 01 07 09 21 11 01 00 01 22 3f 00 "
     "07 05 81 03 08 00 0a",
     "05 01 09 06 a1 01 75 01 95 08 05 07 19 e0 29 e7 15 00 25 01 81 02 95 01 75 08 81 01 "
     "95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 25 ff 05 07 "
     "19 00 29 ff 81 00 c0"},
};

// Builds the expected string descriptor: total length, type 3, then two bytes per character with a
// zero high byte. "1" becomes 04 03 31 00. It suits plain ASCII text.
bytes str(const std::string &text)
{
    bytes b = {uint8_t(2 * text.size() + 2), 3};
    for (char c : text) {
        b.push_back(uint8_t(c));
        b.push_back(0);
    }
    return b;
}

class Hid : public ::testing::Test {
protected:
    // Destroys whatever the test left in `dev`. A test that destroys the device itself must set
    // `dev` to null, or it would be destroyed twice.
    void TearDown() override
    {
        if (dev)
            dev->handle_destroy(dev);
    }
    // Plugging includes a reset, so a pointer starts with an empty queue and a keyboard already
    // holds the keyboard sink.
    void make(USBDevice *(*init)(void))
    {
        dev = init();
        ASSERT_NE(dev, nullptr);
        usb_test::plug(dev);
    }
    // The interrupt endpoint's answer; the status when negative.
    bytes poll(int len, int *status = nullptr)
    {
        // The vector is sized to the requested length first, since packet() offers exactly that
        // much room and then cuts it to what came in. A NAK and an empty report both give an empty
        // vector, so tests that must tell them apart pass `status`.
        bytes b = bytes(size_t(len));
        int ret = usb_test::packet(dev, USB_TOKEN_IN, 1, b);
        if (status)
            *status = ret;
        return ret < 0 ? bytes{} : b;
    }
    USBDevice *dev = nullptr;
};

TEST_F(Hid, DescriptorsAreByteExactAndCutToTheRequestLength)
{
    for (const device_case &c : kDevices) {
        make(c.init);
        EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0100, 0, 18).data, hex(kDevice)) << c.name;
        // Asking for 255 bytes returns just the descriptor, as its last packet is short: 34 bytes
        // come as four packets of 8 and one of 2.
        EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0200, 0, 255).data, hex(c.config)) << c.name;
        // A request for 9 bytes must stop there, although the device has 34 to give.
        bytes head = hex(c.config);
        head.resize(9);
        EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0200, 0, 9).data, head) << c.name;
        EXPECT_EQ(usb_test::control(dev, 0x8106, 0x2200, 0, 255).data, hex(c.report)) << c.name;
        // Type 0x21 is not served on its own, though the same descriptor is embedded in the
        // configuration. The next line tries a type the device does not know.
        EXPECT_EQ(usb_test::control(dev, 0x8106, 0x2100, 0, 255).status, USB_RET_STALL) << c.name;
        EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0600, 0, 10).status, USB_RET_STALL) << c.name;
        // The next round's make() overwrites `dev`, so each device is destroyed inside the loop.
        dev->handle_destroy(dev);
        dev = nullptr;
    }
}

TEST_F(Hid, StringsByIndex)
{
    make(usb_tablet_init);
    struct string_case {
        int index;
        bytes expected;
    };
    const string_case cases[] = {
        {0, hex("04 03 09 04")},      {1, str("1")},
        {2, str("GORF USB Tablet")},  {3, str("GORF 0.9.1")},
        {4, str("HID Mouse")},        {6, str("HID Keyboard")},
        {7, str("Endpoint1 Interrupt Pipe")},
    };
    for (const string_case &c : cases)
        EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0300 | c.index, 0x0409, 255).data, c.expected)
            << c.index;
    // The table has eight entries, so index 8 is the first one past its end.
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0308, 0x0409, 255).status, USB_RET_STALL);
}

TEST_F(Hid, StandardAndClassRequests)
{
    make(usb_mouse_init);
    struct request_case {
        int request, value, length;
        int status;
        const char *data;
    };
    // The rows run in order on one device and depend on each other: the status reads 01, then 03
    // once remote wakeup is set, then 01 again after it is cleared. Likewise, GET_IDLE returns 00
    // before SET_IDLE and 04 after it.
    const request_case cases[] = {
        {0x8000, 0, 2, 2, "01 00"},     {0x0003, 1, 0, 0, ""},  // remote wakeup on
        {0x8000, 0, 2, 2, "03 00"},     {0x0001, 1, 0, 0, ""},
        {0x8000, 0, 2, 2, "01 00"},     {0x0003, 2, 0, USB_RET_STALL, ""},
        {0x8008, 0, 1, 1, "01"},        {0x800A, 0, 1, 1, "00"},
        {0x0009, 1, 0, 0, ""},          {0x000B, 0, 0, 0, ""},
        {0xA102, 0, 1, 1, "00"},        {0x210A, 0x0304, 0, 0, ""},
        {0xA102, 0, 1, 1, "04"},        {0xA103, 0, 1, USB_RET_STALL, ""},  // keyboard only
        {0x210B, 0, 0, USB_RET_STALL, ""}, {0x2109, 0, 0, USB_RET_STALL, ""},
        {0x0201, 0, 0, USB_RET_STALL, ""}, {0xC001, 0, 1, USB_RET_STALL, ""},
    };
    for (const request_case &c : cases) {
        usb_test::reply r = usb_test::control(dev, c.request, c.value, 0, c.length);
        EXPECT_EQ(r.status, c.status) << std::hex << c.request;
        if (c.status >= 0 && c.length) {
            EXPECT_EQ(r.data, hex(c.data)) << std::hex << c.request;
        }
    }
    // Kept for last because it changes the address that packet() sends to.
    EXPECT_EQ(usb_test::control(dev, 0x0005, 9, 0, 0).status, 0);
    EXPECT_EQ(dev->addr, 9);
}

TEST_F(Hid, MouseReportsMovementInClampedSteps)
{
    make(usb_mouse_init);
    int status;
    // This poll also registers the mouse sink, which the checks below look at and the events that
    // follow need.
    poll(4, &status);
    EXPECT_EQ(status, USB_RET_NAK) << "after reset nothing is new";
    ASSERT_NE(gorf_put_mouse_event_current, nullptr) << "the first poll adds the sink";
    EXPECT_STREQ(gorf_put_mouse_event_current->gorf_put_mouse_event_name, "GORF USB Pointer");
    EXPECT_EQ(gorf_put_mouse_event_current->gorf_put_mouse_event_absolute, 0);
    // The 300 steps take three reports, 7f, 7f and 2e, while -5 and the wheel step fit in the
    // first.
    kbd_mouse_event(300, -5, 1, 0);
    EXPECT_EQ(poll(4), hex("00 7f fb ff")) << "wheel +1 is sent negated";
    EXPECT_EQ(poll(4), hex("00 7f 00 00"));
    // A read of three bytes still carries the last 46 steps and finishes the event, so the next
    // poll has nothing to send.
    EXPECT_EQ(poll(3), hex("00 2e 00"));
    poll(4, &status);
    EXPECT_EQ(status, USB_RET_NAK);
    // A press and release between two polls are both seen.
    kbd_mouse_event(0, 0, 0, MOUSE_EVENT_LBUTTON);
    // The release gets its own event because the press is the head of the queue, and its buttons
    // differ as well.
    kbd_mouse_event(0, 0, 0, 0);
    EXPECT_EQ(poll(4), hex("01 00 00 00"));
    EXPECT_EQ(poll(4), hex("00 00 00 00"));
    poll(4, &status);
    EXPECT_EQ(status, USB_RET_NAK);
    // With an idle rate every poll answers, repeating the last report.
    ASSERT_EQ(usb_test::control(dev, 0x210A, 0x0100, 0, 0).status, 0);
    // The last event was the release with no movement left, so the repeats are all zero.
    EXPECT_EQ(poll(4), hex("00 00 00 00"));
    EXPECT_EQ(poll(4), hex("00 00 00 00"));
    // GET_REPORT answers as the endpoint does.
    kbd_mouse_event(3, 4, 0, MOUSE_EVENT_RBUTTON);
    // Three bytes are requested, so the wheel byte is cut off. The right button is bit 1, hence
    // 02.
    EXPECT_EQ(usb_test::control(dev, 0xA101, 0x0100, 0, 3).data, hex("02 03 04"));
}

TEST_F(Hid, MovesWithTheSameButtonsShareAnEvent)
{
    make(usb_mouse_init);
    // Registers the sink; without this poll the events below would not reach the device.
    poll(4);
    kbd_mouse_event(1, 0, 0, 1);
    kbd_mouse_event(2, 0, 0, 1);  // the only queued event takes no more input
    kbd_mouse_event(4, 0, 0, 1);  // joins the newest: both have the same buttons
    EXPECT_EQ(poll(4), hex("01 01 00 00"));
    // The second and third moves were merged: 2 + 4 = 6.
    EXPECT_EQ(poll(4), hex("01 06 00 00"));
}

TEST_F(Hid, FullQueueKeepsTheNewestEventAndAllMovement)
{
    make(usb_mouse_init);
    poll(4);
    // Alternating buttons: every event takes its own slot.
    for (int i = 0; i < 20; i++)
        kbd_mouse_event(1, 0, 0, i & 1);
    // Five of the 20 events are dropped and each hands its movement to the next one. The oldest
    // survivor thus reports 6 steps and the other 14 report one each, which makes 20.
    int moved = 0, reports = 0, last_buttons = -1, status = 0;
    for (;;) {
        bytes r = poll(4, &status);
        if (status < 0)
            break;
        // The X byte is signed in the report, so it is widened through int8_t.
        moved += int8_t(r[1]);
        last_buttons = r[0];
        reports++;
    }
    EXPECT_EQ(reports, 15) << "at most 15 events wait";
    EXPECT_EQ(moved, 20);
    EXPECT_EQ(last_buttons, 1) << "the newest event is kept";
}

TEST_F(Hid, TabletReportsAbsolutePositionInSixBytes)
{
    make(usb_tablet_init);
    int status;
    poll(8, &status);
    EXPECT_EQ(status, USB_RET_NAK);
    EXPECT_EQ(gorf_put_mouse_event_current->gorf_put_mouse_event_absolute, 1);
    // Each coordinate is sent low byte first, so 0x1234 appears as 34 12. The middle button is bit
    // 2.
    kbd_mouse_event(0x1234, 0x7ffe, 1, MOUSE_EVENT_MBUTTON);
    EXPECT_EQ(poll(8), hex("04 34 12 fe 7f ff"));
    kbd_mouse_event(0x10, 0x20, 0, 0);
    // The new position replaces the old one instead of adding to it, and the wheel is back at
    // zero.
    EXPECT_EQ(poll(8), hex("00 10 00 20 00 00"));
}

TEST_F(Hid, DestroyRemovesThePointerSink)
{
    make(usb_mouse_init);
    // The entry does not exist before the first poll, so there would be nothing to remove without
    // it.
    poll(4);
    GORFPutMouseEntry *mine = gorf_put_mouse_event_current;
    ASSERT_NE(mine, nullptr);
    dev->handle_destroy(dev);
    dev = nullptr;
    // Walks the remaining handlers and compares addresses without following `mine`, which belongs
    // to the device that was just destroyed.
    for (GORFPutMouseEntry *e = gorf_put_mouse_event_head; e; e = e->next)
        EXPECT_NE(e, mine);
}

// Stands in for a PS/2 keyboard that owns the sink before the USB keyboard is plugged in, and
// records the scan codes that still reach it.
class Keyboard : public Hid {
protected:
    void SetUp() override
    {
        // Must come before make(), whose reset saves the current sink as the one to give back
        // later.
        gorf_add_kbd_event_handler(record_ps2, this);
        make(usb_keyboard_init);
    }
    static void record_ps2(void *opaque, int keycode)
    {
        static_cast<Keyboard *>(opaque)->ps2_keys.push_back(keycode);
    }
    void keys(const std::vector<int> &codes)
    {
        for (int c : codes)
            kbd_put_keycode(c);
    }
    std::vector<int> ps2_keys;
};

TEST_F(Keyboard, ScanCodesBecomeUsagesAndModifiers)
{
    int status;
    poll(8, &status);
    EXPECT_EQ(status, USB_RET_NAK);
    struct key_case {
        const char *what;
        std::vector<int> codes;
        const char *report;
    };
    // The rows build on each other, since keys stay held from one row to the next. That is why "b"
    // moves up when "a" is released, and why arrow up is still listed when keypad 8 joins it.
    const key_case cases[] = {
        {"a", {0x1e}, "00 00 04 00 00 00 00 00"},
        {"shift, b", {0x2a, 0x30}, "02 00 04 05 00 00 00 00"},
        {"a released: b moves up", {0x9e}, "02 00 05 00 00 00 00 00"},
        {"b again: held once", {0x30}, "02 00 05 00 00 00 00 00"},
        {"shift and b released", {0xaa, 0xb0}, "00 00 00 00 00 00 00 00"},
        {"right ctrl (E0 1D)", {0xe0, 0x1d}, "10 00 00 00 00 00 00 00"},
        {"right ctrl released", {0xe0, 0x9d}, "00 00 00 00 00 00 00 00"},
        {"arrow up (E0 48)", {0xe0, 0x48}, "00 00 52 00 00 00 00 00"},
        {"keypad 8 (48)", {0x48}, "00 00 52 60 00 00 00 00"},
        {"both released", {0xe0, 0xc8, 0xc8}, "00 00 00 00 00 00 00 00"},
        {"pause (E1 1D 45)", {0xe1, 0x1d, 0x45}, "00 00 48 00 00 00 00 00"},
        {"pause released (E1 9D C5)", {0xe1, 0x9d, 0xc5}, "00 00 00 00 00 00 00 00"},
        {"seven keys", {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}, "00 00 01 01 01 01 01 01"},
        {"one released: six", {0x96}, "00 00 14 1a 08 15 17 1c"},
    };
    // Each row's codes are sent before a single poll, so the report shows the combined result of a
    // whole prefix sequence.
    for (const key_case &c : cases) {
        keys(c.codes);
        EXPECT_EQ(poll(8), hex(c.report)) << c.what;
    }
    EXPECT_TRUE(ps2_keys.empty()) << "the USB keyboard took the keyboard sink at its reset";
    EXPECT_EQ(poll(4), bytes{}) << "unchanged: NAK";
    keys({0x9e});  // a key that is not held changes nothing held, but is news
    // A four-byte read returns the modifiers, the zero byte and the first two of the six keys
    // still held.
    EXPECT_EQ(poll(4), hex("00 00 14 1a"));
    keys({0x1f});
    EXPECT_EQ(poll(1, &status).size(), 0u);
    EXPECT_EQ(status, 0) << "a report shorter than two bytes is empty";
}

TEST_F(Keyboard, ClassRequestsAndTheSinkGivenBack)
{
    // A reset selects protocol 1, and the host's SET_PROTOCOL then changes it to 0.
    EXPECT_EQ(usb_test::control(dev, 0xA103, 0, 0, 1).data, hex("01"));
    EXPECT_EQ(usb_test::control(dev, 0x210B, 0, 0, 0).status, 0);
    EXPECT_EQ(usb_test::control(dev, 0xA103, 0, 0, 1).data, hex("00"));
    // The LED byte travels in the data stage, so this transfer covers the host-to-device direction
    // with data.
    EXPECT_EQ(usb_test::control(dev, 0x2109, 0x0200, 0, 1, hex("05")).status, 0);
    keys({0x1e});
    EXPECT_EQ(usb_test::control(dev, 0xA101, 0x0100, 0, 8).data, hex("00 00 04 00 00 00 00 00"));
    dev->handle_destroy(dev);
    dev = nullptr;
    // With the USB keyboard gone, this key must arrive at the recorder installed in SetUp.
    keys({0x1f});
    EXPECT_EQ(ps2_keys, std::vector<int>{0x1f}) << "keys go back to the keyboard it took them from";
}

TEST_F(Keyboard, TwoKeyboardsGoingInEitherOrderLeaveTheFirstSink)
{
    USBDevice *second = usb_keyboard_init();
    // The reset saves the first keyboard as the second one's predecessor, so the chain is PS/2,
    // first, second.
    usb_test::plug(second);
    // The second keyboard's saved sink must now skip to the recorder. Otherwise destroying the
    // second would install the freed first keyboard.
    dev->handle_destroy(dev);  // the first goes while the second holds the sink
    dev = nullptr;
    second->handle_destroy(second);
    keys({0x1f});
    EXPECT_EQ(ps2_keys, std::vector<int>{0x1f}) << "back to the PS/2 keyboard, not a freed one";
}

}  // namespace
