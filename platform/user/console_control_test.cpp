// Console control events reach the registered handler on its own thread,
// whatever thread the signal was meant for, and the handler's exit runs
// the exit handlers.
#include "platform/user/console_control.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

DWORD seen_type = 99;

BOOL end_process(DWORD type)
{
    seen_type = type;
    exit(int(0xC000013A));
}

void say_goodbye()
{
    fprintf(stderr, "exit handlers ran after event %u\n", unsigned(seen_type));
}

void run_until(int signal_number)
{
    atexit(say_goodbye);
    SetConsoleCtrlHandler(end_process, TRUE);
    kill(getpid(), signal_number);  // to the process, as the console sends it
    for (;;)
        pause();
}

TEST(ConsoleControl, EventsEndTheProcessThroughItsExitPath)
{
    EXPECT_EXIT(run_until(SIGINT), testing::ExitedWithCode(0x3A), "after event 0\n");
    EXPECT_EXIT(run_until(SIGTERM), testing::ExitedWithCode(0x3A), "after event 1\n");
    EXPECT_EXIT(run_until(SIGHUP), testing::ExitedWithCode(0x3A), "after event 2\n");
}

}  // namespace
