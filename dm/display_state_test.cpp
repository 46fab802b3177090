// The display record and input routing: the display-less front end, the
// window's refresh timer, keyboard and mouse sinks, -portrait and the
// monitor's mouse listing and selection.
#include "dm/display_state.h"
#include "dm/event_loop.h"
#include "dm/input.h"
#include "dm/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int renders;
int refreshes;

void render(void *)
{
    renders++;
}

void window_refresh(DisplayState *)
{
    refreshes++;
}

class Display : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clocks and timers are shared by the whole process, so only the first test to run
        // sets them up.
        if (!rt_clock) {
            init_get_clock();
            init_timers();
        }
        renders = refreshes = 0;
        // This clears the record, so hw_update has to be set after it.
        display_state_init(&display_state);
        display_state.hw_update = render;
    }
};

TEST_F(Display, DisplayLessFrontEndHasNoRefreshTimer)
{
    dumb_display_init(&display_state);
    EXPECT_EQ(display_state.depth, 0);
    EXPECT_EQ(display_state.gui_timer_interval, 500);
    EXPECT_EQ(display_state.idle, 1);
    display_start_refresh(&display_state);
    EXPECT_EQ(display_state.gui_timer, nullptr);
    // Five passes of the main loop with no waiting would fire a timer that was due; renders stays
    // 0 because none was armed.
    for (int i = 0; i < 5; i++)
        main_loop_wait(0);
    EXPECT_EQ(renders, 0);
    display_state.dpy_refresh(&display_state);  // a refresh asked directly renders
    EXPECT_EQ(renders, 1);
}

TEST_F(Display, WindowRefreshRearmsItsTimer)
{
    // Has to be set before display_start_refresh, which arms nothing without it.
    display_state.dpy_refresh_sdl = window_refresh;
    display_start_refresh(&display_state);
    ASSERT_NE(display_state.gui_timer, nullptr);
    // Runs the timer list by hand instead of the main loop. The timer was armed for the current
    // time and is already due; its callback refreshes once and sets it again about 30 ms ahead, so
    // it does not fire twice here.
    gorf_run_timers(gorf_active_timers(rt_clock), gorf_get_clock(rt_clock));
    EXPECT_EQ(refreshes, 1);
    ASSERT_TRUE(gorf_timer_pending(display_state.gui_timer));
    // The clock is read after the re-arming, so the remainder can be at most 30; the lower bound
    // of 20 allows for a slow machine.
    int64_t due = display_state.gui_timer->expire_time - gorf_get_clock(rt_clock);
    EXPECT_GT(due, 20);  // interval 0 means 30 ms
    EXPECT_LE(due, 30);
    // Otherwise the timer would stay in the shared list and could fire during a later test.
    gorf_del_timer(display_state.gui_timer);
}

TEST_F(Display, MainLoopServicesAreTheRealTimeClocks)
{
    GORFTimer *t = display_state.init_timer(render, nullptr);
    EXPECT_EQ(t->clock, rt_clock);
    int64_t now = display_state.get_clock();
    EXPECT_LE(now, gorf_get_clock(rt_clock));
    // 100 seconds ahead, so the timer is still pending when it is checked and deleted.
    display_state.set_timer(t, now + 100000);
    EXPECT_TRUE(gorf_timer_pending(t));
    gorf_del_timer(t);
    gorf_free_timer(t);
}

// Records what the input code delivers. The opaque pointer is the Mouse itself, so with two mice
// registered a test can tell which one received an event.
struct Mouse {
    std::vector<std::vector<int>> events;
    static void event(void *opaque, int dx, int dy, int dz, int buttons)
    {
        static_cast<Mouse *>(opaque)->events.push_back({dx, dy, dz, buttons});
    }
};

class Input : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The mouse list is global: taking off the head until none is left keeps entries that
        // point at a finished test's local objects out of the next test.
        while (gorf_put_mouse_event_head)
            gorf_remove_mouse_event_handler(gorf_put_mouse_event_head);
        graphic_rotate = 0;
    }
    static std::string printed(void (*fn)(void))
    {
        // Flushes earlier buffered output first, so that the captured text holds only what fn
        // prints.
        fflush(stdout);
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    static std::string set_mouse(int index)
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
        do_mouse_set(index);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Input, LastKeyboardRegistrationWins)
{
    std::vector<int> a, b;
    // A lambda without captures converts to the plain function pointer the registration takes; the
    // vector travels through opaque.
    auto put = [](void *opaque, int code) { static_cast<std::vector<int> *>(opaque)->push_back(code); };
    kbd_put_keycode(0x1e);  // no handler: nothing
    gorf_add_kbd_event_handler(put, &a);
    kbd_put_keycode(0x1e);
    gorf_add_kbd_event_handler(put, &b);
    kbd_put_keycode(0x9e);
    EXPECT_EQ(a, std::vector<int>{0x1e});
    EXPECT_EQ(b, std::vector<int>{0x9e});
}

TEST_F(Input, NewestMouseIsCurrentAndRemovalFallsBack)
{
    EXPECT_EQ(printed(do_info_mice), "No mouse devices connected\n");
    kbd_mouse_event(1, 1, 0, 0);  // no mouse: nothing
    Mouse ps2, tablet;
    GORFPutMouseEntry *p = gorf_add_mouse_event_handler(Mouse::event, &ps2, 0, "PS/2 Mouse");
    GORFPutMouseEntry *t = gorf_add_mouse_event_handler(Mouse::event, &tablet, 1, "USB Tablet");
    EXPECT_EQ(kbd_mouse_is_absolute(), 1);
    kbd_mouse_event(5, 6, 0, 1);
    EXPECT_EQ(tablet.events.size(), 1u);
    EXPECT_EQ(printed(do_info_mice),
              "Mouse devices available:\n  Mouse #0: PS/2 Mouse\n* Mouse #1: USB Tablet\n");
    // The tablet is the current mouse, so its removal has to hand that role back to the remaining
    // entry.
    gorf_remove_mouse_event_handler(t);
    EXPECT_EQ(gorf_put_mouse_event_current, p);
    EXPECT_EQ(kbd_mouse_is_absolute(), 0);
    kbd_mouse_event(7, 8, 0, 0);
    EXPECT_EQ(ps2.events, (std::vector<std::vector<int>>{{7, 8, 0, 0}}));
    // The address was never registered, so the removal must find no match and leave the list
    // alone.
    int unknown;
    gorf_remove_mouse_event_handler(reinterpret_cast<GORFPutMouseEntry *>(&unknown));
    EXPECT_EQ(gorf_put_mouse_event_head, p);
}

TEST_F(Input, RemovingTheFirstMouseMakesTheNextCurrent)
{
    Mouse a, b;
    GORFPutMouseEntry *first = gorf_add_mouse_event_handler(Mouse::event, &a, 0, "a");
    GORFPutMouseEntry *second = gorf_add_mouse_event_handler(Mouse::event, &b, 0, "b");
    // Registration made the second mouse current, so the first is selected again before it is
    // removed. As the head it has no predecessor, and the role passes to its successor.
    EXPECT_EQ(set_mouse(0), "");
    gorf_remove_mouse_event_handler(first);
    EXPECT_EQ(gorf_put_mouse_event_current, second);
}

TEST_F(Input, MouseSetSelectsByIndex)
{
    EXPECT_EQ(set_mouse(0), "No mouse devices connected\n");
    Mouse a, b;
    GORFPutMouseEntry *first = gorf_add_mouse_event_handler(Mouse::event, &a, 0, "a");
    // With one mouse the only valid index is 0; 1 and -1 are both refused and the selection stays.
    EXPECT_EQ(set_mouse(1), "Mouse at given index not found\n");
    EXPECT_EQ(set_mouse(-1), "Mouse at given index not found\n");
    EXPECT_EQ(gorf_put_mouse_event_current, first);
    gorf_add_mouse_event_handler(Mouse::event, &b, 0, "b");
    EXPECT_EQ(set_mouse(0), "");
    EXPECT_EQ(gorf_put_mouse_event_current, first);
}

TEST_F(Input, PortraitTurnsTheCoordinates)
{
    Mouse rel, abs;
    graphic_rotate = 1;
    graphic_width = 800;
    gorf_add_mouse_event_handler(Mouse::event, &rel, 0, "relative");
    kbd_mouse_event(10, 20, 0, 0);
    // The new x comes from y, mirrored in the width: 800 - 1 - 20 = 779; the new y is the old x.
    EXPECT_EQ(rel.events.back(), (std::vector<int>{779, 10, 0, 0}));
    gorf_add_mouse_event_handler(Mouse::event, &abs, 1, "absolute");
    kbd_mouse_event(10, 20, 1, 2);
    // An absolute device uses the range up to 0x7FFF in place of the width; wheel and buttons pass
    // through unchanged.
    EXPECT_EQ(abs.events.back(), (std::vector<int>{0x7FFF - 20, 10, 1, 2}));
}

}  // namespace
