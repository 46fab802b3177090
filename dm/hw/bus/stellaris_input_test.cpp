// The board buttons on the keyboard sink: plain and extended keys, releases
// and repeats.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/stellaris_input.h"
#include "dm/input.h"

#include <gtest/gtest.h>

namespace {

// Three buttons on the keyboard sink, fed with raw scancode bytes. Buttons 0 and 1 differ just by
// the prefix, so a lost or left-over prefix shows up as the wrong line moving.
class StellarisInput : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        const int keys[3] = {0xC8, 0x48, 0x1C};  // extended Up, keypad 8, Enter
        stellaris_gamepad_init(3, buttons.irqs, keys);
    }
    void keys(const std::vector<int> &codes)
    {
        for (int c : codes)
            kbd_put_keycode(c);
    }
    bus_test::lines buttons{3};
};

TEST_F(StellarisInput, ExtendedAndPlainKeysPressTheirButtons)
{
    keys({0xE0, 0x48});
    EXPECT_EQ(buttons.level(0), 1);
    EXPECT_EQ(buttons.changes(1), 0) << "keypad 8 shares the code without the prefix";
    keys({0x48});
    EXPECT_EQ(buttons.level(1), 1);
    // Bit 7 of 0xC8 marks a release here; with the prefix it lets go of button 0 and leaves button
    // 1 held.
    keys({0xE0, 0xC8});
    EXPECT_EQ(buttons.level(0), 0);
    EXPECT_EQ(buttons.level(1), 1);
    keys({0xC8});
    EXPECT_EQ(buttons.level(1), 0);
}

TEST_F(StellarisInput, RepeatsDoNotDriveTheLineAgain)
{
    keys({0x1C, 0x1C, 0x1C});
    EXPECT_EQ(buttons.changes(2), 1);
    // The first release is the second change of the line, and the repeated one adds nothing.
    keys({0x9C, 0x9C});
    EXPECT_EQ(buttons.changes(2), 2);
    EXPECT_EQ(buttons.level(2), 0);
    // No button has this code, so the total stays at the two changes of Enter.
    keys({0x30});
    EXPECT_EQ(buttons.changes(0) + buttons.changes(1) + buttons.changes(2), 2);
}

}  // namespace
