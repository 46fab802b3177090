/*
 * Checks the message texts and their size limits, that the last error belongs to each thread, and
 * the two meanings of the current directory call's result. The message tests share a helper that
 * turns a failed call into an empty string.
 */
#include "platform/user/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// The size is what the call is told, not what the buffer holds, so it must not exceed 256.
std::string text_of(DWORD id, DWORD size = 256)
{
    char buffer[256] = "untouched";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             id, 0, buffer, size, nullptr);
    return n == 0 ? std::string() : std::string(buffer, n);
}

TEST(FormatMessage, TextsEndWithALineBreak)
{
    struct {
        DWORD id;
        const char *text;
    } cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied.\n"},
        {ERROR_INVALID_FUNCTION, "Incorrect function.\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\n"},
        {ERROR_SERVICE_EXISTS, "The specified service already exists.\n"},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started.\n"},
        {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(text_of(c.id), c.text) << c.id;
}

TEST(FormatMessage, FailuresSetTheLastError)
{
    char buffer[8];
    // Clears the last error so that the code checked next must come from the call. Each later
    // failure expects a different code from the one before, so a leftover value cannot pass.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 999999, 0, buffer, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // "Access is denied.\n" needs 19 bytes with its terminator.
    EXPECT_EQ(text_of(ERROR_ACCESS_DENIED, 18), "");
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(text_of(ERROR_ACCESS_DENIED, 19), "Access is denied.\n");
    EXPECT_EQ(FormatMessageA(0, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    // A value that neither thread sets, so the check below proves that the new thread ran and read
    // its own last error, which starts as success.
    DWORD seen = 1234;
    std::thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_GEN_FAILURE);
    }).join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(CurrentDirectory, ReportsTheSizeNeeded)
{
    char buffer[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(buffer[n], '\0');
    // n leaves out the terminator, so a buffer of n bytes is one short and the call reports n + 1.
    EXPECT_EQ(GetCurrentDirectoryA(n, buffer), n + 1);
}

}  // namespace
