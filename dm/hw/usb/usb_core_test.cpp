// The default control pipe: stages, their order, the address change at the
// status stage, and the bounds of the data stage.
#include "dm/hw/usb/usb_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

using usb_test::bytes;

// Stands in for a device model, so that the tests can drive usb_generic_handle_packet() one token
// at a time and see when the core calls the model. dev must stay the first member, because
// fake_control() casts the USBDevice pointer back to this type. The core keeps the setup packet,
// stage and data buffer in dev, while requests and stored record what reached the model. The
// device must have had its reset message before a token, or the core answers USB_RET_NODEV.
struct fake_device {
    USBDevice dev{};
    int answer_len = 9;  // what a device-to-host request produces
    std::vector<int> requests;
    bytes stored;  // the data stage of the last host-to-device request
};

// The high byte of request is the request type, so 0x8000 marks device-to-host. Such an answer
// ignores the length asked for and is always answer_len bytes, which leaves it to the core to
// shorten the data stage.
int fake_control(USBDevice *dev, int request, int value, int, int length, uint8_t *data)
{
    fake_device *f = reinterpret_cast<fake_device *>(dev);
    f->requests.push_back(request);
    if (request == (DeviceOutRequest | USB_REQ_SET_ADDRESS)) {
        dev->addr = uint8_t(value);
        return 0;
    }
    if (request & 0x8000) {
        for (int i = 0; i < f->answer_len; i++)
            data[i] = uint8_t(0xA0 + i);
        return f->answer_len;
    }
    f->stored.assign(data, data + length);
    return 0;
}

class UsbCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        f.dev.handle_packet = usb_generic_handle_packet;
        f.dev.handle_control = fake_control;
        f.dev.handle_reset = [](USBDevice *) {};
        // 42 is a marker: a result of 42 proves that the packet went to handle_data and not
        // through the control pipe.
        f.dev.handle_data = [](USBDevice *, USBPacket *) { return 42; };
    }
    fake_device f;
};

TEST_F(UsbCore, DeviceAnswersOnlyAfterTheResetMessageAndAtItsAddress)
{
    usb_send_msg(&f.dev, USB_MSG_ATTACH);
    EXPECT_EQ(f.dev.state, USB_STATE_ATTACHED);
    // Attached is still below the default state, so the core turns the setup token away before
    // looking at its contents.
    EXPECT_EQ(usb_test::control(&f.dev, 0x8006, 0x100, 0, 18).status, USB_RET_NODEV);
    usb_send_msg(&f.dev, USB_MSG_RESET);
    EXPECT_EQ(f.dev.state, USB_STATE_DEFAULT);
    bytes data(8);
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_IN, 1, data), 42) << "other endpoints: handle_data";
    f.dev.addr = 5;
    USBPacket p{};
    p.pid = USB_TOKEN_IN;
    p.devaddr = 4;
    EXPECT_EQ(usb_generic_handle_packet(&f.dev, &p), USB_RET_NODEV);
    p.pid = 0x77;
    // An unknown PID stalls even though the address is still wrong, because the address is checked
    // for the token PIDs alone.
    EXPECT_EQ(usb_generic_handle_packet(&f.dev, &p), USB_RET_STALL);
    usb_send_msg(&f.dev, USB_MSG_DETACH);
    EXPECT_EQ(f.dev.state, USB_STATE_NOTATTACHED);
}

TEST_F(UsbCore, ShortAnswerEndsTheDataStage)
{
    usb_test::plug(&f.dev);
    bytes setup = usb_test::hex("80 06 00 01 00 00 12 00");
    ASSERT_EQ(usb_test::packet(&f.dev, USB_TOKEN_SETUP, 0, setup), 0);
    bytes in(64);
    // The request asks for 18 bytes but the model gives 9, so the core lowers the request length
    // to 9. This one IN then completes the data stage although the packet had room for 64.
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_IN, 0, in), 9);
    EXPECT_EQ(in, usb_test::hex("A0 A1 A2 A3 A4 A5 A6 A7 A8"));
    EXPECT_EQ(f.dev.setup_state, SETUP_STATE_ACK);
    in.resize(64);
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_IN, 0, in), 0) << "a further IN: no bytes";
    bytes none;
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_OUT, 0, none), 0);
    EXPECT_EQ(f.dev.setup_state, SETUP_STATE_IDLE);
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_OUT, 0, none), USB_RET_STALL) << "idle pipe";
}

TEST_F(UsbCore, SetAddressTakesEffectAtTheStatusStage)
{
    usb_test::plug(&f.dev);
    bytes setup = usb_test::hex("00 05 07 00 00 00 00 00");
    ASSERT_EQ(usb_test::packet(&f.dev, USB_TOKEN_SETUP, 0, setup), 0);
    // With no data stage the pipe goes straight to waiting for the status stage, and the model has
    // not been called yet.
    EXPECT_TRUE(f.requests.empty());
    EXPECT_EQ(f.dev.addr, 0);
    bytes none;
    // The IN is matched against the old address 0 first and then runs the request, so the device
    // still answers its own status stage.
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_IN, 0, none), 0);
    EXPECT_EQ(f.dev.addr, 7);
}

TEST_F(UsbCore, DataStageIsBoundedByTheRequestAndTheBuffer)
{
    usb_test::plug(&f.dev);
    struct stage_case {
        const char *setup;
        int out_len;
        int setup_result, out_result;
    };
    // The last two bytes of the setup are the length, low byte first: 00 04 is 1024 and 01 04 is
    // 1025. The 7-byte setup is refused before it touches the pipe's state, so its OUT stalls
    // because the case before left the pipe idle; its place in the table matters.
    const stage_case cases[] = {
        {"00 09 00 00 00 00 08 00", 12, 0, 8},                   // wLength 8, 12 sent
        {"00 09 00 00 00 00 00 04", 8, 0, 8},                    // 1024 fits the buffer
        {"00 09 00 00 00 00 01 04", 8, USB_RET_STALL, USB_RET_STALL},  // 1025 does not
        {"00 09 00 00 00 00 ff ff", 8, USB_RET_STALL, USB_RET_STALL},
        {"00 09 00 00 00 00 08", 0, USB_RET_STALL, USB_RET_STALL},      // a 7-byte setup
    };
    for (const stage_case &c : cases) {
        bytes setup = usb_test::hex(c.setup);
        EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_SETUP, 0, setup), c.setup_result) << c.setup;
        bytes out(size_t(c.out_len), 0x5A);
        EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_OUT, 0, out), c.out_result) << c.setup;
    }
    // A device-to-host request's data stage refuses output.
    bytes setup = usb_test::hex("80 06 00 01 00 00 12 00");
    ASSERT_EQ(usb_test::packet(&f.dev, USB_TOKEN_SETUP, 0, setup), 0);
    bytes out(8);
    // The mismatch in direction also returns the pipe to idle, so a new setup is needed to go on.
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_OUT, 0, out), USB_RET_STALL);
}

TEST_F(UsbCore, HostToDeviceRequestRunsAtTheStatusStageWithItsData)
{
    usb_test::plug(&f.dev);
    usb_test::reply r = usb_test::control(&f.dev, 0x2109, 0x200, 0, 3, usb_test::hex("01 02 03"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(f.stored, usb_test::hex("01 02 03"));
    // An IN during the data stage of a host-to-device request stalls.
    bytes setup = usb_test::hex("21 09 00 02 00 00 03 00");
    ASSERT_EQ(usb_test::packet(&f.dev, USB_TOKEN_SETUP, 0, setup), 0);
    bytes in(8);
    EXPECT_EQ(usb_test::packet(&f.dev, USB_TOKEN_IN, 0, in), USB_RET_STALL);
}

TEST(UsbString, TwoLettersMakeSixBytes)
{
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    // The length byte counts itself and the type byte: 2 * 2 + 2 = 6. The seventh byte staying
    // 0xEE shows that no terminator is written.
    EXPECT_EQ(set_usb_string(buf, "Hi"), 6);
    EXPECT_EQ(bytes(buf, buf + 7), usb_test::hex("06 03 48 00 69 00 EE"));
}

}  // namespace
