/*
 * Checks the debug keys by pressing them through the host's entry or the direct call and comparing
 * the text the fake host captured, or the counts kept by two small handlers. The fixture empties
 * the key table, the page fault table and the counts before each test, so a test registers what it
 * needs itself. Tests that compare whole output clear the captured text after registering and just
 * before the key press.
 */
#include "core/foundation_fixture.h"

#include <string>

#include "core/keyhandler.h"

namespace {

using namespace vyr;

// Kept at file level because a handler is a plain function pointer and gets no context of its own.
int plain_calls, irq_calls;
void plain_key(unsigned char) { plain_calls++; }
void irq_key(unsigned char, cpu_user_regs *) { irq_calls++; }

class DebugKeys : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        // Registration asserts that the slot is empty, so without this a second
        // initialize_keytable in the same process would stop the run.
        std::memset(key_table, 0, sizeof(key_table));
        std::memset(mmio_pagefaults, 0, sizeof(mmio_pagefaults));
        plain_calls = irq_calls = 0;
    }
    const std::string &out() { return fake_host::printed(); }
};

TEST_F(DebugKeys, ShowHandlersListsFilledSlotsWithBlankForUnprintableKeys)
{
    initialize_keytable();
    register_keyhandler(0x20, plain_key, "space key");
    register_keyhandler(0x7F, plain_key, "delete key");
    fake_host::printed().clear();
    zalt_handle_keypress('h');
    // 43 characters are the heading, 42 with its newline, and the blank that starts the first
    // listed entry.
    EXPECT_EQ(out().substr(0, 43), "'h' pressed -> showing installed handlers\n ");
    EXPECT_NE(out().find(" key ' ' (ascii '20') => space key\n"), std::string::npos);
    EXPECT_NE(out().find(" key ' ' (ascii '7f') => delete key\n"), std::string::npos);
    EXPECT_NE(out().find(" key '0' (ascii '30') => dump Dom0 registers\n"), std::string::npos);
    EXPECT_NE(out().find(" key 'R' (ascii '52') => reboot machine\n"), std::string::npos);
    EXPECT_NE(out().find(" key 'd' (ascii '64') => dump registers\n"), std::string::npos);
    EXPECT_NE(out().find(" key 'q' (ascii '71') => dump domain (and guest debug) info\n"), std::string::npos);
    EXPECT_NE(out().find(" key 'k' (ascii '6b') => dump MMIO pagefaults\n"), std::string::npos);
    EXPECT_NE(out().find(" key 'p' (ascii '70') => print performance counters\n"), std::string::npos);
    EXPECT_NE(out().find(" key 'P' (ascii '50') => reset performance counters\n"), std::string::npos);
    // Ascending key order: space first.
    EXPECT_LT(out().find("ascii '20'"), out().find("ascii '30'"));
}

TEST_F(DebugKeys, KeysWithoutHandlerDoNothing)
{
    initialize_keytable();
    fake_host::printed().clear();
    // 0 and 0xFF are the two ends of the table, and 'Q' shows that the lookup keeps case, since
    // 'q' is registered. The int casts give the list a single element type.
    for (int key : {int('z'), 0, 0xFF, int('Q')})
        zalt_handle_keypress(static_cast<unsigned char>(key));
    EXPECT_EQ(out(), "");
}

TEST_F(DebugKeys, HandlersRunAtOnceOnARequestThread)
{
    register_keyhandler('x', plain_key, "plain");
    register_irq_keyhandler('y', irq_key, "irq-safe");
    zalt_handle_keypress('x');
    zalt_handle_keypress('y');
    EXPECT_EQ(plain_calls, 1);
    EXPECT_EQ(irq_calls, 1);
    // In interrupt context an interrupt-safe handler still runs at once.
    irq_enter();
    // Null registers will do here, as irq_key ignores its arguments.
    handle_keypress('y', nullptr);
    irq_exit();
    EXPECT_EQ(irq_calls, 2);
}

TEST_F(DebugKeys, RebootKeyOnlyReports)
{
    initialize_keytable();
    fake_host::printed().clear();
    zalt_handle_keypress('R');
    EXPECT_EQ(out(), "'R' pressed -> rebooting machine\n");
}

TEST_F(DebugKeys, MmioPagefaultsStopAtTheFirstEmptyEntry)
{
    initialize_keytable();
    // Entry 2 keeps the zeros from SetUp and so ends the table.
    mmio_pagefaults[0] = {0xA0000, 3};
    mmio_pagefaults[1] = {0xFEC00000, 1};
    mmio_pagefaults[3] = {0x1234, 9};  // after an empty entry: not shown
    fake_host::printed().clear();
    zalt_handle_keypress('k');
    EXPECT_EQ(out(), "gpa a0000 count 3\ngpa fec00000 count 1\n");
}

TEST_F(DebugKeys, CpuSets)
{
    char buf[64];
    EXPECT_STREQ(cpuset_print(buf, sizeof(buf), 0), "{}");
    EXPECT_STREQ(cpuset_print(buf, sizeof(buf), 0x1), "{0}");
    // 0x2F has bits 0 to 3 and 5 set; a run is joined by a dash.
    EXPECT_STREQ(cpuset_print(buf, sizeof(buf), 0x2F), "{0-3,5}");
    EXPECT_STREQ(cpuset_print(buf, sizeof(buf), 0x80000005), "{0,2,31}");
    char tiny[4];
    // Four bytes hold three characters and the terminator, so the text is cut but still ends
    // properly.
    EXPECT_STREQ(cpuset_print(tiny, sizeof(tiny), 0x2F), "{0-");
}

class DebugKeysDeath : public DebugKeys {};

TEST_F(DebugKeysDeath, RegistrationMistakesAreAssertions)
{
    // EXPECT_DEATH matches the child's stderr, so the host's output has to be sent there.
    fake_host::echo_to_stderr(true);
    // Made in the parent, so the child processes of the death checks inherit it. What they change,
    // such as the interrupt count, is lost with them.
    register_keyhandler('x', plain_key, "plain");
    EXPECT_DEATH(register_keyhandler('x', plain_key, "again"), "Assertion 'key_table\\[key\\].u.handler == nullptr'");
    // 64 characters leave no room for the terminator in a 64-byte description.
    EXPECT_DEATH(register_keyhandler('w', plain_key, std::string(64, 'a').c_str()),
                 "Assertion 'len < sizeof\\(key_table\\[key\\].desc\\)'");
    // A plain handler in interrupt context would need a tasklet.
    EXPECT_DEATH(
        {
            irq_enter();
            handle_keypress('x', nullptr);
        },
        "^BUG schedule_keypress_tasklet ");
    fake_host::echo_to_stderr(false);
}

}  // namespace
