// One pass of the event loop: the wait-object table, dispatch order and the
// reset-before-call rule, polling callbacks, socket handlers, bottom halves,
// run state and requests.
#include "dm/cpu_record.h"
#include "dm/event_loop.h"
#include "dm/run_state.h"
#include "dm/timers.h"
#include "platform/user/wait_objects.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> calls;

struct object {
    const char *name;
    HANDLE event;
    bool still_signalled = false;  // seen from inside the callback
};

void object_signalled(void *opaque)
{
    object *o = static_cast<object *>(opaque);
    // A zero time-out only tests the event, and testing does not consume a manual-reset event, so
    // this shows whether the loop reset it before calling.
    o->still_signalled = WaitForSingleObject(o->event, 0) == WAIT_OBJECT_0;
    calls.push_back(o->name);
}

class EventLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clocks and timers are set up once for the process; a null rt_clock means no test has
        // done so yet.
        if (!rt_clock) {
            init_get_clock();
            init_timers();
        }
        calls.clear();
        ASSERT_EQ(wait_objects.num, 0);
    }
    void TearDown() override
    {
        // Each removal moves the last entry into place 0, so deleting entry 0 until the count is 0
        // empties the table. The events are closed after that, when the table no longer refers to
        // them.
        while (wait_objects.num)
            gorf_del_wait_object(wait_objects.events[0], nullptr, nullptr);
        for (object &o : objects)
            CloseHandle(o.event);
    }
    object *add(const char *name)
    {
        // TRUE asks for a manual-reset event, as the table requires, and FALSE leaves it
        // unsignalled at first.
        objects.push_back({name, CreateEventA(nullptr, TRUE, FALSE, nullptr)});
        object *o = &objects.back();
        EXPECT_EQ(gorf_add_wait_object(o->event, object_signalled, o), 0);
        return o;
    }
    // Callbacks hold pointers into it: room for every object up front.
    std::vector<object> objects = make_room();
    // The 80 places exceed the 64 objects of the fullest test, so push_back does not reallocate;
    // returning the vector keeps its buffer and capacity.
    static std::vector<object> make_room()
    {
        std::vector<object> v;
        v.reserve(80);
        return v;
    }
};

TEST_F(EventLoop, SixtyFifthWaitObjectIsRefused)
{
    for (int i = 0; i < 64; ++i)
        add("x");
    HANDLE extra = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE last = wait_objects.events[63];
    EXPECT_EQ(gorf_add_wait_object(extra, object_signalled, nullptr), -1);
    EXPECT_EQ(wait_objects.num, 64);
    EXPECT_EQ(wait_objects.events[63], last);
    CloseHandle(extra);
}

// Removing b from a, b, c, d moves d into place 1 and leaves a, d, c.
TEST_F(EventLoop, RemovalMovesTheLastObjectIntoTheGap)
{
    object *a = add("a"), *b = add("b"), *c = add("c"), *d = add("d");
    gorf_del_wait_object(b->event, nullptr, nullptr);
    ASSERT_EQ(wait_objects.num, 3);
    EXPECT_EQ(wait_objects.events[0], a->event);
    EXPECT_EQ(wait_objects.events[1], d->event);
    EXPECT_EQ(wait_objects.events[2], c->event);
    gorf_del_wait_object(b->event, nullptr, nullptr);  // unknown now: nothing changes
    EXPECT_EQ(wait_objects.num, 3);
}

// c is signalled before b, yet b runs first because table position decides: the wait returns index
// 1, and the scan of later entries then finds index 2.
TEST_F(EventLoop, SignalledObjectsRunLowestFirstAfterTheirReset)
{
    object *a = add("a");
    object *b = add("b");
    object *c = add("c");
    (void)a;
    SetEvent(c->event);
    SetEvent(b->event);
    main_loop_wait(1000);
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(b->still_signalled);
    EXPECT_FALSE(c->still_signalled);
    calls.clear();
    main_loop_wait(0);  // manual reset: nothing stays signalled
    EXPECT_TRUE(calls.empty());
}

// The signal may come before or during the wait; a manual-reset event stays set, so either way the
// pass ends early and the 10 seconds are just a limit.
TEST_F(EventLoop, SignalFromAnotherThreadEndsTheWait)
{
    object *a = add("a");
    HANDLE event = a->event;
    std::thread signaller([event] { SetEvent(event); });
    main_loop_wait(10000);
    signaller.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

TEST_F(EventLoop, FailedWaitIsReportedWithTheTable)
{
    object *a = add("a");
    CloseHandle(a->event);  // a stale handle makes the host's wait fail
    testing::internal::CaptureStderr();
    main_loop_wait(0);
    std::string err = testing::internal::GetCapturedStderr();
    // WAIT_FAILED prints as -1 when taken as int, and 6 is the Windows code for an invalid handle.
    // The object lines go to logfile, so the test also needs that stream to reach standard error.
    EXPECT_NE(err.find("WaitForMultipleObjects error -1 6\n"), std::string::npos) << err;
    EXPECT_NE(err.find("object 0: handle "), std::string::npos) << err;
    EXPECT_NE(err.find("funcs: ioh_object_signalled "), std::string::npos) << err;
    EXPECT_TRUE(calls.empty());
    // The event is already closed; dropping it here keeps TearDown from closing it a second time.
    objects.clear();
}

int polls;
int busy_poll(void *)
{
    ++polls;
    return 1;
}

void bh_ran(void *opaque)
{
    calls.push_back(static_cast<const char *>(opaque));
}

TEST_F(EventLoop, BusyPollingCallbackSkipsTheWaitButNotTimersOrBottomHalves)
{
    object *a = add("a");
    (void)a;
    ASSERT_EQ(gorf_add_polling_cb(busy_poll, nullptr), 0);
    GORFTimer *timer = gorf_new_rt_timer(bh_ran, const_cast<char *>("timer"));
    // Due at once, so the pass that follows already runs it.
    gorf_mod_timer(timer, gorf_get_rt_clock());
    GORFBH *bh = gorf_bh_new(bh_ran, const_cast<char *>("bh"));
    gorf_bh_schedule(bh);
    gorf_bh_schedule(bh);  // twice before the poll: runs once
    polls = 0;
    auto start = get_clock();
    main_loop_wait(5000);
    // get_clock counts nanoseconds: the bound is 4 seconds, under the 5-second time-out that the
    // unsignalled object would have used up.
    EXPECT_LT(get_clock() - start, 4000000000ll);  // did not wait the time-out
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"timer", "bh"}));
    gorf_del_polling_cb(busy_poll, nullptr);
    gorf_bh_delete(bh);
    gorf_free_timer(timer);
}

GORFBH *chained;
void schedule_chained(void *opaque)
{
    calls.push_back(static_cast<const char *>(opaque));
    // Cleared before scheduling, so the chain is taken once.
    if (chained) {
        GORFBH *next = chained;
        chained = nullptr;
        gorf_bh_schedule(next);
    }
}

// Scheduled as second, cancelled, first, they run from the newest: first schedules third, which is
// then newer than second and goes ahead of it. The cancelled one is passed over, and a poll with
// nothing left returns 0.
TEST_F(EventLoop, BottomHalvesRunNewestFirstAndChainsRunInTheSamePoll)
{
    GORFBH *first = gorf_bh_new(schedule_chained, const_cast<char *>("first"));
    GORFBH *second = gorf_bh_new(bh_ran, const_cast<char *>("second"));
    GORFBH *third = gorf_bh_new(bh_ran, const_cast<char *>("third"));
    GORFBH *cancelled = gorf_bh_new(bh_ran, const_cast<char *>("cancelled"));
    chained = third;
    gorf_bh_schedule(second);
    gorf_bh_schedule(cancelled);
    gorf_bh_schedule(first);
    gorf_bh_cancel(cancelled);
    EXPECT_EQ(gorf_bh_poll(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "second"}));
    EXPECT_EQ(gorf_bh_poll(), 0);
    for (GORFBH *bh : {first, second, third, cancelled})
        gorf_bh_delete(bh);
}

struct socket_state {
    int can_read = 1;
    int reads = 0;
};

int can_read(void *opaque)
{
    return static_cast<socket_state *>(opaque)->can_read;
}

// The byte is left unread, so the socket stays readable and a later pass can report it again.
void socket_read(void *opaque)
{
    socket_state *s = static_cast<socket_state *>(opaque);
    ++s->reads;
}

TEST_F(EventLoop, SocketHandlerFollowsItsReadPollFunction)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    socket_state s;
    ASSERT_EQ(gorf_set_fd_handler2(pair[0], can_read, socket_read, nullptr, &s), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    main_loop_wait(1000);
    EXPECT_EQ(s.reads, 1);
    EXPECT_EQ(wait_objects.num, 1);

    s.can_read = 0;  // taken off the wait objects while it cannot read
    main_loop_wait(0);
    EXPECT_EQ(wait_objects.num, 0);
    EXPECT_EQ(s.reads, 1);

    s.can_read = 1;
    main_loop_wait(1000);
    EXPECT_EQ(s.reads, 2);

    gorf_set_fd_handler(pair[0], nullptr, nullptr, nullptr);  // deleted at the pass's end
    main_loop_wait(0);
    EXPECT_EQ(wait_objects.num, 0);
    EXPECT_EQ(s.reads, 2);
    close(pair[0]);
    close(pair[1]);
}

struct change {
    std::vector<std::string> *log;
    const char *name;
};

void state_changed(void *opaque, int running)
{
    change *c = static_cast<change *>(opaque);
    c->log->push_back(std::string(c->name) + (running ? "+" : "-"));
}

void stopped(void *opaque, int reason)
{
    static_cast<std::vector<std::string> *>(opaque)->push_back("stop " + std::to_string(reason));
}

// vm_stop(0) comes before any handler is added, so the log starts empty with the machine stopped.
// The second start and the second stop change nothing and add no line. The reason 0x10000 appears
// as 65536.
TEST(RunState, StartAndStopNotifyNewestFirstAndOnlyOnChange)
{
    if (!rt_clock) {
        init_get_clock();
        init_timers();
    }
    vm_stop(0);
    std::vector<std::string> log;
    change older{&log, "older"}, newer{&log, "newer"};
    VMChangeStateEntry *e1 = gorf_add_vm_change_state_handler(state_changed, &older);
    VMChangeStateEntry *e2 = gorf_add_vm_change_state_handler(state_changed, &newer);
    gorf_add_vm_stop_handler(stopped, &log);
    vm_start();
    vm_start();
    vm_stop(0x10000);
    vm_stop(0x10000);
    EXPECT_EQ(log, (std::vector<std::string>{"newer+", "older+", "stop 65536", "newer-",
                                             "older-"}));
    // The handlers point at locals of this test and must go before it returns.
    gorf_del_vm_stop_handler();
    gorf_del_vm_change_state_handler(e2);
    gorf_del_vm_change_state_handler(e1);
}

std::vector<int> resets;
void reset_handler(void *opaque)
{
    resets.push_back(*static_cast<int *>(opaque));
}

TEST(RunState, RequestsAreReadOnceAndResetsRunInOrder)
{
    // Static, because the reset handlers stay registered after the test and keep these addresses.
    static int one = 1, two = 2;
    gorf_register_reset(reset_handler, &one);
    gorf_register_reset(reset_handler, &two);
    gorf_system_reset();
    EXPECT_EQ(resets, (std::vector<int>{1, 2}));

    CPUState env = {};
    // A request raises the exit interrupt on the CPU named here; the pointer is cleared at the end
    // because env is a local.
    cpu_single_env = &env;
    gorf_system_reset_request();
    EXPECT_EQ(env.interrupt_request & CPU_INTERRUPT_EXIT, CPU_INTERRUPT_EXIT);
    EXPECT_EQ(gorf_shutdown_requested(), 0);
    EXPECT_EQ(gorf_reset_requested(), 1);
    EXPECT_EQ(gorf_reset_requested(), 0);
    no_reboot = 1;  // a reset request becomes a shutdown
    gorf_system_reset_request();
    EXPECT_EQ(gorf_reset_requested(), 0);
    EXPECT_EQ(gorf_shutdown_requested(), 1);
    no_reboot = 0;
    gorf_system_powerdown_request();
    EXPECT_EQ(gorf_powerdown_requested(), 1);
    EXPECT_EQ(gorf_powerdown_requested(), 0);
    cpu_single_env = nullptr;
}

}  // namespace
