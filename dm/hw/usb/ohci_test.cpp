// The OHCI controller, PCI variant, driven over its registers with
// endpoint and transfer descriptors built in guest RAM; and the host
// pass-through stub.
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/hw/usb/ohci.h"
#include "dm/hw/usb/usb_fixture.h"
#include "dm/monitor/monitor.h"
#include "dm/usb_ports.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>

namespace {

using harness::io;
using usb_test::bytes;
using usb_test::hex;
using usb_test::scripted_device;

constexpr uint64_t MMIO = 0xF0000000;
constexpr uint32_t HCCA = 0x10000;
constexpr uint32_t ED = 0x11000;
constexpr uint32_t TD = 0x11100;  // 16 bytes apart
// This is 0x80 bytes before the page end at 0x14000, so a 64-byte buffer at BUF + 0x40 ends on the
// page's last byte, 0x13FFF.
constexpr uint32_t BUF = 0x13F80;  // near a page end
constexpr int64_t FRAME_NS = 1000000;

// Fixture that puts a three-port controller on a PCI bus and plays the guest's driver. A test
// builds descriptors in RAM with td() and control_ed(), attaches a device with plug(), starts the
// controller with run() and steps virtual time with frames(). The lists must be in RAM before the
// frame that is to serve them.
class Ohci : public usb_test::controller_test {
protected:
    void SetUp() override
    {
        controller_test::SetUp();
        PCIDevice *host = nullptr;
        PCIBus *bus = i440fx_init(&host);
        usb_ohci_init_pci(bus, 3, -1);
        // The init call returns no handle, so the function is looked up by name; the search stops
        // at the first match, once s is set.
        for (int devfn = 0; devfn < 256 && !s; devfn++)
            if (bus->devices[devfn] && !strcmp(bus->devices[devfn]->name, "OHCI USB")) {
                // pci_dev is the first member of OHCIPCIState, so the bus's pointer is also the
                // address of the whole record.
                s = &reinterpret_cast<OHCIPCIState *>(bus->devices[devfn])->state;
                this->devfn = devfn;
            }
        ASSERT_NE(s, nullptr);
        // Place the register window (BAR 0) at MMIO, then turn on memory decoding and bus
        // mastering in the command register; reg() and set() reach the controller only after both.
        config(0x10, uint32_t(MMIO));
        config(0x04, 0x06);
    }
    uint32_t reg(uint32_t offset) { return harness::mmio_read(MMIO + offset, 4); }
    void set(uint32_t offset, uint32_t value) { harness::mmio_write(MMIO + offset, value, 4); }
    static uint32_t td_at(int n) { return TD + 16 * uint32_t(n); }
    void td(int n, uint32_t flags, uint32_t cbp, uint32_t be)
    {
        put32(td_at(n), flags);
        put32(td_at(n) + 4, cbp);
        // Link to the next slot in the array, so consecutive TDs form a chain without further
        // setup.
        put32(td_at(n) + 8, td_at(n + 1));
        put32(td_at(n) + 12, be);
    }
    // One ED on the control list for address 0 endpoint `ep` holding TDs
    // 0 .. count - 1 (TD `count` is the empty tail).
    void control_ed(int count, uint32_t flags = 0, uint32_t next = 0)
    {
        // Bits 16 and up hold the maximum packet size, here 8. With count 2 the head is 0x11100
        // and the tail 0x11120; the list is empty once the head reaches the tail.
        put32(ED, flags | 8 << 16);
        put32(ED + 4, td_at(count));
        put32(ED + 8, td_at(0));
        put32(ED + 12, next);
        set(0x20, ED);
        set(0x08, 2);  // control list filled
    }
    void plug(int port, USBDevice *dev)
    {
        // Attach before the reset: a port without a device has nothing to enable.
        usb_attach(&s->rhport[port].port, dev);
        set(0x54 + 4 * uint32_t(port), 0x10);  // reset: enabled after it
    }
    void run(uint32_t ctl = 0x80 | 0x10)
    {
        set(0x18, HCCA);
        set(0x04, ctl);
    }
    void frames(int n = 1)
    {
        for (int i = 0; i < n; i++)
            harness::advance_vm_time(FRAME_NS);
    }
    // The condition code is the top four bits of a TD's first word. Tests preset it to 0xE or 0xF,
    // so a changed value shows that the controller retired the TD.
    uint32_t cc(int n) { return get32(td_at(n)) >> 28; }

    OHCIState *s = nullptr;
    scripted_device scripted;
};

TEST_F(Ohci, RegistersAfterReset)
{
    // Capture has to start before the accesses, because the misaligned read at 0x01 and the read
    // at 0x70 are what write the two messages checked below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(harness::play({
                  {io::mmio_read, MMIO + 0x00, 4, 0, 0x10},
                  {io::mmio_read, MMIO + 0x34, 4, 0, 0x27782EDF},
                  {io::mmio_read, MMIO + 0x44, 4, 0, 0x628},
                  {io::mmio_read, MMIO + 0x48, 4, 0, 0x203},
                  {io::mmio_read, MMIO + 0x10, 4, 0, 0x80000000},
                  {io::mmio_read, MMIO + 0x54, 4, 0, 0x100},
                  {io::mmio_read, MMIO + 0x60, 4, 0, 0},  // past the 3 ports: host status
                  {io::mmio_read, MMIO + 0x01, 1, 0, 0xFF},
                  {io::mmio_read, MMIO + 0x70, 4, 0, 0xFFFFFFFF},
                  {io::mmio_write, MMIO + 0x18, 4, 0x123456FF, 0},
                  {io::mmio_read, MMIO + 0x18, 4, 0, 0x12345600},
                  {io::mmio_write, MMIO + 0x40, 4, 0x12345678, 0},
                  {io::mmio_read, MMIO + 0x40, 4, 0, 0x5678},
              }),
              "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("usb-ohci: Mis-aligned read\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ohci_read: Bad offset 70\n"), std::string::npos) << log;
}

TEST_F(Ohci, FramesRunWhileOperational)
{
    // Operational state with no list enabled: only the frame counter runs. The start-of-frame bit
    // is then cleared by writing 1 to it, so seeing it again proves a new frame set it.
    run(0x80);
    EXPECT_EQ(reg(0x0C) & 4, 4u) << "start of frame";
    set(0x0C, 4);
    frames(3);
    EXPECT_EQ(get32(HCCA + 128) & 0xFFFF, 3u);
    EXPECT_EQ(reg(0x3C), 3u);
    EXPECT_EQ(reg(0x0C) & 4, 4u);
    EXPECT_EQ(reg(0x38) >> 31, 0u);
    set(0x04, 0xC0);  // suspend: the bus stops
    frames(2);
    EXPECT_EQ(reg(0x3C), 3u);
}

TEST_F(Ohci, SetupDescriptorIsRetiredToTheDoneQueue)
{
    USBDevice *mouse = usb_mouse_init();
    plug(0, mouse);
    EXPECT_EQ(reg(0x54) & (1 << 1 | 1 << 20), uint32_t(1 << 1 | 1 << 20)) << "reset: enabled";
    EXPECT_EQ(mouse->state, USB_STATE_DEFAULT);
    // A standard request for the 18-byte device descriptor (length field 12 00).
    memcpy(ram->at(BUF), hex("80 06 00 01 00 00 12 00").data(), 8);
    td(0, 0xE0000000u | 0 << 19 | 0 << 21, BUF, BUF + 7);  // setup, delay interrupt 0
    // Direction 2 is IN, delay 7 asks for no interrupt of its own, and bit 18 allows a short
    // buffer, so 18 of 64 bytes is not an error.
    td(1, 0xE0000000u | 2u << 19 | 7u << 21 | (1u << 18), BUF + 0x40, BUF + 0x40 + 63);
    control_ed(2);
    run();
    frames();
    EXPECT_EQ(cc(0), 0u);
    EXPECT_EQ(get32(td_at(0) + 4), 0u) << "cbp 0: all moved";
    EXPECT_EQ(cc(1), 0u) << "18 of 64 bytes, rounding allowed";
    uint32_t cbp = get32(td_at(1) + 4);
    // 0x13FC0 + 18 is 0x13FD2: offset 0xFD2 plus the page of the last byte, 0x13000.
    EXPECT_EQ(cbp, ((BUF + 0x40 + 18) & 0xFFF) + ((BUF + 0x40 + 63) & ~0xFFFu))
        << "advanced across the page into be's page";
    EXPECT_EQ(get32(ED + 8) & ~0xFu, td_at(2));
    // The done queue is last in, first out, so TD 1 is the head and points to TD 0. Bit 0 of the
    // written head is a flag, not address, and is masked off.
    EXPECT_EQ(get32(HCCA + 132) & ~1u, td_at(1)) << "done head";
    EXPECT_EQ(get32(td_at(1) + 8), td_at(0)) << "the queue links back";
    EXPECT_EQ(reg(0x0C) & 2, 2u);
    mouse->handle_destroy(mouse);
}

TEST_F(Ohci, ShortInWithoutRoundingHaltsAndNakIsRetried)
{
    plug(1, &scripted.dev);
    scripted.answer = USB_RET_NAK;
    // Bit 18 is clear here, so a short answer counts as an error.
    td(0, 0xF0000000u | 2u << 19, BUF, BUF + 63);
    control_ed(1, 1 << 7);  // endpoint 1
    run();
    frames(2);
    EXPECT_EQ(scripted.offers, 2) << "offered again each frame";
    EXPECT_EQ(cc(0), 0xFu) << "untouched";
    scripted.answer = 13;
    scripted.reply = bytes(13, 0x5A);
    frames();
    // 13 bytes for a 64-byte buffer without rounding gives code 9, data underrun.
    EXPECT_EQ(cc(0), 9u);
    EXPECT_EQ(get32(ED + 8) & 1, 1u) << "the ED halts";
    EXPECT_EQ(bytes(ram->at(BUF), ram->at(BUF) + 13), bytes(13, 0x5A));
    frames();
    EXPECT_EQ(scripted.offers, 3) << "a halted ED is not serviced";
}

TEST_F(Ohci, MalformedListsAreBounded)
{
    plug(0, &scripted.dev);
    scripted.answer = 0;
    // An end before the start within one page.
    td(0, 0xF0000000u | 2u << 19, BUF + 32, BUF + 8);
    control_ed(1);
    run();
    frames();
    // The buffer would run from 0x13FA0 to 0x13F88, so the TD is retired with code 8 and the
    // device is never asked.
    EXPECT_EQ(cc(0), 8u);
    EXPECT_EQ(scripted.offers, 0);
    // An ED list that loops, and a descriptor chain that never reaches the tail.
    put32(ED, 8 << 16);
    put32(ED + 4, 0x7FF0);  // a tail nothing links to
    // Rewriting the head also drops a halt bit left by the first part, which would keep the ED
    // from being served.
    put32(ED + 8, td_at(0));
    put32(ED + 12, ED);
    td(0, 0xF0000000u | 1u << 19, BUF, BUF);
    put32(td_at(0) + 8, td_at(0));
    set(0x08, 2);
    scripted.answer = USB_RET_STALL;
    frames();
    // An upper bound, not an exact count: the test asks only that a looping list cannot hold the
    // frame for ever.
    EXPECT_LE(scripted.offers, 256);
    frames();
    // One frame from the first part and two from this one.
    EXPECT_EQ(reg(0x3C), 3u) << "frames go on";
}

TEST_F(Ohci, PortsAndRootHub)
{
    USBDevice *mouse = usb_mouse_init();
    usb_attach(&s->rhport[2].port, mouse);
    // Port 2 is at 0x54 + 4 * 2 = 0x5C. Without plug() there is no reset, so the enable bit stays
    // clear.
    EXPECT_EQ(reg(0x5C), 0x00010101u) << "connected, connect change, power shown";
    EXPECT_EQ(reg(0x0C) & 0x40, 0x40u);
    set(0x54, 0x02);
    EXPECT_EQ(reg(0x54), 0x00010100u) << "enabling an empty port: connect change instead";
    set(0x5C, 0x00010000);
    // Writing 1 to bit 16 clears the connect change and leaves connection and power alone.
    EXPECT_EQ(reg(0x5C), 0x101u);
    set(0x50, 1 << 15);
    EXPECT_EQ(reg(0x50), uint32_t(1 << 15));
    set(0x50, 1u << 31);
    EXPECT_EQ(reg(0x50), 0u);
    usb_attach(&s->rhport[2].port, nullptr);
    EXPECT_EQ(reg(0x5C), 0x00010100u);
    mouse->handle_destroy(mouse);
}

TEST(UsbHost, PassThroughIsNotSupported)
{
    harness::test_channel chan;
    monitor_init(&chan.chr, 0);
    // Drop what monitor_init printed, so the search sees the command's output alone.
    chan.written.clear();
    monitor_handle_command("info usbhost");
    std::string out(chan.written.begin(), chan.written.end());
    EXPECT_NE(out.find("USB host devices not supported"), std::string::npos) << out;
    EXPECT_EQ(usb_host_device_open("1.2"), nullptr);
    // The port lists are globals; emptying them makes the local port the single candidate.
    free_usb_ports = used_usb_ports = nullptr;
    USBPort port{};
    gorf_register_usb_port(&port, nullptr, 0, [](USBPort *, USBDevice *) {});
    EXPECT_EQ(usb_device_add("host:1.2"), -1);
    EXPECT_EQ(free_usb_ports, &port);
    // The port is on this stack frame, so the global list must not keep its address.
    free_usb_ports = nullptr;
}

}  // namespace
