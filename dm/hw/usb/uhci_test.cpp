// The UHCI function played by a driver over its I/O BAR, with schedules
// built by hand in guest RAM: registers and ports, a control transfer
// walked depth first, short packets, timeouts, a looping schedule, a
// transfer pending in a device, and schedules that point anywhere.
#include "dm/block/aio.h"
#include "dm/block/block.h"
#include "dm/event_loop.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/hw/usb/uhci.h"
#include "dm/hw/usb/usb_fixture.h"
#include "dm/input.h"
#include "dm/usb_ports.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {

using harness::io;
using usb_test::bytes;
using usb_test::hex;
using usb_test::scripted_device;

// Guest RAM is laid out so that the areas do not overlap: the 1024 four-byte frame list entries
// fill 0x10000 to 0x10FFF, the queue heads start right behind them with room for 16, and the
// descriptors have room for 240 before the buffers begin. A test fills these areas through td(),
// qh() and every_frame(), lets virtual time run with start() and frames(), then reads back what
// the controller wrote into the same descriptors and queue heads.
constexpr uint32_t IO = 0xC040;
constexpr uint32_t FL = 0x10000;     // frame list
constexpr uint32_t QH = 0x11000;     // queue heads, 16 bytes apart
constexpr uint32_t TDS = 0x11100;    // descriptors, 16 bytes apart
constexpr uint32_t BUF = 0x12000;    // buffers, 64 bytes apart
constexpr int64_t FRAME_NS = 1000000;

// Three tries left, the most the two-bit counter holds. Each timeout takes one away.
constexpr uint32_t ERR3 = 3u << TD_CTRL_ERROR_SHIFT;

// The length field holds the length minus one, so 8 bytes are stored as 7: token(USB_TOKEN_IN, 8,
// 0, 1) is 0x00E08000 with the PID in the low byte. A length of 0 wraps to 0x7FF in that field,
// which gives the 0xFFE00000 some tests write out by hand.
uint32_t token(int pid, int max_len, int addr = 0, int ep = 0)
{
    return uint32_t(max_len - 1) << 21 | uint32_t(ep) << 15 | uint32_t(addr) << 8 | uint32_t(pid);
}

class Uhci : public usb_test::controller_test {
protected:
    void SetUp() override
    {
        controller_test::SetUp();
        PCIDevice *host = nullptr;
        PCIBus *bus = i440fx_init(&host);
        // The USB controller is function 2 of the PIIX3's PCI device, hence the 2 added to the
        // devfn of function 0.
        devfn = piix3_init(bus, -1) + 2;
        usb_uhci_piix3_init(bus, devfn);
        // The cast holds because dev is the first member of UHCIState.
        s = reinterpret_cast<UHCIState *>(bus->devices[devfn]);
        ASSERT_NE(s, nullptr);
        // Register accesses reach the controller through BAR 4 at 0x20. The command value 0x05
        // turns on I/O decoding (bit 0) and bus mastering (bit 2), so this must come before the
        // first outw() or inw().
        config(0x20, IO);
        config(0x04, 0x05);
                scripted.dev.speed = USB_SPEED_FULL;
    }
    void TearDown() override
    {
        // Devices still plugged in are destroyed here, except the scripted one, which is a member
        // of the fixture. A test that destroys its own device therefore detaches it first, or this
        // loop would destroy it again.
        for (UHCIPort &port : s->ports)
            if (port.port.dev && port.port.dev != &scripted.dev)
                port.port.dev->handle_destroy(port.port.dev);
        controller_test::TearDown();
    }
    void outw(uint32_t r, uint32_t v) { harness::out(IO + r, v, 2); }
    uint32_t inw(uint32_t r) { return harness::in(IO + r, 2); }
    static uint32_t td_at(int n) { return TDS + 16 * uint32_t(n); }
    static uint32_t buf_at(int n) { return BUF + 64 * uint32_t(n); }
    // Writes the four words in the order of UHCI_TD and ties descriptor n to buffer n. A test that
    // wants another buffer overwrites the word at offset 12 afterwards. In a link, bit 0 ends the
    // list, bit 1 marks a queue head and bit 2 asks for a depth-first walk.
    void td(int n, uint32_t link, uint32_t ctrl, uint32_t tok)
    {
        put32(td_at(n), link);
        put32(td_at(n) + 4, ctrl);
        put32(td_at(n) + 8, tok);
        put32(td_at(n) + 12, buf_at(n));
    }
    uint32_t td_ctrl(int n) { return get32(td_at(n) + 4); }
    void qh(int n, uint32_t link, uint32_t el_link)
    {
        put32(QH + 16 * uint32_t(n), link);
        put32(QH + 16 * uint32_t(n) + 4, el_link);
    }
    // The controller moves this link on as descriptors complete, so 1 means that the queue has run
    // to its end.
    uint32_t qh_element(int n) { return get32(QH + 16 * uint32_t(n) + 4); }
    // Every frame starts at the same link.
    void every_frame(uint32_t link)
    {
        // Filling all 1024 entries makes the schedule independent of the frame number a test
        // happens to be at.
        for (uint32_t i = 0; i < 1024; i++)
            put32(FL + 4 * i, link);
    }
    // Leaves the device ready for tokens at address 0: the reset puts it in the default state,
    // without which it answers USB_RET_NODEV. The second write drops the reset bit, sets the
    // enable bit and clears both change bits, which are cleared by writing ones (0x0E is 8 + 4 +
    // 2).
    void plug(int port, USBDevice *dev)
    {
        usb_attach(&s->ports[port].port, dev);
        outw(0x10 + 2 * uint32_t(port), 0x0200);  // port reset
        outw(0x10 + 2 * uint32_t(port), 0x000E);  // enabled, changes cleared
    }
    // Sets the frame list and interrupt mask before the run bit, since the first frame already
    // uses them. Advancing time by 0 fires the timer that is due at once, so one frame has been
    // walked when this returns.
    void start(uint16_t intr = 0x000F)
    {
        harness::out(IO + 0x08, FL, 4);
        outw(0x04, intr);
        outw(0x00, UHCI_CMD_RS);
        harness::advance_vm_time(0);
    }
    void frames(int n = 1)
    {
        // Time moves one frame length at a step, so the timer gets to run once for each
        // millisecond.
        for (int i = 0; i < n; i++)
            harness::advance_vm_time(FRAME_NS);
    }
    int irq_level()
    {
        // The last level sent is the current one. An empty record, as after clear_core(), counts
        // as low.
        std::vector<harness::intx_level> sent = harness::pci_intx();
        return sent.empty() ? 0 : sent.back().level;
    }

    UHCIState *s = nullptr;
    scripted_device scripted;
};

TEST_F(Uhci, ConfigurationSpace)
{
    // Read as little-endian words: vendor 0x8086 with device 0x7020, then class 0x0C03 (USB),
    // interface 0x00 (UHCI) and revision 1.
    EXPECT_EQ(read_config(0x00), 0x70208086u);
    EXPECT_EQ(read_config(0x08), 0x0C030001u);
    EXPECT_EQ(read_config(0x2C), 0x00016E8Bu);
    EXPECT_EQ(read_config(0x3C) >> 8 & 0xFF, 4u) << "INTD";
    EXPECT_EQ(read_config(0x60) & 0xFF, 0x10u);
    EXPECT_EQ(read_config(0x68) >> 16 & 0xFFFF, 0x0001u) << "0x6A = 1, 0x6B = 0";
}

TEST_F(Uhci, RegistersAndRootPorts)
{
    USBDevice *mouse = usb_mouse_init();
    // The speed is set before attaching because the port takes its low-speed bit from the device:
    // port 1 then reads 0x0183 where the mouse's port reads 0x0083.
    scripted.dev.speed = USB_SPEED_LOW;
    // Each entry gives direction, port, size, value written and value expected. Bit 7 reads as one
    // on a real port, so the 0xFF7F at 0x14 tells a driver counting ports that there is no third.
    // The frame list base loses its low 12 bits, and the frame number keeps 11. The write of 0 to
    // the command register has to come before the frame number is written, which takes effect
    // while the controller is halted.
    EXPECT_EQ(harness::play({
                  {io::in, IO + 0x10, 2, 0, 0x0080},
                  {io::in, IO + 0x02, 2, 0, 0x0000},
                  {io::in, IO + 0x0C, 1, 0, 64},
                  {io::out, IO + 0x0C, 1, 0x30, 0},
                  {io::in, IO + 0x0C, 1, 0, 0x30},
                  {io::in, IO + 0x0D, 1, 0, 0xFF},
                  {io::in, IO + 0x14, 2, 0, 0xFF7F},
                  {io::out, IO + 0x08, 4, 0x12345678, 0},
                  {io::in, IO + 0x08, 4, 0, 0x12345000},
                  {io::in, IO + 0x04, 4, 0, 0xFFFFFFFF},
                  {io::out, IO + 0x00, 2, 0, 0},  // stopped: halted
                  {io::in, IO + 0x02, 2, 0, 0x0020},
                  {io::out, IO + 0x06, 2, 0xFFFF, 0},
                  {io::in, IO + 0x06, 2, 0, 0x07FF},
              }),
              "");
    usb_attach(&s->ports[0].port, mouse);
    usb_attach(&s->ports[1].port, &scripted.dev);
    // A fresh connection shows as connected plus connect-changed (0x03) beside the fixed 0x80.
    // Writing 0x0E enables port 0 and clears its change bits, leaving 0x85; writing 0x0A to port 1
    // clears the changes without enabling it, leaving 0x181.
    EXPECT_EQ(harness::play({
                  {io::in, IO + 0x10, 2, 0, 0x0083},
                  {io::in, IO + 0x12, 2, 0, 0x0183},
                  {io::out, IO + 0x10, 2, 0x000E, 0},
                  {io::in, IO + 0x10, 2, 0, 0x0085},
                  {io::out, IO + 0x12, 2, 0x000A, 0},
                  {io::in, IO + 0x12, 2, 0, 0x0181},
              }),
              "");
    outw(0x10, 0x0204);
    EXPECT_EQ(mouse->state, USB_STATE_DEFAULT) << "port reset sends the reset message";
    usb_attach(&s->ports[0].port, nullptr);
    // 0x028A is reset 0x200, the fixed 0x80, enable-changed 8 and connect-changed 2. The connected
    // and enabled bits are gone with the device.
    EXPECT_EQ(inw(0x10), 0x028Au) << "connect and enable changes, reset still held";
    mouse->handle_destroy(mouse);
    // A controller reset keeps attached devices, connected afresh.
    outw(0x00, UHCI_CMD_HCRESET);
    // The connect-changed bit, cleared earlier, is set again, so a driver finds the device as if
    // newly plugged. The empty port 0 loses both its change bits and the held reset.
    EXPECT_EQ(inw(0x12), 0x0183u);
    EXPECT_EQ(inw(0x10), 0x0080u);
}

TEST_F(Uhci, ControlTransferWalksDepthFirstAndInterruptsNextFrame)
{
    USBDevice *mouse = usb_mouse_init();
    plug(0, mouse);
    memcpy(ram->at(buf_at(0)), hex("80 06 00 01 00 00 12 00").data(), 8);
    // The request asks for 18 bytes, which the three IN descriptors take as 8 + 8 + 2. Bit 2 in
    // the links keeps the walk inside this queue, so all three stages fit in one frame.
    td(0, td_at(1) | 4, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_SETUP, 8));
    td(1, td_at(2) | 4, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8));
    td(2, td_at(3) | 4, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8));
    td(3, td_at(4) | 4, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8));
    td(4, 1, TD_CTRL_ACTIVE | TD_CTRL_IOC | ERR3, 0xFFE00000u | USB_TOKEN_OUT);  // no data
    qh(0, 1, td_at(0));
    every_frame(QH | 2);
    harness::clear_core();
    start();
    // Each finished descriptor's link replaces the queue head's element, so the 1 in the last
    // descriptor ends up here.
    EXPECT_EQ(qh_element(0), 1u) << "every descriptor done in the first frame";
    // Actual lengths are stored minus one as well: 8 bytes read 7, the last 2 bytes read 1, and
    // the empty status packet reads 0x7FF.
    const uint32_t lengths[] = {7, 7, 7, 1, 0x7FF};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(td_ctrl(i), ERR3 | (i == 4 ? TD_CTRL_IOC : 0) | lengths[i]) << i;
    bytes got;
    for (int i = 1; i <= 3; i++)
        got.insert(got.end(), ram->at(buf_at(i)), ram->at(buf_at(i)) + (i == 3 ? 2 : 8));
    EXPECT_EQ(got, hex("12 01 00 01 00 00 00 08 27 06 01 00 00 00 03 02 01 01"));
    EXPECT_EQ(irq_level(), 0) << "the cause is raised at the next frame";
    frames();
    EXPECT_EQ(inw(0x02) & 1, 1u);
    EXPECT_EQ(irq_level(), 1);
    // Status bits are cleared by writing ones. With the cause gone the line must drop, and status2
    // must be back at 0.
    outw(0x02, 1);
    EXPECT_EQ(irq_level(), 0);
    EXPECT_EQ(s->status2, 0);
}

TEST_F(Uhci, ShortPacketStopsTheQueueAndRaisesItsCause)
{
    USBDevice *mouse = usb_mouse_init();
    plug(0, mouse);
    // The mouse's 4-byte report is shorter than the 8 bytes asked for, and with TD_CTRL_SPD set
    // that stops the queue.
    td(0, td_at(1), TD_CTRL_ACTIVE | TD_CTRL_SPD | ERR3, token(USB_TOKEN_IN, 8, 0, 1));
    td(1, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8, 0, 1));
    qh(0, 1, td_at(0));
    every_frame(QH | 2);
    start(0x0008);  // short-packet interrupt only
    EXPECT_EQ(td_ctrl(0) & (TD_CTRL_ACTIVE | TD_CTRL_NAK), TD_CTRL_ACTIVE | TD_CTRL_NAK)
        << "nothing to report yet";
    // Movement 5, 6 with button 1 becomes the report 01 05 06 00 checked below. The poll before it
    // found nothing, which left the descriptor active with the NAK bit, to be tried again next
    // frame.
    kbd_mouse_event(5, 6, 0, 1);
    frames();
    EXPECT_EQ(td_ctrl(0) & (TD_CTRL_ACTIVE | TD_CTRL_STATUS_MASK | 0x7FF), 3u) << "4 bytes, done";
    EXPECT_EQ(bytes(ram->at(buf_at(0)), ram->at(buf_at(0)) + 4), hex("01 05 06 00"));
    EXPECT_EQ(qh_element(0), td_at(0)) << "the queue head is not advanced";
    frames();
    // The interrupt mask lets through the short-packet cause alone, so a high line here can come
    // from nothing else.
    EXPECT_EQ(s->status2, 2);
    EXPECT_EQ(irq_level(), 1);
    EXPECT_EQ(td_ctrl(0) & 0x7FF, 3u) << "a finished descriptor keeps its status";
    EXPECT_EQ(td_ctrl(1) & TD_CTRL_ACTIVE, TD_CTRL_ACTIVE) << "the next one waits for the guest";
}

TEST_F(Uhci, InDataLandsInTheBufferTheDescriptorHasWhenItCompletes)
{
    plug(0, &scripted.dev);
    scripted.reply = hex("11 22 33 44 55 66 77 88");
    // With 16 MiB of RAM, an 8-byte packet starting here has 4 bytes inside and 4 beyond the end.
    const uint32_t end_of_ram = (16u << 20) - 4;
    struct in_case {
        const char *what;
        uint32_t buffer;
        bool pending;
        uint32_t moved_to;  // while pending; 0 stays
        uint32_t lands_at;
        size_t bytes;
    };
    const in_case cases[] = {
        {"plain RAM", buf_at(0), false, 0, buf_at(0), 8},
        {"crossing the end of RAM: the part inside", end_of_ram, false, 0, end_of_ram, 4},
        {"moved by the guest while pending", buf_at(1), true, buf_at(5), buf_at(5), 8},
    };
    for (const in_case &c : cases) {
        // Refilled for each case, so bytes left by the case before cannot pass for new data.
        memset(ram->at(buf_at(0)), 0xEE, 8 * 64);
        scripted.answer = c.pending ? USB_RET_ASYNC : 8;
        scripted.pending = nullptr;
        td(0, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8, 0, 1));
        put32(td_at(0) + 12, c.buffer);
        qh(0, 1, td_at(0));
        every_frame(QH | 2);
        // The controller is started once. Later cases replace the schedule under the running
        // controller and let one more frame pass.
        if (&c == cases)
            start();
        else
            frames();
        if (c.pending) {
            ASSERT_NE(scripted.pending, nullptr) << c.what;
            // The address changes between the start of the packet and its completion. The data has
            // to arrive where the descriptor points at completion, buffer 5, although the packet
            // was set up with buffer 1.
            put32(td_at(0) + 12, c.moved_to);
            scripted.pending->len = 8;
            scripted.pending->complete_cb(scripted.pending, scripted.pending->complete_opaque);
        }
        // The field reads 7 for all three cases, even where just 4 of the 8 bytes fit in RAM.
        EXPECT_EQ(td_ctrl(0) & (TD_CTRL_ACTIVE | 0x7FF), 7u) << c.what;
        EXPECT_EQ(bytes(ram->at(c.lands_at), ram->at(c.lands_at) + c.bytes),
                  bytes(scripted.reply.begin(), scripted.reply.begin() + long(c.bytes)))
            << c.what;
    }
}

// Devices fill IN buffers in guest RAM directly, so one whose answer is
// longer than the descriptor, or that has nothing to send, must not write
// past the descriptor's length.
TEST_F(Uhci, DevicesWriteNoFurtherThanTheDescriptorsLength)
{
    struct device_case {
        const char *what;
        USBDevice *(*make)();
        int max_len;
        uint32_t status;  // of the descriptor after the frame
    };
    const device_case cases[] = {
        {"tablet: 6-byte report, 4-byte buffer", usb_tablet_init, 4,
         TD_CTRL_BABBLE | TD_CTRL_STALL},
        {"pen tablet as a mouse: 3-byte report, 2-byte buffer", usb_wacom_init, 2,
         TD_CTRL_BABBLE | TD_CTRL_STALL},
        {"serial adapter with nothing received", [] { return usb_serial_init(":null"); }, 8,
         TD_CTRL_ACTIVE | TD_CTRL_NAK},
    };
    for (const device_case &c : cases) {
        USBDevice *dev = c.make();
        ASSERT_NE(dev, nullptr) << c.what;
        plug(0, dev);
        memset(ram->at(buf_at(0)), 0xEE, 64);
        td(0, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, c.max_len, 0, 1));
        qh(0, 1, td_at(0));
        every_frame(QH | 2);
        if (&c == cases)
            start();
        frames();  // a pointer reports once it has been polled and moved
        kbd_mouse_event(5, 6, 0, 1);
        frames();
        // An answer that is too long ends the descriptor with babble and stall, while a device
        // with nothing to send leaves it active with NAK.
        EXPECT_EQ(td_ctrl(0) & (TD_CTRL_ACTIVE | TD_CTRL_STATUS_MASK), c.status) << c.what;
        // A descriptor that is still active must have left the whole buffer at 0xEE. Otherwise the
        // first max_len bytes may have changed and are not compared, but the rest of the 64 must
        // be intact: for the tablet, bytes 4 to 63.
        int written = c.status & TD_CTRL_ACTIVE ? 0 : c.max_len;
        EXPECT_EQ(bytes(ram->at(buf_at(0)) + written, ram->at(buf_at(0)) + 64),
                  bytes(size_t(64 - written), 0xEE))
            << c.what;
        usb_attach(&s->ports[0].port, nullptr);
        dev->handle_destroy(dev);
    }
}

TEST_F(Uhci, DisabledPortTimesOutUntilTheErrorCounterRunsOut)
{
    USBDevice *mouse = usb_mouse_init();
    // plug() is not used because it would enable the port. The reset message is sent directly, so
    // the disabled port is the one thing that keeps the device from answering.
    usb_attach(&s->ports[0].port, mouse);
    usb_send_msg(mouse, USB_MSG_RESET);  // ready, but its port is not enabled
    memcpy(ram->at(buf_at(0)), hex("80 06 00 01 00 00 12 00").data(), 8);
    td(0, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_SETUP, 8));
    qh(0, 1, td_at(0));
    every_frame(QH | 2);
    start(0x0001);
    // One entry per frame: the counter goes from 3 to 2, then 1, then 0. At 0 the active bit is
    // dropped and the descriptor is given up.
    const uint32_t expected[] = {
        TD_CTRL_ACTIVE | TD_CTRL_TIMEOUT | 2u << TD_CTRL_ERROR_SHIFT,
        TD_CTRL_ACTIVE | TD_CTRL_TIMEOUT | 1u << TD_CTRL_ERROR_SHIFT,
        TD_CTRL_TIMEOUT,
    };
    for (uint32_t e : expected) {
        EXPECT_EQ(td_ctrl(0), e);
        // start() has already walked the first frame, so the loop checks before it advances. The
        // error cause must stay clear while tries remain; it is raised in the frame after the
        // counter reaches 0, which is the loop's last step.
        if (e & TD_CTRL_ACTIVE) {
            EXPECT_EQ(inw(0x02) & UHCI_STS_USBERR, 0u);
        }
        frames();
    }
    EXPECT_EQ(inw(0x02) & UHCI_STS_USBERR, UHCI_STS_USBERR);
    EXPECT_EQ(irq_level(), 1);
    EXPECT_EQ(td_ctrl(0), TD_CTRL_TIMEOUT) << "stays as the guest will read it";
}

TEST_F(Uhci, LoopingScheduleEndsWithinTheFrameBudget)
{
    plug(0, &scripted.dev);
    td(0, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8, 0, 1));
    qh(0, QH | 2, td_at(0));  // links to itself
    every_frame(QH | 2);
    start();
    int first = scripted.offers;
    EXPECT_GT(first, 0);
    // The bound is on links and descriptors together, so the number of packets offered cannot
    // exceed it.
    EXPECT_LE(first, UHCI_FRAME_BUDGET);
    uint16_t frnum = s->frnum;
    frames();
    EXPECT_EQ(s->frnum, (frnum + 1) & 0x7FF);
    // An equal count in the second frame shows that the budget starts afresh each frame and that
    // nothing is carried over from the cut-off walk.
    EXPECT_EQ(scripted.offers, 2 * first) << "the next frame walks again, as far";
    // Queue heads linked in a ring through their elements likewise.
    qh(0, 1, QH | 16 | 2);
    // The two heads now point at each other through their elements and no descriptor is reachable.
    // No packet may be offered, and the frame number still moving on shows that the walk ended.
    qh(1, 1, QH | 2);
    scripted.offers = 0;
    frames();
    EXPECT_EQ(scripted.offers, 0);
    EXPECT_EQ(s->frnum, (frnum + 2) & 0x7FF);
}

TEST_F(Uhci, PendingTransferCompletesLaterAndIsCancelledWhenUnscheduled)
{
    plug(0, &scripted.dev);
    scripted.answer = USB_RET_ASYNC;
    td(0, 1, TD_CTRL_ACTIVE | TD_CTRL_IOC | ERR3, token(USB_TOKEN_IN, 8, 0, 1));
    td(1, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8, 0, 1));
    // The first queue head links to the second, whose descriptor is also active, so a second offer
    // would show up in the count.
    qh(0, QH | 16 | 2, td_at(0));
    qh(1, 1, td_at(1));
    every_frame(QH | 2);
    start();
    ASSERT_NE(scripted.pending, nullptr);
    EXPECT_EQ(scripted.offers, 1) << "no other transfer starts while one is pending";
    frames(3);
    EXPECT_EQ(scripted.offers, 1);
    EXPECT_EQ(td_ctrl(0) & TD_CTRL_ACTIVE, TD_CTRL_ACTIVE);

    // Stopped, the controller still takes the completion; the guest hears of
    // it when frames run again.
    outw(0x00, 0);
    frames();
    // Drops the interrupt levels recorded so far, so that irq_level() below reflects what happens
    // after the completion.
    harness::clear_core();
    USBPacket *p = scripted.pending;
    memcpy(p->data, hex("AA BB CC").data(), 3);
    p->len = 3;
    p->complete_cb(p, p->complete_opaque);
    EXPECT_EQ(td_ctrl(0) & (TD_CTRL_ACTIVE | 0x7FF), 2u);
    EXPECT_EQ(bytes(ram->at(buf_at(0)), ram->at(buf_at(0)) + 3), hex("AA BB CC"));
    // The completion advances the queue head itself, without a frame being walked.
    EXPECT_EQ(qh_element(0), 1u);
    frames(2);
    EXPECT_EQ(irq_level(), 0);
    outw(0x00, UHCI_CMD_RS);
    // This first frame after the restart does two things: it raises the cause held since the
    // completion, and it offers the second queue's packet, which goes pending in its turn. That is
    // the packet the rest of the test abandons.
    harness::advance_vm_time(0);
    EXPECT_EQ(irq_level(), 1);
    EXPECT_EQ(scripted.offers, 2) << "the second queue runs now";

    // The guest unlinks the pending queue head: its packet is abandoned.
    every_frame(1);
    scripted.cancels = 0;
    // Makes sure a packet is still pending, since otherwise the cancellation below would have
    // nothing to act on.
    ASSERT_NE(s->async_qh, 0u);
    frames();
    EXPECT_EQ(scripted.cancels, 1);
    EXPECT_EQ(s->async_qh, 0u);
}

// Mass storage's data goes from the target's chunk into the descriptors'
// buffers, the first packet waiting until the target has read it.
TEST_F(Uhci, MassStorageReadLandsInTheDescriptorsBuffers)
{
    bdrv_init();
    char path[] = "/tmp/uhci-msd-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    bytes image(4096);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(rand());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), long(image.size()));
    USBDevice *disk = usb_msd_init(path, &bdrv_raw);
    ASSERT_NE(disk, nullptr);
    plug(0, disk);
    // READ(10) of block 3, 512 bytes in.
    memcpy(ram->at(buf_at(0)),
           hex("55 53 42 43 07 00 00 00 00 02 00 00 80 00 0a 28 00 00 00 00 03 00 00 01 00").data(),
           25);
    // The command wrapper is 31 bytes long: 15 of header and a 16-byte command field, of which
    // READ(10) uses 10. The last 6 are zeroed.
    memset(ram->at(buf_at(0)) + 25, 0, 6);
    // The wrapper goes out on endpoint 2, then eight 64-byte packets bring in the 512 bytes of the
    // block on endpoint 1, and descriptor 9 takes the 13-byte status.
    td(0, td_at(1) | 4, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_OUT, 31, 0, 2));
    for (int n = 1; n <= 8; n++)
        td(n, td_at(n + 1) | 4, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 64, 0, 1));
    td(9, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 13, 0, 1));
    qh(0, 1, td_at(0));
    every_frame(QH | 2);
    start();
    // The disk read finishes outside the frame timer, so each round waits for the host I/O, runs
    // the bottom halves that deliver it and then walks a frame. The limit of 1000 rounds lets a
    // transfer that makes no progress end in failed checks below.
    for (int i = 0; i < 1000 && (td_ctrl(9) & TD_CTRL_ACTIVE); i++) {
        raw_aio_wait_any();
        gorf_bh_poll();
        frames();
    }
    for (int n = 1; n <= 8; n++)
        EXPECT_EQ(td_ctrl(n) & (TD_CTRL_ACTIVE | TD_CTRL_STATUS_MASK | 0x7FF), 63u) << n;
    // Buffers lie 64 bytes apart and each packet fills its own, so buffers 1 to 8 form one run of
    // 512 bytes.
    EXPECT_EQ(bytes(ram->at(buf_at(1)), ram->at(buf_at(1)) + 512),
              bytes(image.begin() + 3 * 512, image.begin() + 4 * 512));
    // The status carries its signature, the command's tag 7, a residue of 0 and status 0 for
    // success.
    EXPECT_EQ(bytes(ram->at(buf_at(9)), ram->at(buf_at(9)) + 13),
              hex("55 53 42 53 07 00 00 00 00 00 00 00 00"));
    usb_attach(&s->ports[0].port, nullptr);
    disk->handle_destroy(disk);
    unlink(path);
}

TEST_F(Uhci, PendingTransferOfADeviceThatWentAwayEndsAsATimeout)
{
    plug(0, &scripted.dev);
    scripted.answer = USB_RET_ASYNC;
    td(0, 1, TD_CTRL_ACTIVE | ERR3, token(USB_TOKEN_IN, 8, 0, 1));
    qh(0, 1, td_at(0));
    every_frame(QH | 2);
    start();
    ASSERT_NE(scripted.pending, nullptr);
    // What a device being destroyed does with the packet it holds.
    USBPacket *p = scripted.pending;
    // With the callback cleared, the controller has no way left to call back into the device for
    // this packet.
    p->cancel_cb = nullptr;
    p->len = USB_RET_NODEV;
    p->complete_cb(p, p->complete_opaque);
    // The loss costs one of the three tries and leaves the descriptor active, so the next frame
    // offers it again.
    EXPECT_EQ(td_ctrl(0), TD_CTRL_ACTIVE | TD_CTRL_TIMEOUT | 2u << TD_CTRL_ERROR_SHIFT);
    EXPECT_EQ(s->async_qh, 0u);
    scripted.answer = 4;
    scripted.reply = hex("01 02 03 04");
    frames();
    EXPECT_EQ(scripted.offers, 2) << "the queue runs again";
    EXPECT_EQ(td_ctrl(0) & (TD_CTRL_ACTIVE | 0x7FF), 3u);
}

TEST_F(Uhci, SchedulesPointingAnywhereAreBounded)
{
    plug(0, &scripted.dev);
    scripted.answer = 8;
    scripted.reply = bytes(8, 0x77);
    // An expect_len of -1 means that the device was never offered a packet. Otherwise it is the
    // length the packet was offered with, which comes from the descriptor and not from the 8-byte
    // answer.
    struct bad_case {
        const char *what;
        uint32_t frame_link;
        uint32_t td0_ctrl, td0_token, td0_link;
        uint32_t expect_ctrl;
        int expect_offers;
        int expect_len;
        uint16_t expect_status;
    };
    const uint32_t active = TD_CTRL_ACTIVE | ERR3;
    const bad_case cases[] = {
        {"frame list entry points past RAM", 0xFFFFFFF0u, active, token(USB_TOKEN_IN, 8), 1, active, 0, -1, 0},
        {"queue head past RAM", 0x7FFFFFF2u, active, token(USB_TOKEN_IN, 8), 1, active, 0, -1, 0},
        {"descriptor past RAM", QH | 2, active, token(USB_TOKEN_IN, 8), 1, active, 0, -1, 0},
        {"babble: more than the descriptor holds", QH | 2, active, token(USB_TOKEN_IN, 4),
         td_at(1) | 4, ERR3 | TD_CTRL_BABBLE | TD_CTRL_STALL, 1, 4, 0},
        {"maximum length 0x7FF is a zero-length packet", QH | 2, active,
         0xFFE00000u | USB_TOKEN_IN, 1, ERR3 | TD_CTRL_BABBLE | TD_CTRL_STALL, 1, 0, 0},
        {"unknown PID", QH | 2, active, token(0x42, 8), 1, active, 0, -1, UHCI_STS_HCPERR},
    };
    for (const bad_case &c : cases) {
        scripted.offers = 0;
        scripted.last_len = -1;
        // Writing ones to all six status bits clears them, so that an error seen below belongs to
        // this case.
        outw(0x02, 0x3F);
        every_frame(c.frame_link);
        // The label itself selects this case, so changing its text in the table also means
        // changing it here.
        qh(0, 1, strcmp(c.what, "descriptor past RAM") ? td_at(0) : 0x7FFFFF00u);
        td(0, c.td0_link, c.td0_ctrl, c.td0_token);
        // Stays active as bait: after babble in descriptor 0, whose link leads here depth first, a
        // continued walk would raise the offers to 2.
        td(1, 1, active, token(USB_TOKEN_IN, 8));
        if (&c == cases)
            start();
        else
            frames();
        EXPECT_EQ(td_ctrl(0), c.expect_ctrl) << c.what;
        EXPECT_EQ(scripted.offers, c.expect_offers) << c.what << ": the frame ends at babble";
        EXPECT_EQ(scripted.last_len, c.expect_len) << c.what;
        EXPECT_EQ(inw(0x02) & UHCI_STS_HCPERR, c.expect_status) << c.what;
    }
}

TEST_F(Uhci, SavedStateRoundTripsAndRefusesNewerVersions)
{
    harness::out(IO + 0x08, FL, 4);
    outw(0x04, 0x0005);
    outw(0x00, 0);  // frnum is written while halted
    outw(0x06, 0x0123);
    bytes saved;
    // The three registers hold different values, so fields restored in the wrong order would show.
    ASSERT_EQ(harness::save_and_load("UHCI usb controller", 0, &saved), 0);
    EXPECT_EQ(s->fl_base_addr, FL);
    EXPECT_EQ(s->intr, 0x0005);
    EXPECT_EQ(s->frnum, 0x0123);
    // The same bytes presented as version 2 must be refused; -22 is -EINVAL.
    EXPECT_EQ(harness::load_section("UHCI usb controller", 0, 2, saved), -22);
}

}  // namespace
