// The window procedure over the headless backend: injected input becomes the
// events the system posts (double clicks, captures, deactivation, wheel notches,
// size-move loops, keys), and a flush puts the backing image on the screen.
#include "core/context.h"
#include "graphics/compositor.h"
#include "graphics/face.h"
#include "graphics/gui_events.h"
#include "graphics/window_proc.h"
#include "graphics/window_table.h"
#include "host/window_host.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using K = WindowMessageKind;

// Gives each test an open 20x10 red window on the headless backend. A test injects messages with
// `inject`, `inject_key` or `wheel`, then calls `events` to dispatch them and read back what was
// posted. The face, the record and the handle all belong to the same window.
class WindowProc : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
        host_use_headless_windows();  // these tests inject input
        init_window_host();
        // The event queue outlives a single test, so what an earlier one left there would
        // otherwise turn up in this test's first `events` call.
        clear_gui_event_queue();
        // The face lives in a root cell, so the collector keeps it while later script calls
        // allocate.
        face = alloc_root_cell();
        *face = *do_string_global("make system/standard/face [size: 20x10 color: 255.0.0 edge: none]");
        record = open_window_record(face);
        open_gui_window(record, "test", nullptr);
        handle = window_handle_of(record);
    }
    void TearDown() override {
        // The window goes before the slot of its record. A test may already have destroyed the
        // window itself, so this call must also work on a record that has no window left.
        destroy_gui_window(record);
        free_window_slot(record);
    }

    void inject(K kind, int32_t x = 0, int32_t y = 0, bool shift = false, bool control = false) {
        WindowMessage m{kind};
        m.x = x;
        m.y = y;
        m.shift = shift;
        m.control = control;
        headless_inject(handle, m);
    }
    // Character keys fill `character` and named keys fill `special`; the one not used stays 0.
    void inject_key(K kind, uint32_t character, uint8_t special = 0) {
        WindowMessage m{kind};
        m.character = character;
        m.special = special;
        headless_inject(handle, m);
    }
    // The delta is signed: 120 units make a notch, and negative values turn towards the user.
    void wheel(int32_t delta, bool shift = false, bool control = false) {
        WindowMessage m{K::WHEEL};
        m.wheel_delta = delta;
        m.shift = shift;
        m.control = control;
        headless_inject(handle, m);
    }
    // The events posted since the last call, molded as type, offset and key.
    static std::string events() {
        // Injected messages become events only when they are dispatched, so this comes before the
        // queue is read.
        host_dispatch_window_messages();
        std::string out;
        Value e;
        while (take_gui_event(&e)) {
            do_string_global("gui-test-event: none");  // defines the word when this test runs alone
            *global_value_cell(intern_word("gui-test-event")) = e;
            // Only key events have their key molded; the others show "-". A left press at 1x2
            // reads "down 1x2 false -".
            Value* r = do_string_global(
                "form reduce [gui-test-event/type gui-test-event/offset gui-test-event/double-click "
                "either gui-test-event/type = 'key [mold gui-test-event/key] [\"-\"]]");
            if (!out.empty()) out += " | ";
            // The text starts at the value's index, not at the head of its series. It is copied
            // out before the next round runs more script.
            out.append(ser_chars(val_series(r)) + val_index(r), val_length(r));
        }
        return out;
    }

    Value* face = nullptr;
    WindowRecord* record = nullptr;
    WindowHandle handle = 0;
};

TEST_F(WindowProc, OpeningMakesAnOpenActiveWindow) {
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(val_int(window_cells(record) + WR_FLAGS) & (WF_OPEN | WF_ACTIVE), WF_OPEN | WF_ACTIVE);
    EXPECT_STREQ(headless_title(handle), "test");
}

TEST_F(WindowProc, ButtonsAndCapture) {
    inject(K::LEFT_DOWN, 1, 2);
    inject(K::LEFT_UP, 1, 2);
    // A double click takes the place of the second press: it posts `down` with the double-click
    // flag true, and the release after it is an ordinary `up`.
    inject(K::LEFT_DOUBLE, 1, 2);
    inject(K::LEFT_UP, 1, 2);
    EXPECT_EQ(events(), "down 1x2 false - | up 1x2 false - | down 1x2 true - | up 1x2 false -");
    // The left button takes the capture here and holds it until its own release, so only two of
    // the six messages in this group post events. The last one, a right double click, posts
    // nothing either.
    inject(K::LEFT_DOWN, 3, 3);
    inject(K::RIGHT_DOWN, 3, 3);  // the other button is captured: nothing
    inject(K::RIGHT_UP, 3, 3);
    inject(K::LEFT_UP, 4, 4);
    inject(K::LEFT_UP, 4, 4);     // no capture left: nothing
    inject(K::RIGHT_DOUBLE, 4, 4);
    EXPECT_EQ(events(), "down 3x3 false - | up 4x4 false -");
}

TEST_F(WindowProc, DeactivationReleasesTheCaptureOrMovesAway) {
    // With a button held, losing activation first posts the missing `up` at the place of the
    // press, 5x6, and then `inactive`. Without a capture, as in the second half, a move to
    // 32767x32767 takes the pointer away from the faces instead.
    inject(K::LEFT_DOWN, 5, 6);
    inject(K::DEACTIVATE);
    EXPECT_EQ(events(), "down 5x6 false - | up 5x6 false - | inactive 0x0 false -");
    inject(K::LEFT_DOWN, 5, 6);  // inactive: nothing
    inject(K::ACTIVATE);
    inject(K::DEACTIVATE);
    EXPECT_EQ(events(), "active 0x0 false - | move 32767x32767 false - | inactive 0x0 false -");
}

TEST_F(WindowProc, WheelNotches) {
    // Each full notch of -120 towards the user scrolls three lines down, hence 0x3 for each of the
    // three.
    for (int i = 0; i < 3; ++i) wheel(-120);
    // Half a notch posts nothing yet but is kept. The next -60 completes -120, and the shift state
    // of that second message decides the event: one line, not three.
    wheel(-60);
    wheel(-60, true);        // the halves make one notch, with shift one line
    wheel(120, false, true);  // away from the user with control: a page up
    EXPECT_EQ(events(), "scroll-line 0x3 false - | scroll-line 0x3 false - | scroll-line 0x3 false - | "
                        "scroll-line 0x1 false - | scroll-page 0x-1 false -");
}

TEST_F(WindowProc, WindowChanges) {
    inject(K::MINIMIZED);
    // The move to -32000x-32000 that follows minimizing posts no `offset` event; only the real
    // move to 40x50 does.
    inject(K::MOVE, -32000, -32000);
    inject(K::MOVE, 40, 50);
    // Sizes that arrive inside the size-move loop are held back: two of them give a single
    // `resize` when the loop ends.
    inject(K::ENTER_SIZE_MOVE);
    inject(K::SIZE, 30, 30);
    inject(K::SIZE, 31, 31);
    inject(K::EXIT_SIZE_MOVE);
    inject(K::CLOSE);
    EXPECT_EQ(events(), "minimize 0x0 false - | offset 40x50 false - | resize 0x0 false - | close 0x0 false -");
    EXPECT_NE(val_int(window_cells(record) + WR_FLAGS) & WF_OPEN, 0);  // close only asks
}

TEST_F(WindowProc, Keys) {
    inject_key(K::CHAR, 'a');
    // Character 127 arrives as the backspace character `^H`, whereas the delete key has a message
    // of its own and arrives as `^~`.
    inject_key(K::CHAR, 127);
    inject_key(K::DELETE_KEY, 0);
    inject_key(K::SPECIAL_KEY, 0, (uint8_t)SpecialKey::DOWN);
    // Function keys are numbered on from F1, so F1 + 11 is f12. One step further is past the last
    // key and posts nothing.
    inject_key(K::SPECIAL_KEY, 0, (uint8_t)SpecialKey::F1 + 11);
    inject_key(K::SPECIAL_KEY, 0, (uint8_t)SpecialKey::F1 + 12);  // no such key
    inject_key(K::SPECIAL_KEY, 0, (uint8_t)SpecialKey::PAGE_UP);
    EXPECT_EQ(events(), "key 0x0 false #\"a\" | key 0x0 false #\"^H\" | key 0x0 false #\"^~\" | "
                        "key 0x0 false down | key 0x0 false f12 | key 0x0 false page-up");
}

TEST_F(WindowProc, FlushPutsTheBackingImageOnTheScreen) {
    // The whole 20x10 window is marked as damaged, so every pixel is drawn, up to index 199 (9 ×
    // 20 + 19), the last one.
    region_add_rect(record->damage, 0, 0, 20, 10);
    redraw_gui_window(record);
    std::vector<uint32_t> screen;
    int32_t w, h;
    ASSERT_TRUE(headless_screen(handle, &screen, &w, &h));
    ASSERT_EQ(w, 20);
    ASSERT_EQ(h, 10);
    EXPECT_EQ(screen[0], 0xFF0000u);
    EXPECT_EQ(screen[199], 0xFF0000u);
    // Only the damage goes to the screen.
    Value* colour = face_field(face, FF_COLOR);
    // The tuple is changed in place from 255.0.0 to 0.0.255, so the face is blue from now on, but
    // only the damaged strip may show it.
    val_tuple(colour)[0] = 0;
    val_tuple(colour)[2] = 255;
    region_add_rect(record->damage, 0, 0, 5, 1);
    redraw_gui_window(record);
    ASSERT_TRUE(headless_screen(handle, &screen, &w, &h));
    // The damage is 5x1, so pixel 4 is the last blue one. Pixel 5 lies to its right and pixel 20
    // starts the second row; both stay red.
    EXPECT_EQ(screen[4], 0x0000FFu);
    EXPECT_EQ(screen[5], 0xFF0000u);
    EXPECT_EQ(screen[20], 0xFF0000u);
}

TEST_F(WindowProc, DestroyLeavesNoHandle) {
    // The timer is started first, so that the flag check below shows that destroying the window
    // clears `WF_TIMER` along with `WF_OPEN`.
    set_window_timer(record, true);
    EXPECT_TRUE(headless_timer_running(handle));
    destroy_gui_window(record);
    EXPECT_EQ(window_handle_of(record), 0u);
    EXPECT_EQ(val_int(window_cells(record) + WR_FLAGS) & (WF_OPEN | WF_TIMER), 0);
    std::vector<uint32_t> screen;
    int32_t w, h;
    EXPECT_FALSE(headless_screen(handle, &screen, &w, &h));
}

}  // namespace
