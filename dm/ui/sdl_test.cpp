// The window on SDL's dummy video driver: host events pushed into SDL's
// queue, what reaches the guest's keyboard and mouse sinks, the grab, the
// hot keys and the refresh period.
#include "dm/ui/sdl.h"

#include "dm/channel/char_channel.h"
#include "dm/display_state.h"
#include "dm/input.h"
#include "dm/run_state.h"
#include "dm/timers.h"
#include "dm/ui/console.h"
#include "dm/ui/sdl_state.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// X key numbers (Linux input codes + 8) of the keys the tests press.
constexpr int x_lctrl = 37, x_lalt = 64, x_delete = 119, x_2 = 11, x_f = 41, x_numlock = 77,
              x_pause = 127, x_rctrl = 105, x_a = 38, x_up = 111;

// Codes sent to the guest's keyboard, in order. It is global, like mice, because the handlers are
// lambdas without captures.
std::vector<int> keys;
// One call of the mouse sink; for an absolute device dx and dy carry the position rather than a
// movement.
struct mouse_report {
    int dx, dy, dz, buttons;
};
std::vector<mouse_report> mice;

// The window code keeps its state in globals that outlive a test, so SetUp puts them back before
// each one. Tests push events into SDL's queue, call sdl_refresh to have them handled, then look
// at keys, mice and the globals.
class sdl_test : public testing::Test {
protected:
    void SetUp() override
    {
        // Must be set before sdl_display_init starts SDL, which picks its driver from this
        // variable.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        init_get_clock();  // the run state's ticks
        consoles_clear();
        reset_window_state();
        display_state_init(&ds);
        keys.clear();
        mice.clear();
        gorf_add_kbd_event_handler([](void *, int k) { keys.push_back(k); }, nullptr);
        // Handlers left by an earlier test are removed, so that add_mouse alone decides whether
        // the pointer is relative or absolute.
        while (gorf_put_mouse_event_head)
            gorf_remove_mouse_event_handler(gorf_put_mouse_event_head);
    }

    // Also called inside a test that opens more than one window. With kbd_layout null, keys are
    // translated by the host's key number.
    static void reset_window_state()
    {
        real_screen = guest_screen = nullptr;
        scaling_active = gui_grab = gui_saved_grab = gui_fullscreen = gui_noframe = 0;
        gui_fullscreen_initial_grab = gui_key_modifier_pressed = gui_keysym = 0;
        absolute_enabled = 0;
        mouse_active = 1;
        memset(modifiers_state, 0, sizeof modifiers_state);
        kbd_layout = nullptr;
        grab_disabled = alt_grab = no_quit = 0;
        display_width = display_height = 0;
    }

    // The window with a display adapter's console in front, whose redraw
    // requests are counted.
    void open(int full_screen = 0)
    {
        sdl_display_init(&ds, full_screen, 0, 0);
        ASSERT_NE(graphic_console_init(&ds), nullptr);
        // The invalidate hook now counts its calls in this fixture's invalidated, which it
        // receives as its opaque pointer.
        ds.hw_opaque = &invalidated;
        ds.hw_invalidate = [](void *o) { ++*static_cast<int *>(o); };
        SDL_Event ev;
        // Events caused by opening the window are dropped, so the next refresh handles only what
        // the test pushes.
        while (SDL_PollEvent(&ev)) {
        }
    }

    // Queues a key event without touching SDL's own modifier state, so mod must hold what a real
    // event would carry at that point. Nothing is handled until sdl_refresh.
    static void key(Uint8 type, SDLKey sym, int scancode, int mod)
    {
        SDL_Event ev{};
        ev.type = type;
        ev.key.type = type;
        ev.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        ev.key.keysym.sym = sym;
        ev.key.keysym.scancode = Uint8(scancode);
        ev.key.keysym.mod = SDLMod(mod);
        ASSERT_EQ(SDL_PushEvent(&ev), 0);
    }

    // state is a mask of SDL_APP bits naming what was gained or lost.
    static void focus(int gain, int state)
    {
        SDL_Event ev{};
        ev.type = SDL_ACTIVEEVENT;
        ev.active.gain = Uint8(gain);
        ev.active.state = Uint8(state);
        ASSERT_EQ(SDL_PushEvent(&ev), 0);
    }

    // Ctrl and Alt pressed, then released in the reverse order.
    static void ctrl_alt()
    {
        // Each press carries its own modifier bit and each release no longer does; the final 0 is
        // what makes sdl_keyup end the hold.
        key(SDL_KEYDOWN, SDLK_LCTRL, x_lctrl, KMOD_LCTRL);
        key(SDL_KEYDOWN, SDLK_LALT, x_lalt, KMOD_LCTRL | KMOD_LALT);
        key(SDL_KEYUP, SDLK_LALT, x_lalt, KMOD_LCTRL);
        key(SDL_KEYUP, SDLK_LCTRL, x_lctrl, 0);
    }

    // Only the event is queued; SDL's button state does not change. The guest therefore sees the
    // button only because button_changed merges it in.
    static void press(Uint8 button)
    {
        SDL_Event ev{};
        ev.type = ev.button.type = SDL_MOUSEBUTTONDOWN;
        ev.button.button = button;
        ASSERT_EQ(SDL_PushEvent(&ev), 0);
    }

    static void add_mouse(int absolute)
    {
        gorf_add_mouse_event_handler(
            [](void *, int dx, int dy, int dz, int b) { mice.push_back({dx, dy, dz, b}); },
            nullptr, absolute, absolute ? "tablet" : "ps2");
    }

    // SDL may have no title yet, which reads as an empty string here.
    static std::string caption()
    {
        char *title, *icon;
        SDL_WM_GetCaption(&title, &icon);
        return title ? title : "";
    }

    DisplayState ds{};
    // Starts at zero in each test, as googletest builds a new fixture object every time.
    int invalidated = 0;
};

TEST_F(sdl_test, TheWindowOpensAtTheFirstGuestSize)
{
    open();
    ASSERT_NE(real_screen, nullptr);
    EXPECT_EQ(real_screen->w, 640);
    EXPECT_EQ(real_screen->h, 400);
    EXPECT_EQ(ds.width, 640);
    EXPECT_EQ(ds.height, 400);
    EXPECT_EQ(ds.depth, real_screen->format->BitsPerPixel);
    // The surface is the window's own memory, so an unscaled picture needs no copy.
    EXPECT_EQ(ds.data, real_screen->pixels);
    EXPECT_EQ(ds.dpy_refresh_sdl, sdl_refresh);
    vm_running = 0;
    EXPECT_EQ(caption(), "Morvak2-Vyr [Stopped]");
    vm_start();
    // The refresh compares vm_running with the value it last saw and rewrites the title.
    sdl_refresh(&ds);
    EXPECT_EQ(caption(), "Morvak2-Vyr");
    // Stops the machine again, since the run state is shared with the tests that follow.
    vm_stop(0);
}

TEST_F(sdl_test, CtrlAltAloneTogglesTheGrabAndTheGuestSeesEveryPressAndRelease)
{
    open();
    ctrl_alt();
    sdl_refresh(&ds);
    // The first three codes come from sdl_process_key. The last, 0x9d, comes from reset_keys when
    // Ctrl's release ends the hold and toggles the grab.
    EXPECT_EQ(keys, (std::vector<int>{0x1d, 0x38, 0xb8, 0x9d}));
    EXPECT_EQ(gui_grab, 1);
    EXPECT_NE(caption().find(" - Press Ctrl-Alt to exit grab"), std::string::npos);
    keys.clear();
    ctrl_alt();
    sdl_refresh(&ds);
    EXPECT_EQ(keys, (std::vector<int>{0x1d, 0x38, 0xb8, 0x9d}));
    EXPECT_EQ(gui_grab, 0);
    EXPECT_EQ(caption().find("grab"), std::string::npos);
}

TEST_F(sdl_test, KeysReachTheGuestAsScancodes)
{
    // Each case gives the events and the exact codes expected. Delete shows the whole path: key
    // 119 - 8 = 111 maps to 0xd3, sent as e0 53 and then e0 d3. Key 250 gives 242, which has no
    // entry, so the held Ctrl is released with 0x9d.
    const struct {
        const char *what;
        std::vector<std::vector<int>> events;  // type, sym, X key number, modifiers
        std::vector<int> want;
    } cases[] = {
        {"ctrl-alt-delete",
         {{SDL_KEYDOWN, SDLK_LCTRL, x_lctrl, KMOD_LCTRL},
          {SDL_KEYDOWN, SDLK_LALT, x_lalt, KMOD_LCTRL | KMOD_LALT},
          {SDL_KEYDOWN, SDLK_DELETE, x_delete, KMOD_LCTRL | KMOD_LALT},
          {SDL_KEYUP, SDLK_DELETE, x_delete, KMOD_LCTRL | KMOD_LALT}},
         {0x1d, 0x38, 0xe0, 0x53, 0xe0, 0xd3}},
        {"letter", {{SDL_KEYDOWN, SDLK_a, x_a, 0}, {SDL_KEYUP, SDLK_a, x_a, 0}}, {0x1e, 0x9e}},
        {"extended",
         {{SDL_KEYDOWN, SDLK_RCTRL, x_rctrl, KMOD_RCTRL}, {SDL_KEYUP, SDLK_RCTRL, x_rctrl, 0}},
         {0xe0, 0x1d, 0xe0, 0x9d}},
        {"arrow", {{SDL_KEYDOWN, SDLK_UP, x_up, 0}}, {0xe0, 0x48}},
        {"num lock: a full press on the host's press and on its release",
         {{SDL_KEYDOWN, SDLK_NUMLOCK, x_numlock, KMOD_NUM},
          {SDL_KEYUP, SDLK_NUMLOCK, x_numlock, 0}},
         {0x45, 0xc5, 0x45, 0xc5}},
        {"pause", {{SDL_KEYDOWN, SDLK_PAUSE, x_pause, 0}, {SDL_KEYUP, SDLK_PAUSE, x_pause, 0}},
         {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}},
        {"a key without a scancode releases the guest's modifiers",
         {{SDL_KEYDOWN, SDLK_LCTRL, x_lctrl, KMOD_LCTRL},
          {SDL_KEYDOWN, SDLK_WORLD_0, 250, KMOD_LCTRL}},
         {0x1d, 0x9d}},
    };
    open();
    for (const auto &c : cases) {
        keys.clear();
        // Some cases end with modifiers still down; without this a later reset_keys would send
        // their releases too.
        memset(modifiers_state, 0, sizeof modifiers_state);
        for (const auto &e : c.events)
            key(Uint8(e[0]), SDLKey(e[1]), e[2], e[3]);
        sdl_refresh(&ds);
        EXPECT_EQ(keys, c.want) << c.what;
        // The Ctrl-Alt-Delete case never lets go of its modifiers, so the hold has to be ended by
        // hand.
        gui_key_modifier_pressed = gui_keysym = 0;
    }
}

TEST_F(sdl_test, ALayoutGivesTheScancodesAndWarnsOfKeysItLacks)
{
    open();
    static sdl_keymap::kbd_layout_t layout{};
    // The layout wins over the key's position: x_a alone would give 0x1e.
    layout.keysym2keycode[SDLK_a] = 0x10;  // as on a French keyboard
    layout.keysym2keycode[SDLK_LCTRL] = 0x1d;
    kbd_layout = &layout;
    key(SDL_KEYDOWN, SDLK_a, x_a, 0);
    key(SDL_KEYDOWN, SDLK_LCTRL, x_lctrl, KMOD_LCTRL);
    // The layout has no entry for b, symbol 98. That prints the warning and yields no scancode, so
    // the held Ctrl is released: the 0x9d expected below.
    key(SDL_KEYDOWN, SDLK_b, 56, KMOD_LCTRL);
    testing::internal::CaptureStderr();
    sdl_refresh(&ds);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no scancode found for keysym 98\n");
    EXPECT_EQ(keys, (std::vector<int>{0x10, 0x1d, 0x9d}));
    kbd_layout = nullptr;
}

TEST_F(sdl_test, CtrlAltDigitSelectsAConsoleAndTheAdapterRedraws)
{
    CharDriverState *text = text_console_init(&ds, nullptr);
    ASSERT_NE(text, nullptr);
    open();
    // Set directly, without sdl_grab_start, to see whether the selection ends the grab.
    gui_grab = 1;
    key(SDL_KEYDOWN, SDLK_LCTRL, x_lctrl, KMOD_LCTRL);
    key(SDL_KEYDOWN, SDLK_LALT, x_lalt, KMOD_LCTRL | KMOD_LALT);
    // Code 0x03 selects console 1. The digit's press and release, and Alt's release after it, are
    // all withheld from the guest because gui_keysym is set.
    key(SDL_KEYDOWN, SDLK_2, x_2, KMOD_LCTRL | KMOD_LALT);
    key(SDL_KEYUP, SDLK_2, x_2, KMOD_LCTRL | KMOD_LALT);
    key(SDL_KEYUP, SDLK_LALT, x_lalt, KMOD_LCTRL);
    key(SDL_KEYUP, SDLK_LCTRL, x_lctrl, 0);
    key(SDL_KEYDOWN, SDLK_a, x_a, 0);
    sdl_refresh(&ds);
    // The text console took slot 1; the surface's flag still reads graphic.
    EXPECT_EQ(console_active(), console_at(1));
    EXPECT_EQ(invalidated, 1);
    // select_console ends the grab only when the front console is not graphic, and here the flag
    // still says it is.
    EXPECT_EQ(gui_grab, 1);
    // Both modifiers released at the selection; Ctrl's own release goes on
    // to the guest once no hot-key modifier is held, then the guest's key.
    EXPECT_EQ(keys, (std::vector<int>{0x1d, 0x38, 0x9d, 0xb8, 0x9d, 0x1e}));
}

// With a text console in front, keys become the bytes a terminal sends; the
// guest gets nothing.
TEST_F(sdl_test, ATextConsoleGetsKeysAsTerminalBytes)
{
    CharDriverState *text = text_console_init(&ds, nullptr);
    ASSERT_NE(text, nullptr);
    // Called directly rather than through open(), which would add a graphic console.
    sdl_display_init(&ds, 0, 0, 0);
    static std::string got;
    got.clear();
    // The first callback tells the console how many bytes the reader can take; the second collects
    // what arrives.
    gorf_chr_add_handlers(
        text, [](void *) { return 100; },
        [](void *, const uint8_t *buf, int n) {
            got.append(reinterpret_cast<const char *>(buf), size_t(n));
        },
        nullptr, nullptr);
    // Backspace comes with character 8, but the table's 0x7f wins. Letters have no table entry and
    // use SDL's character, which already reflects Shift. F1 has neither, so nothing is sent.
    const struct {
        SDLKey sym;
        int mod, unicode;
        const char *bytes;
    } cases[] = {
        {SDLK_UP, 0, 0, "\x1b[A"},        {SDLK_HOME, 0, 0, "\x1b[1~"},
        {SDLK_DELETE, 0, 0, "\x1b[3~"},   {SDLK_BACKSPACE, 0, 8, "\x7f"},
        {SDLK_a, 0, 'a', "a"},            {SDLK_a, KMOD_LSHIFT, 'A', "A"},
        {SDLK_PAGEUP, KMOD_RCTRL, 0, ""},  // scrolls back instead
        {SDLK_F1, 0, 0, ""},
    };
    for (auto c : cases) {
        got.clear();
        SDL_Event ev{};
        ev.type = ev.key.type = SDL_KEYDOWN;
        ev.key.keysym.sym = c.sym;
        ev.key.keysym.mod = SDLMod(c.mod);
        ev.key.keysym.unicode = Uint16(c.unicode);
        ASSERT_EQ(SDL_PushEvent(&ev), 0);
        sdl_refresh(&ds);
        EXPECT_EQ(got, c.bytes) << c.sym;
    }
    // sdl_process_key runs only for a graphic console, so no scancode may have been sent.
    EXPECT_TRUE(keys.empty());
}

TEST_F(sdl_test, CtrlAltFTogglesFullScreenWithTheGrab)
{
    open();
    key(SDL_KEYDOWN, SDLK_LCTRL, x_lctrl, KMOD_LCTRL);
    key(SDL_KEYDOWN, SDLK_LALT, x_lalt, KMOD_LCTRL | KMOD_LALT);
    key(SDL_KEYDOWN, SDLK_f, x_f, KMOD_LCTRL | KMOD_LALT);
    sdl_refresh(&ds);
    EXPECT_EQ(gui_fullscreen, 1);
    EXPECT_EQ(gui_grab, 1);
    EXPECT_EQ(invalidated, 1);
    EXPECT_TRUE(real_screen->flags & SDL_FULLSCREEN);
    // F is pressed again with the modifiers still held. gui_keysym is already set, but sdl_keydown
    // looks for hot keys regardless.
    key(SDL_KEYDOWN, SDLK_f, x_f, KMOD_LCTRL | KMOD_LALT);
    sdl_refresh(&ds);
    EXPECT_EQ(gui_fullscreen, 0);
    // There was no grab before full screen, so leaving it ends the one it took.
    EXPECT_EQ(gui_grab, 0);
    EXPECT_FALSE(real_screen->flags & SDL_FULLSCREEN);
}

TEST_F(sdl_test, LosingInputFocusEndsTheGrabUnlessFullScreenStartTookIt)
{
    // Starting in full screen takes the grab by itself and exempts it from focus loss; a windowed
    // start needs sdl_grab_start first.
    const struct {
        int full_screen, grab_after;
    } cases[] = {{0, 0}, {1, 1}};
    for (auto c : cases) {
        reset_window_state();
        open(c.full_screen);
        if (!c.full_screen)
            sdl_grab_start();
        ASSERT_EQ(gui_grab, 1);
        focus(0, SDL_APPINPUTFOCUS);
        sdl_refresh(&ds);
        EXPECT_EQ(gui_grab, c.grab_after) << c.full_screen;
        // Pointer input is off in both cases, even where the grab stays.
        EXPECT_EQ(mouse_active, 0) << c.full_screen;
    }
}

TEST_F(sdl_test, AnIconifiedWindowIsRefreshedLessOften)
{
    open();
    // SDL_APPACTIVE alone stands for iconifying; it changes the timer but neither the grab nor
    // mouse_active.
    focus(0, SDL_APPACTIVE);
    sdl_refresh(&ds);
    EXPECT_EQ(ds.gui_timer_interval, 500);
    EXPECT_EQ(ds.idle, 1);
    focus(1, SDL_APPACTIVE);
    sdl_refresh(&ds);
    EXPECT_EQ(ds.gui_timer_interval, 0);  // the default 30 ms
    EXPECT_EQ(ds.idle, 0);
}

TEST_F(sdl_test, AnAbsoluteDeviceGetsPositionsScaledToItsRange)
{
    open();
    add_mouse(1);
    sdl_grab_start();
    // The window is 640 wide, so x = 639 is the last column and maps to 639 * 0x7fff / 639 =
    // 0x7fff.
    SDL_WarpMouse(639, 0);
    sdl_refresh(&ds);
    ASSERT_EQ(mice.size(), 1u);
    EXPECT_EQ(mice[0].dx, 0x7fff);
    EXPECT_EQ(mice[0].dy, 0);
    EXPECT_EQ(absolute_enabled, 1);
    // The first report to an absolute device ends the grab, as such a device follows the host
    // pointer without one.
    EXPECT_EQ(gui_grab, 0);
    SDL_WarpMouse(320, 399);
    press(SDL_BUTTON_RIGHT);
    sdl_refresh(&ds);
    // The warp and the press each add a report. Both read the current position; 320 becomes 320 *
    // 32767 / 639 = 16409.
    ASSERT_EQ(mice.size(), 3u);
    EXPECT_EQ(mice[1].dx, 320 * 0x7fff / 639);
    EXPECT_EQ(mice[1].dy, 0x7fff);
    EXPECT_EQ(mice[2].buttons, MOUSE_EVENT_RBUTTON);
    // An extent of 1 would otherwise divide by zero.
    EXPECT_EQ(sdl_absolute_position(0, 1), 0);  // a one-pixel window
}

TEST_F(sdl_test, ARelativeDeviceGetsMotionWhileGrabbed)
{
    open();
    add_mouse(0);
    SDL_WarpMouse(100, 100);
    sdl_refresh(&ds);
    EXPECT_TRUE(mice.empty());  // not grabbed: the host keeps the pointer
    // This click only takes the grab. sdl_grab_start also discards the motion so far, so the move
    // to 100, 100 does not show up in the next deltas.
    press(SDL_BUTTON_LEFT);
    sdl_refresh(&ds);
    EXPECT_EQ(gui_grab, 1);  // a left click grabs
    EXPECT_TRUE(mice.empty());
    SDL_WarpMouse(110, 95);
    press(SDL_BUTTON_WHEELDOWN);
    sdl_refresh(&ds);
    // Motion first, 110 - 100 = 10 and 95 - 100 = -5, then the wheel as a report of its own with
    // dz 1.
    ASSERT_EQ(mice.size(), 2u);
    EXPECT_EQ(mice[0].dx, 10);
    EXPECT_EQ(mice[0].dy, -5);
    EXPECT_EQ(mice[1].dz, 1);
}

// The dummy driver's window has 8 bits a pixel, which the scaler refuses:
// a resize then ends the process. The X11 test resizes a 32-bit window.
TEST_F(sdl_test, ResizingAnEightBitWindowEndsTheProcess)
{
    open();
    ASSERT_EQ(real_screen->format->BitsPerPixel, 8);
    SDL_Event ev{};
    ev.type = SDL_VIDEORESIZE;
    ev.resize.w = 1000;
    ev.resize.h = 700;
    SDL_PushEvent(&ev);
    // The refresh runs in a child process, so the exit does not take the test program with it.
    EXPECT_EXIT(sdl_refresh(&ds), testing::ExitedWithCode(1),
                "^pixel format not supported\nZoom blit failed: .*\n$");
}

TEST_F(sdl_test, ClosingTheWindowAsksForAShutdownUnlessNoQuit)
{
    open();
    // The refusing setting comes first, so a request seen in that round cannot stem from the
    // accepted one.
    for (int quit_off : {1, 0}) {
        no_quit = quit_off;
        (void)gorf_shutdown_requested();
        SDL_Event ev{};
        ev.type = SDL_QUIT;
        SDL_PushEvent(&ev);
        sdl_refresh(&ds);
        EXPECT_EQ(gorf_shutdown_requested(), !quit_off) << quit_off;
    }
    // Handling the accepted close also started the machine.
    vm_stop(0);
}

// Without a reachable display, whichever video driver SDL would pick.
TEST(sdl_start, WithoutADisplayStartUpEnds)
{
    // This style runs the test binary afresh for the child instead of only forking, so SDL as set
    // up by earlier tests is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process without SDL started
    for (const char *driver : {"x11", ""}) {
        EXPECT_EXIT(
            {
                if (*driver)
                    setenv("SDL_VIDEODRIVER", driver, 1);
                else
                    unsetenv("SDL_VIDEODRIVER");
                unsetenv("DISPLAY");
                DisplayState ds{};
                sdl_display_init(&ds, 0, 0, 0);
            },
            testing::ExitedWithCode(1), "^Could not initialize SDL - exiting\n$")
            << driver;
    }
}

}  // namespace
