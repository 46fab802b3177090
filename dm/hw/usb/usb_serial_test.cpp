// The FTDI serial converter: its parameters, descriptors and vendor
// requests, the receive ring a channel fills, and bulk OUT into a file
// channel.
#include "dm/hw/usb/usb_fixture.h"
#include "dm/hw/usb/usb_serial.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using usb_test::bytes;
using usb_test::hex;

// Checks the FTDI converter from both of its sides. USB requests and packets go in through the
// usb_test helpers, while the gorf_chr calls play the character channel that fills the receive
// ring. Because dev is the first member of USBSerialState, open_serial can turn the device pointer
// back into the record, and tests then read or set its fields directly; a refused device stays
// null. The tests within the Serial fixture use a null channel, and the last test writes to a real
// file.
USBSerialState *open_serial(const char *params)
{
    USBDevice *dev = usb_serial_init(params);
    if (dev)
        usb_test::plug(dev);
    return reinterpret_cast<USBSerialState *>(dev);
}

TEST(UsbSerial, ParametersBeforeTheChannel)
{
    struct param_case {
        const char *params;
        bool made;
        const char *printed;
        const char *device;
    };
    // Refused options expect a message and no device. The ":nosuch:channel" row prints nothing
    // because its options parse well and it is the channel that fails to open.
    const param_case cases[] = {
        {"vendorid=1234,productid=5678:null", true, "",
         "12 01 00 02 00 00 00 08 34 12 78 56 00 04 01 02 03 01"},
        {"productid=abcd,,:null", true, "", "12 01 00 02 00 00 00 08 03 04 cd ab 00 04 01 02 03 01"},
        {":null", true, "", "12 01 00 02 00 00 00 08 03 04 01 60 00 04 01 02 03 01"},
        {"vendorid=xyz:null", false, "bogus vendor ID xyz:null\n", nullptr},
        {"productid=12g:null", false, "bogus product ID 12g:null\n", nullptr},
        {"speed=9600:null", false, "unrecognized serial USB option speed=9600:null\n", nullptr},
        {"vendorid=1234", false, "character device specification needed\n", nullptr},
        {":nosuch:channel", false, "", nullptr},
    };
    for (const param_case &c : cases) {
        // Only the opening is captured, so the text compared is what the option parser printed.
        testing::internal::CaptureStdout();
        USBSerialState *s = open_serial(c.params);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.params;
        ASSERT_EQ(s != nullptr, c.made) << c.params;
        // Refused rows end here, since they have neither a record to query nor an expected
        // descriptor for hex().
        if (!s)
            continue;
        EXPECT_EQ(usb_test::control(&s->dev, 0x8006, 0x0100, 0, 18).data, hex(c.device)) << c.params;
        EXPECT_STREQ(s->dev.devname, "GORF USB Serial(null)");
        s->dev.handle_destroy(&s->dev);
    }
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = open_serial(":null");
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override { s->dev.handle_destroy(&s->dev); }
    // Plays the channel's part: it asks for the free room first and hands over no more than that,
    // returning the count. The bytes count up from first, so a reader can tell which part of the
    // ring it got.
    int deliver(size_t n, uint8_t first = 0)
    {
        bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = uint8_t(first + i);
        int room = gorf_chr_can_read(s->cs);
        int take = int(n) < room ? int(n) : room;
        gorf_chr_read(s->cs, b.data(), take);
        return take;
    }
    // The 0xEE fill makes bytes the device did not write stand out from the zero status bytes. The
    // return value is the packet's result, either a length or a USB_RET code.
    int in(size_t len, bytes *data)
    {
        data->assign(len, 0xEE);
        return usb_test::packet(&s->dev, USB_TOKEN_IN, 1, *data);
    }
    USBSerialState *s = nullptr;
};

TEST_F(Serial, DescriptorsAndStandardRequests)
{
    EXPECT_EQ(usb_test::control(&s->dev, 0x8006, 0x0200, 0, 64).data,
              hex("09 02 20 00 01 01 00 80 32 09 04 00 00 02 ff ff ff 02 07 05 81 02 40 00 00 "
                  "07 05 02 02 40 00 00"));
    EXPECT_EQ(usb_test::control(&s->dev, 0x8006, 0x0302, 0, 64).data,
              hex("20 03 47 00 4f 00 52 00 46 00 20 00 55 00 53 00 42 00 20 00 53 00 45 00 52 00 "
                  "49 00 41 00 4c 00"));
    EXPECT_EQ(usb_test::control(&s->dev, 0x8006, 0x0304, 0, 64).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(&s->dev, 0x8000, 0, 0, 2).data, hex("00 00")) << "bus-powered";
    // The same request number is refused when addressed to the device and accepted when addressed
    // to the interface, as in the next check.
    EXPECT_EQ(usb_test::control(&s->dev, 0x000B, 0, 0, 0).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(&s->dev, 0x010B, 0, 0, 0).status, 0);
    EXPECT_EQ(usb_test::control(&s->dev, 0x0201, 0, 0x02, 0).status, 0);
    // Only the low part of the value becomes the address: 0x0107 gives 7.
    EXPECT_EQ(usb_test::control(&s->dev, 0x0005, 0x0107, 0, 0).status, 0);
    EXPECT_EQ(s->dev.addr, 7);
}

TEST_F(Serial, VendorRequestsSetTheLine)
{
    struct baud_case {
        int value, index, speed;
    };
    // The rows cover the whole divisor scheme. 0x001A is 26 with no fraction, so 24000000 / 208 is
    // cut to 115384, and 0xC04E is 78 plus one eighth, so 24000000 / 625 = 38400. The last row
    // takes its third fraction bit from index: 24000000 / 11 = 2181818.
    const baud_case bauds[] = {
        {0x4138, 0, 9600}, {0x001A, 0, 115384}, {0xC04E, 0, 38400},
        {0x0000, 0, 3000000}, {0x0001, 0, 2000000}, {0x0001, 1, 2181818},
    };
    for (const baud_case &c : bauds) {
        EXPECT_EQ(usb_test::control(&s->dev, 0x4003, c.value, c.index, 0).status, 0);
        EXPECT_EQ(s->params.speed, c.speed) << std::hex << c.value;
    }
    struct data_case {
        int value, status;
        int parity, stop_bits, data_bits;
    };
    // The rows run in order on one device, and the refused ones check what the earlier rows left
    // behind. The third stalls on parity and keeps 'E', while the fourth stores 'N' before its
    // stop bits stall.
    const data_case datas[] = {
        {0x0108, 0, 'O', 1, 8},
        {0x1207, 0, 'E', 2, 7},
        {0x0308, USB_RET_STALL, 'E', 2, 7},  // mark parity: nothing changes
        {0x0808, USB_RET_STALL, 'N', 2, 7},  // 1.5 stop bits: parity already taken
    };
    for (const data_case &c : datas) {
        EXPECT_EQ(usb_test::control(&s->dev, 0x4004, c.value, 0, 0).status, c.status)
            << std::hex << c.value;
        EXPECT_EQ(s->params.parity, c.parity) << std::hex << c.value;
        EXPECT_EQ(s->params.stop_bits, c.stop_bits) << std::hex << c.value;
        EXPECT_EQ(s->params.data_bits, c.data_bits) << std::hex << c.value;
    }
    // Latency is read back as a single byte, so 0x0110 returns as 10.
    EXPECT_EQ(usb_test::control(&s->dev, 0x4009, 0x0110, 0, 0).status, 0);
    EXPECT_EQ(usb_test::control(&s->dev, 0xC00A, 0, 0, 1).data, hex("10"));
    EXPECT_EQ(usb_test::control(&s->dev, 0xC005, 0, 0, 1).data, hex("00"));
    EXPECT_EQ(usb_test::control(&s->dev, 0x4001, 0x0303, 0, 0).status, 0);
    EXPECT_EQ(s->lines, 3);
    // The event character is the low byte of the value; the 0x01 above it is not kept there.
    EXPECT_EQ(usb_test::control(&s->dev, 0x4006, 0x0141, 0, 0).status, 0);
    EXPECT_EQ(s->event_chr, 0x41);
    EXPECT_EQ(usb_test::control(&s->dev, 0x4002, 0, 0, 0).status, 0);
    EXPECT_EQ(usb_test::control(&s->dev, 0x4008, 0, 0, 0).status, USB_RET_STALL);
    // Value 0 is the full reset, so the lines and event character set above must return to their
    // defaults.
    EXPECT_EQ(usb_test::control(&s->dev, 0x4000, 0, 0, 0).status, 0);
    EXPECT_EQ(s->lines, 0) << "the reset request drops DTR and RTS";
    EXPECT_EQ(s->event_chr, 0x0D);
}

TEST_F(Serial, ReceiveRingIsReadAfterTwoStatusBytes)
{
    bytes data;
    EXPECT_EQ(in(64, &data), USB_RET_NAK) << "empty";
    EXPECT_EQ(deliver(100), 100);
    // Of the 100 bytes, 62 fit behind the two status bytes, so the last byte in the packet is
    // number 61. The second read returns the other 38 plus 2, starting at 62.
    ASSERT_EQ(in(64, &data), 64);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[1], 0);
    EXPECT_EQ(data[2], 0);
    EXPECT_EQ(data[63], 61);
    EXPECT_EQ(in(64, &data), 40);
    EXPECT_EQ(data[2], 62);
    EXPECT_EQ(in(64, &data), USB_RET_NAK);
    EXPECT_EQ(in(2, &data), USB_RET_NAK) << "no room beyond the status bytes";

    // Wrapping at the ring's end.
    s->recv_ptr = 380;
    // The ring is empty here, so moving recv_ptr by hand loses nothing. Ten bytes from 380 fill
    // the last 4 places and the first 6, which leaves recv_ptr at 6 once they are read.
    EXPECT_EQ(deliver(10, 0x50), 10);
    ASSERT_EQ(in(64, &data), 12);
    // The comparison runs to data.end(), so it also needs the buffer to come back cut to the 12
    // bytes returned.
    EXPECT_EQ(bytes(data.begin() + 2, data.end()), hex("50 51 52 53 54 55 56 57 58 59"));
    EXPECT_EQ(s->recv_ptr, 6);

    EXPECT_EQ(deliver(500), 384) << "the channel is offered only the free space";
    EXPECT_EQ(gorf_chr_can_read(s->cs), 0);
    gorf_chr_event(s->cs, CHR_EVENT_RESET);
    EXPECT_EQ(gorf_chr_can_read(s->cs), 384) << "the channel's reset empties the ring";
    EXPECT_EQ(deliver(5), 5);
    // Value 1 purges the receive side, so the five bytes just delivered must be gone.
    EXPECT_EQ(usb_test::control(&s->dev, 0x4000, 1, 0, 0).status, 0);
    EXPECT_EQ(in(64, &data), USB_RET_NAK) << "purged";
    bytes out(4);
    // Each endpoint works in one direction: OUT on 1 and IN on 2 both stall.
    EXPECT_EQ(usb_test::packet(&s->dev, USB_TOKEN_OUT, 1, out), USB_RET_STALL);
    EXPECT_EQ(usb_test::packet(&s->dev, USB_TOKEN_IN, 2, out), USB_RET_STALL);
}

TEST(UsbSerialChannel, BulkOutReachesTheChannel)
{
    char dir[] = "/tmp/usb-serial-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/out";
    // The first colon ends the empty option list, and everything after it, "file:" and the path,
    // describes the channel.
    USBSerialState *s = open_serial((":file:" + path).c_str());
    ASSERT_NE(s, nullptr);
    bytes line = hex("68 65 6c 6c 6f 0a");
    // An accepted OUT packet reports 0 here, not the number of bytes written.
    EXPECT_EQ(usb_test::packet(&s->dev, USB_TOKEN_OUT, 2, line), 0);
    // Destroying the device closes its channel, so the file is read only after the writer has
    // finished with it.
    s->dev.handle_destroy(&s->dev);
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "hello\n");
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
