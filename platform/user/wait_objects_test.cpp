// Events and the wait for any of several objects: hand-overs between
// threads, the lowest signalled index, sockets beside events, time-outs.
#include "platform/user/wait_objects.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <thread>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

HANDLE new_event()
{
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// A turn goes back and forth through two events, the other side now and
// then pausing: within a wait's short look, within the longer look of a
// thread in an exchange, just past it and long enough to block after
// either. The waits have no time-out: a set the waiter misses hangs the
// test.
TEST(WaitObjects, HandOversBetweenThreadsAreNeverLost)
{
    HANDLE ping = new_event(), pong = new_event();
    constexpr int kRounds = 20000;
    constexpr microseconds kPauses[] = {microseconds(20), microseconds(120), microseconds(390),
                                        microseconds(450), microseconds(1000)};
    auto take = [](HANDLE e) {
        EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
        ResetEvent(e);
    };
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            take(ping);
            if (i % 100 == 0)
                std::this_thread::sleep_for(kPauses[i / 100 % std::size(kPauses)]);
            SetEvent(pong);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(ping);
        take(pong);
    }
    other.join();
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST(WaitObjects, TheLowestSignalledIndexIsReported)
{
    HANDLE e[3] = {new_event(), new_event(), new_event()};
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjectsEx(3, e, FALSE, 0, FALSE), WAIT_OBJECT_0 + 1);
    ResetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjectsEx(3, e, FALSE, INFINITE, FALSE), WAIT_OBJECT_0 + 2);
    ResetEvent(e[2]);
    EXPECT_EQ(WaitForMultipleObjectsEx(3, e, FALSE, 0, FALSE), WAIT_TIMEOUT);
    for (HANDLE h : e)
        CloseHandle(h);
}

// A readable socket before a set event is the lowest index; an event set
// while the wait sleeps on a quiet socket beside it ends the wait.
TEST(WaitObjects, SocketsTakePartInTheSameWait)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    HANDLE socket_event = WSACreateEvent();
    ASSERT_EQ(WSAEventSelect(pair[0], socket_event, FD_READ | FD_CLOSE), 0);
    HANDLE event = new_event();
    HANDLE objects[2] = {socket_event, event};

    auto start = steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(30));
        SetEvent(event);
    });
    EXPECT_EQ(WaitForMultipleObjectsEx(2, objects, FALSE, 5000, FALSE), WAIT_OBJECT_0 + 1);
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(30));
    EXPECT_LT(took, milliseconds(4000)) << "the set did not wake the wait";
    setter.join();

    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(WaitForMultipleObjectsEx(2, objects, FALSE, 0, FALSE), WAIT_OBJECT_0);
    char c;
    ASSERT_EQ(read(pair[0], &c, 1), 1);
    ResetEvent(event);
    EXPECT_EQ(WaitForMultipleObjectsEx(2, objects, FALSE, 0, FALSE), WAIT_TIMEOUT);

    WSACloseEvent(socket_event);
    CloseHandle(event);
    close(pair[0]);
    close(pair[1]);
}

// A time-out is kept whether the wait looks without blocking first or not;
// an event set and reset by others before the wait does not end it.
TEST(WaitObjects, TimeOutsEndTheWait)
{
    HANDLE event = new_event();
    SetEvent(event);
    ResetEvent(event);
    for (DWORD ms : {1u, 40u}) {
        auto start = steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(event, ms), WAIT_TIMEOUT);
        auto took = steady_clock::now() - start;
        EXPECT_GE(took, milliseconds(ms));
        EXPECT_LT(took, milliseconds(ms + 2000));
    }
    CloseHandle(event);
}

}  // namespace
