// The keyboard controller and the PS/2 devices behind it, played through
// ports 0x60 and 0x64 and the front ends' input sinks.
#include "dm/cpu_record.h"
#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/pckbd.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/input.h"
#include "dm/run_state.h"

#include <vector>

namespace {

using harness::io;
using bytes = std::vector<uint32_t>;

class Kbd : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        if (!first_cpu)
            cpu_x86_init();
        // The gate starts closed, which matches the 0x01 A20GateAndResetLine reads first: bit 1 of
        // the output port is still clear.
        cpu_x86_set_a20(first_cpu, 0);
        gorf_irq *isa = i8259_init(nullptr);
        i8042_init(isa[1], isa[12], 0x60);
        // The result is dropped on purpose: the call consumes a request left by an earlier test,
        // so that a later 0 or 1 belongs to this test.
        gorf_reset_requested();
        harness::clear_core();
    }
    // Everything the controller has to give, as the guest reads it.
    bytes drain()
    {
        bytes out;
        // Status bit 0 must be checked before each read, because an empty queue repeats its last
        // byte instead of failing. The limit of 300 is above the 256-byte ring and ends the loop
        // if the bit never clears.
        for (int i = 0; i < 300 && (harness::in(0x64) & 1); ++i)
            out.push_back(harness::in(0x60));
        return out;
    }
    void command(uint32_t cmd) { harness::out(0x64, cmd); }
    void command(uint32_t cmd, uint32_t data)
    {
        harness::out(0x64, cmd);
        harness::out(0x60, data);
    }
    void to_mouse(std::initializer_list<uint32_t> data)
    {
        // 0xD4 redirects just the one data byte after it, so the prefix is repeated for each byte.
        for (uint32_t b : data)
            command(0xD4, b);
    }
    void to_keyboard(std::initializer_list<uint32_t> data)
    {
        for (uint32_t b : data)
            harness::out(0x60, b);
    }
};

// The self-test adds bits 0 and 2 to the status, 0x18 to 0x1D. Reading the 0x55 answer clears bit
// 0 alone, which leaves 0x1C.
TEST_F(Kbd, SelfTestAndStatus)
{
    EXPECT_EQ(harness::play({
                  {io::in, 0x64, 1, 0, 0x18},
                  {io::out, 0x64, 1, 0xAA, 0},
                  {io::in, 0x64, 1, 0, 0x1D},
                  {io::in, 0x60, 1, 0, 0x55},
                  {io::in, 0x64, 1, 0, 0x1C},
                  {io::out, 0x64, 1, 0xAB, 0},  // interface tests answer 0
                  {io::in, 0x60, 1, 0, 0x00},
                  {io::out, 0x64, 1, 0xC0, 0},
                  {io::in, 0x60, 1, 0, 0x00},
              }),
              "");
}

TEST_F(Kbd, CommandByteIsReadThroughTheMouseQueue)
{
    command(0x20);
    EXPECT_EQ(harness::in(0x64), 0x39u);  // output full, mouse data
    EXPECT_EQ(harness::isa_line(12), 1);
    EXPECT_EQ(harness::isa_line(1), 0);
    EXPECT_EQ(harness::in(0x60), 0x03u);
    EXPECT_EQ(harness::isa_line(12), 0);
    command(0x60, 0x00);  // no interrupts
    harness::clear_core();
    command(0x20);
    // With the interrupt bits of the command byte clear the line stays low, yet the byte is queued
    // and can be polled.
    EXPECT_EQ(harness::isa_line(12), 0);
    EXPECT_EQ(drain(), bytes{0x00});
}

TEST_F(Kbd, A20GateAndResetLine)
{
    command(0xD0);
    EXPECT_EQ(drain(), bytes{0x01});
    // Bit 1 opens the A20 gate and bit 0 holds the reset line inactive, so 0x03 opens the gate
    // without a reset.
    command(0xD1, 0x03);
    EXPECT_EQ(first_cpu->a20_mask, 0xFFFFFFFFu);
    EXPECT_EQ(gorf_reset_requested(), 0);
    command(0xD0);
    EXPECT_EQ(drain(), bytes{0x03});
    command(0xDD);
    // Only address bit 20 is masked off, so 0x100000 wraps to 0.
    EXPECT_EQ(first_cpu->a20_mask, ~0x100000u);
    command(0xDF);
    EXPECT_EQ(first_cpu->a20_mask, 0xFFFFFFFFu);
    // 0x02 keeps the gate open but clears bit 0, and that requests the reset.
    command(0xD1, 0x02);
    EXPECT_EQ(gorf_reset_requested(), 1);
    command(0xFE);
    EXPECT_EQ(gorf_reset_requested(), 1);
}

TEST_F(Kbd, DisabledKeyboardKeepsBytesButNotItsLine)
{
    command(0xAD);
    harness::clear_core();
    kbd_put_keycode(0x1E);
    EXPECT_EQ(harness::in(0x64) & 1, 1u);
    EXPECT_EQ(harness::isa_line(1), 0);
    command(0xAE);
    EXPECT_EQ(harness::isa_line(1), 1);
    EXPECT_EQ(drain(), bytes{0x1C});
}

TEST_F(Kbd, OutputBufferWritesAndMouseWritesPastTheDisableBit)
{
    command(0xD2, 0x42);
    // 0x19 lacks the mouse bit 0x20 that 0xD3 sets below, so the same kind of write lands in the
    // other queue.
    EXPECT_EQ(harness::in(0x64), 0x19u);
    EXPECT_EQ(drain(), bytes{0x42});
    command(0xD3, 0x43);
    EXPECT_EQ(harness::in(0x64), 0x39u);
    EXPECT_EQ(drain(), bytes{0x43});
    command(0xA7);
    to_mouse({0xF4});
    EXPECT_EQ(drain(), bytes{0xFA});
}

TEST_F(Kbd, UnsupportedCommandsSayWhich)
{
    testing::internal::CaptureStderr();
    command(0xED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gorf: unsupported keyboard cmd=0xed\n");
    testing::internal::CaptureStderr();
    // 0xFF is accepted without a message, unlike 0xED.
    command(0xFF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Kbd, ScanCodesAndTranslation)
{
    // With bit 6 clear, set-1 codes come out as set 2 and a release gets the prefix 0xF0: 0x9E
    // becomes 0xF0, 0x1C. With bit 6 set they pass unchanged, and so do 0xE0 and 0xE1 in either
    // mode.
    struct {
        uint32_t mode;  // command byte; bit 6 translation
        int code;
        bytes queued;
    } cases[] = {
        {0x03, 0x1E, {0x1C}},       {0x03, 0x9E, {0xF0, 0x1C}}, {0x43, 0x1E, {0x1E}},
        {0x43, 0x9E, {0x9E}},       {0x03, 0xE0, {0xE0}},       {0x03, 0xE1, {0xE1}},
        {0x03, 0x01, {0x76}},       {0x03, 0x7F, {0x6E}},
    };
    for (auto &c : cases) {
        command(0x60, c.mode);
        kbd_put_keycode(c.code);
        EXPECT_EQ(drain(), c.queued) << std::hex << c.code << " mode " << c.mode;
    }
}

TEST_F(Kbd, KeyboardCommands)
{
    // The rows share one keyboard, so their order matters. The unknown set 9 reports 0x3F because
    // the row before it chose set 3, and the last row brings set 2 back.
    struct {
        uint32_t mode;
        std::vector<uint32_t> sent;
        bytes answer;
    } cases[] = {
        {0x03, {0xF2}, {0xFA, 0xAB, 0x83}},
        {0x43, {0xF2}, {0xFA, 0xAB, 0x41}},
        {0x03, {0xEE}, {0xEE}},
        {0x03, {0x05}, {0xFE}},
        {0x03, {0x00}, {0xFA}},
        {0x03, {0xED, 0x07}, {0xFA, 0xFA}},
        {0x03, {0xF3, 0x20}, {0xFA, 0xFA}},
        {0x03, {0xFF}, {0xFA, 0xAA}},
        {0x43, {0xF0, 0x00}, {0xFA, 0x41}},        // set 2 reported, translated off
        {0x03, {0xF0, 0x00}, {0xFA, 0x02}},        // ... or converted like a key
        {0x43, {0xF0, 0x03, 0xF0, 0x00}, {0xFA, 0xFA, 0xFA, 0x3F}},
        {0x43, {0xF0, 0x09, 0xF0, 0x00}, {0xFA, 0xFA, 0xFA, 0x3F}},  // unknown set: kept
        {0x43, {0xF6, 0xF0, 0x00}, {0xFA, 0xFA, 0x41}},              // reset: set 2 again
    };
    for (auto &c : cases) {
        command(0x60, c.mode);
        for (uint32_t b : c.sent)
            harness::out(0x60, b);
        EXPECT_EQ(drain(), c.answer) << std::hex << c.sent[0];
    }
}

TEST_F(Kbd, FullQueueDropsAndEmptyQueueRepeats)
{
    // The last write has the low byte 0x00 and finds 256 bytes queued, so it is dropped and the
    // final byte read is 0xFF.
    for (int i = 0; i < 257; ++i)
        command(0xD2, uint32_t(i));
    bytes got;
    for (int i = 0; i < 256; ++i)
        got.push_back(harness::in(0x60));
    EXPECT_EQ(got.front(), 0u);
    EXPECT_EQ(got.back(), 0xFFu);
    EXPECT_EQ(harness::in(0x64) & 1, 0u);
    EXPECT_EQ(harness::in(0x60), 0xFFu);  // the last byte again
}

TEST_F(Kbd, WheelDetection)
{
    struct {
        std::vector<uint32_t> rates;
        uint32_t type;
    } cases[] = {{{200, 100, 80}, 3}, {{200, 200, 80}, 4}, {{200, 100, 60}, 0},
                 {{100, 200, 80}, 0}};
    for (auto &c : cases) {
        // The reset puts the type back to 0, so a type found by one row cannot leak into the next.
        to_mouse({0xFF});
        drain();
        for (uint32_t r : c.rates)
            to_mouse({0xF3, r});
        // Three rates of two bytes each give six acknowledgements.
        EXPECT_EQ(drain(), bytes(6, 0xFA));
        to_mouse({0xF2});
        EXPECT_EQ(drain(), (bytes{0xFA, c.type}));
    }
}

TEST_F(Kbd, MousePackets)
{
    to_mouse({0xFF, 0xF4});
    EXPECT_EQ(drain(), (bytes{0xFA, 0xAA, 0x00, 0xFA}));
    kbd_mouse_event(300, 0, 0, 0);
    // 300 is split as 127 + 127 + 46, since one packet carries at most 127 per axis.
    EXPECT_EQ(drain(), (bytes{0x08, 127, 0, 0x08, 127, 0, 0x08, 46, 0}));
    kbd_mouse_event(0, 0, 0, 0);
    EXPECT_EQ(drain(), bytes{});
    kbd_mouse_event(0, 0, 0, MOUSE_EVENT_LBUTTON);
    EXPECT_EQ(drain(), (bytes{0x09, 0, 0}));
    kbd_mouse_event(-3, 5, 0, MOUSE_EVENT_LBUTTON);  // screen down is negative y
    // 0x39 is 0x08 plus the two sign bits 0x10 and 0x20 and the left button 0x01. The movement
    // follows as -3 and -5 in two's complement.
    EXPECT_EQ(drain(), (bytes{0x39, 0xFD, 0xFB}));
    // IntelliMouse Explorer: wheel and buttons 4 and 5 in byte 3.
    to_mouse({0xF3, 200, 0xF3, 200, 0xF3, 80});
    drain();
    kbd_mouse_event(0, 0, -9, 0x18);
    // The wheel moves 7 per packet, so -9 is sent as -7 (0x9) and -2 (0xE). Buttons 0x18 add 0x30
    // to both bytes.
    EXPECT_EQ(drain(), (bytes{0x08, 0, 0, 0x39, 0x08, 0, 0, 0x3E}));
}

TEST_F(Kbd, MouseModes)
{
    // Wrap mode echoes; a reset inside it answers but stays in wrap mode.
    to_mouse({0xFF, 0xEE, 0x12, 0xEC, 0xEE, 0xFF, 0x34, 0xEC});
    EXPECT_EQ(drain(),
              (bytes{0xFA, 0xAA, 0x00, 0xFA, 0x12, 0xFA, 0xFA, 0xFA, 0xAA, 0x00, 0x34, 0xFA}));
    // Disabled: movement is not kept.
    kbd_mouse_event(5, 0, 0, 0);
    to_mouse({0xF4});
    drain();
    kbd_mouse_event(0, 0, 0, MOUSE_EVENT_RBUTTON);
    EXPECT_EQ(drain(), (bytes{0x0A, 0, 0}));
    // Remote mode keeps movement until polled.
    to_mouse({0xF0});
    drain();
    kbd_mouse_event(7, 0, 0, 0);
    EXPECT_EQ(drain(), bytes{});
    to_mouse({0xEB});
    EXPECT_EQ(drain(), (bytes{0xFA, 0x08, 7, 0}));
    to_mouse({0xE8, 3, 0xF3, 40, 0xE7, 0xE9});
    // 0x70 is remote 0x40, enabled 0x20 and 2:1 scaling 0x10, followed by the resolution and the
    // rate.
    EXPECT_EQ(drain(), (bytes{0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0x70, 3, 40}));
    to_mouse({0xF6, 0xE9, 0x99});
    // 0xF6 clears the status and restores 2 and 100. The unknown 0x99 gets no answer at all.
    EXPECT_EQ(drain(), (bytes{0xFA, 0xFA, 0x00, 2, 100}));
}

TEST_F(Kbd, FloodOfMovementStaysWithinTheQueue)
{
    to_mouse({0xF4});
    drain();
    kbd_mouse_event(1000000, 0, 0, 0);
    bytes got = drain();
    EXPECT_LE(got.size(), 256u);
    // Sending stops once 240 bytes are queued, which is 80 packets of three bytes.
    EXPECT_GT(got.size(), 200u);
}

TEST_F(Kbd, SavedStateOfControllerAndDevices)
{
    command(0xD2, 0x42);
    std::vector<uint8_t> saved;
    EXPECT_EQ(harness::save_and_load("pckbd", 0, &saved), 0);
    EXPECT_EQ(saved, (std::vector<uint8_t>{0x00, 0x19, 0x03, 0x01}));
    EXPECT_EQ(harness::load_section("pckbd", 0, 2, saved), -22);
    EXPECT_EQ(harness::save_and_load("ps2kbd", 0, &saved), 0);
    // Four 32-bit queue fields, the ring, then three 32-bit keyboard fields.
    EXPECT_EQ(saved.size(), 16u + 256 + 12);
    EXPECT_EQ(drain(), bytes{0x42});
    EXPECT_EQ(harness::save_and_load("ps2mouse", 0, &saved), 0);
    // After the queue come six single state bytes, three 32-bit movement sums and the button byte.
    EXPECT_EQ(saved.size(), 16u + 256 + 6 + 12 + 1);
    EXPECT_EQ(harness::load_section("ps2mouse", 0, 3, saved), -22);
    // Ring positions from a file stay inside the ring.
    std::vector<uint8_t> bad(16 + 256 + 12, 0);
    // The fields are big-endian, so these are the top bytes of both ring positions: 0x7F000000
    // modulo 256 is 0. Byte 15 makes the count 1, and the 0x55 below makes it 2.
    bad[4] = bad[8] = 0x7F;
    bad[15] = 1;
    EXPECT_EQ(harness::load_section("ps2kbd", 0, 3, bad), 0);
    command(0xD2, 0x55);
    EXPECT_EQ(drain().size(), 2u);
}

}  // namespace
