/*
 * Checks the console's print paths against a fake host that gathers the output in a string and
 * counts the calls that stop or allow preemption. The fixture empties that record and turns
 * startup diagnostics off before each test, so a test that needs zalt_printk output switches it on
 * itself. Tests of fatal paths run the failing call in a child process, whose copy of the record
 * is lost with it; they therefore echo the output to stderr, where the death-test pattern can
 * match it.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_host.h"

#include "core/arch/irq.h"
#include "core/bug.h"
#include "core/console.h"

namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_host::reset();
        vyr::zalt_printk_enabled = 0;
    }
};

TEST_F(ConsoleTest, PrintkHandsTheWholeMessageToTheHostUnchanged)
{
    int len = vyr::printk("<1>value %d%%\n", 42);
    EXPECT_EQ(fake_host::printed(), "<1>value 42%\n");
    // The return value counts characters after formatting: "<1>" is 3, "value " 6, "42" 2, and "%"
    // with the newline 2, so 13.
    EXPECT_EQ(len, 13);
    // Host preemption is stopped for the print and allowed again afterwards.
    EXPECT_EQ(fake_host::preemption_calls(), 2);
    EXPECT_FALSE(fake_host::preemption_disabled());
}

TEST_F(ConsoleTest, PrintkCutsLongMessagesAt1023Characters)
{
    std::string longer(1500, 'x');
    vyr::printk("%s", longer.c_str());
    // The last 477 of the 1500 characters are dropped, and no marker is added in their place.
    EXPECT_EQ(fake_host::printed(), std::string(1023, 'x'));
}

TEST_F(ConsoleTest, PrintkInsidePreemptionStoppedSectionLeavesItStopped)
{
    unsigned long flags = vyr::local_irq_save_flags();
    vyr::printk("inner\n");
    EXPECT_TRUE(fake_host::preemption_disabled());
    vyr::local_irq_restore(flags);
    EXPECT_FALSE(fake_host::preemption_disabled());
    // One call stops preemption at the save and one allows it at the restore; the printk in
    // between adds none, or it would end the caller's section early.
    EXPECT_EQ(fake_host::preemption_calls(), 2);
}

TEST_F(ConsoleTest, ZaltPrintkWritesOnlyWhileStartupDiagnosticsAreOn)
{
    vyr::zalt_printk("hidden %d\n", 1);
    // Off, it costs nothing: host preemption is not even stopped.
    EXPECT_EQ(fake_host::preemption_calls(), 0);
    vyr::printk("shown\n");
    vyr::zalt_printk_enabled = 1;
    vyr::zalt_printk("diag %d\n", 2);
    // The missing "hidden 1" also shows that a suppressed message is not kept for later.
    EXPECT_EQ(fake_host::printed(), "shown\ndiag 2\n");
}

TEST_F(ConsoleTest, ConsoleLockNestsOnOneCpu)
{
    vyr::zalt_printk_enabled = 1;
    vyr::spin_lock_recursive(&vyr::console_lock);
    vyr::zalt_printk("nested\n");
    // The inner print took the lock a second time and gave it back, so one level is left, owned by
    // CPU 0.
    EXPECT_EQ(vyr::console_lock.depth, 1);
    EXPECT_EQ(vyr::console_lock.owner, 0);
    vyr::spin_unlock_recursive(&vyr::console_lock);
    // 0xFF marks a lock without an owner; the last unlock must restore it as well as free the
    // inner lock.
    EXPECT_EQ(vyr::console_lock.owner, 0xFF);
    EXPECT_FALSE(vyr::spin_is_locked(&vyr::console_lock.lock));
    EXPECT_EQ(fake_host::printed(), "nested\n");
}

TEST_F(ConsoleTest, WarningGoesThroughTheStartupPrintAndContinues)
{
    vyr::zalt_printk_enabled = 1;
    WARN();
    int line = __LINE__ - 1;
    // TestBody is the method in which the test framework places the code of a test, so it is the
    // function name that WARN reports.
    std::string expect = std::string("WARN TestBody ") + __FILE__ + ":" + std::to_string(line) + "\n";
    EXPECT_EQ(fake_host::printed(), expect);
    fake_host::printed().clear();
    vyr::zalt_printk_enabled = 0;
    WARN();
    EXPECT_EQ(fake_host::printed(), "");
}

TEST_F(ConsoleTest, GuestMessagesCarryTagLevelAndPosition)
{
    // The level becomes "<2>" and the 7 becomes "d7"; the macro adds file and line, so the next
    // statement must stay directly below.
    guest_printk(GLOG_INFO, 7, "Error pfn %lx\n", 0x1234ul);
    int line = __LINE__ - 1;
    EXPECT_EQ(fake_host::printed(),
              std::string("<G><2>") + __FILE__ + ":" + std::to_string(line) + ":d7 Error pfn 1234\n");
}

TEST_F(ConsoleTest, PrintSymbolShowsTheAddressInHex)
{
    vyr::__print_symbol("[<%s>]\n", 0xc0de);
    EXPECT_EQ(fake_host::printed(), "[<0xc0de>]\n");
}

TEST_F(ConsoleTest, StartupConsoleShowsBannerThenVersion)
{
    static const char *const banner[6] = {"a\n", "b\n", "c\n", "d\n", "e\n", "f\n"};
    // The two numbers and the suffix join without a space: 3, 3 and ".1-zalt" print as 3.3.1-zalt.
    vyr::console_version v{3, 3, ".1-zalt", "builder", "example.org", "gcc", "today", ""};
    vyr::zalt_printk_enabled = 1;
    vyr::init_console(banner, v);
    EXPECT_EQ(fake_host::printed(),
              "a\nb\nc\nd\ne\nf\nZAlt version 3.3.1-zalt (builder@example.org) (gcc) today\n"
              "Latest ChangeSet: \n");
}

using ConsoleDeathTest = ConsoleTest;

TEST_F(ConsoleDeathTest, BugPrintsFunctionFileAndLineThenStops)
{
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(BUG(), "^BUG TestBody .*console_test.cpp:[0-9]+\n");
    fake_host::echo_to_stderr(false);
}

TEST_F(ConsoleDeathTest, FailedAssertionPrintsExpressionThenBugLine)
{
    fake_host::echo_to_stderr(true);
    int x = 1;
    EXPECT_DEATH(ASSERT(x == 2),
                 "^Assertion 'x == 2' failed, line [0-9]+, file .*console_test.cpp\nBUG TestBody ");
    fake_host::echo_to_stderr(false);
}

TEST_F(ConsoleDeathTest, ConsoleOutputRoutineNeedsTheLock)
{
    fake_host::echo_to_stderr(true);
    vyr::zalt_printk_enabled = 1;
    // The lock is deliberately not taken. The leading ^ requires that the assertion fires before
    // "x" is written.
    EXPECT_DEATH(vyr::__putstr("x"), "^Assertion 'spin_is_locked_recursive_by_me\\(&console_lock\\)' failed");
    fake_host::echo_to_stderr(false);
}

TEST_F(ConsoleDeathTest, PanicPrintsTheFramedMessageAndEndsTheCall)
{
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(vyr::panic("no dom0 (%d)\n", -12),
                 "^\n\\*{40}\nPanic on CPU 0:\nno dom0 \\(-12\\)\n\\*{40}\n\nReboot in five seconds...\n$");
    // Set in the parent, because the child of the death test inherits its value.
    vyr::opt_noreboot = true;
    EXPECT_DEATH(vyr::panic("x\n"), "Manual reset required \\('noreboot' specified\\)\n$");
    // SetUp does not reset this flag, so it is put back here for later tests.
    vyr::opt_noreboot = false;
    fake_host::echo_to_stderr(false);
}

}  // namespace
