// Event dispatch through injected input: the headless window's messages
// become events, and doing each one calls the feels the system calls (over,
// away, engage for presses, drags, releases, keys, wheel turns and timers),
// through the detect filters; a close event closes the window.
#include "core/context.h"
#include "graphics/face.h"
#include "graphics/gui_events.h"
#include "graphics/window_proc.h"
#include "graphics/window_table.h"
#include "host/window_host.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

Value* do_event(const Value* event);

namespace {

using K = WindowMessageKind;

const char SETUP[] = R"(
    dispatch-log: copy []
    logging-feel: make system/standard/face/feel [
        over: func [f o p] [append dispatch-log reduce [f/text either o ['over] ['away] p]]
        engage: func [f a e] [append dispatch-log reduce [f/text a e/offset]]
    ]
    face-a: make system/standard/face [offset: 0x0 size: 10x10 text: "A" edge: none feel: logging-feel]
    face-b: make system/standard/face [offset: 20x0 size: 10x10 text: "B" edge: none feel: logging-feel]
    dispatch-window: make system/standard/face [offset: 0x0 size: 40x20 edge: none pane: reduce [face-a face-b]]
    append clear system/view/screen-face/pane dispatch-window
    show system/view/screen-face
)";

class EventDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
        host_use_headless_windows();  // these tests inject input
        init_window_host();
        clear_gui_event_queue();
        do_string_global(SETUP);
        window = global_value_cell(intern_word("dispatch-window"));
        record = find_face_window(window);
        ASSERT_NE(record, nullptr);
        handle = window_handle_of(record);
    }
    void TearDown() override {
        do_string_global("clear system/view/screen-face/pane show system/view/screen-face");
    }

    void inject(K kind, int32_t x = 0, int32_t y = 0) {
        WindowMessage m{kind};
        m.x = x;
        m.y = y;
        headless_inject(handle, m);
    }
    // Does every queued event; answers the log molded and clears it.
    static std::string run() {
        host_dispatch_window_messages();
        Value e;
        while (take_gui_event(&e)) do_event(&e);
        Value* r = do_string_global("also mold dispatch-log clear dispatch-log");
        return std::string(ser_chars(val_series(r)) + val_index(r), val_length(r));
    }

    Value* window = nullptr;
    WindowRecord* record = nullptr;
    WindowHandle handle = 0;
};

TEST_F(EventDispatch, OverAndAway) {
    inject(K::MOUSE_MOVE, 2, 3);
    inject(K::MOUSE_MOVE, 4, 3);  // still over A: nothing new
    inject(K::MOUSE_MOVE, 22, 5);
    inject(K::MOUSE_MOVE, 35, 5);  // over the window face alone
    EXPECT_EQ(run(), "[\"A\" over 2x3 \"A\" away 22x5 \"B\" over 22x5 \"B\" away 35x5]");
}

TEST_F(EventDispatch, PressDragAndReleaseStayWithTheEngagedFace) {
    inject(K::LEFT_DOWN, 2, 3);
    inject(K::MOUSE_MOVE, 5, 5);
    inject(K::MOUSE_MOVE, 25, 5);
    inject(K::LEFT_UP, 26, 6);
    // B gets its over feel on the way (no engage); A keeps the engagement.
    EXPECT_EQ(run(), "[\"A\" down 2x3 \"A\" over 5x5 \"B\" over 25x5 \"A\" away 25x5 \"A\" up 26x6]");
    inject(K::LEFT_UP, 26, 6);  // nothing engaged: ignored
    EXPECT_EQ(run(), "[]");
}

TEST_F(EventDispatch, DetectFiltersAndKeys) {
    do_string_global("dispatch-window/feel: make dispatch-window/feel [detect: func [f e] [either e/type = 'down [none] [e]]]");
    inject(K::LEFT_DOWN, 2, 3);
    EXPECT_EQ(run(), "[]");
    do_string_global("system/view/focal-face: face-a system/view/caret: none");
    WindowMessage key{K::CHAR};
    key.character = 'x';
    headless_inject(handle, key);
    WindowMessage wheel{K::WHEEL};
    wheel.wheel_delta = -120;
    headless_inject(handle, wheel);
    EXPECT_EQ(run(), "[\"A\" scroll-line 0x3]");  // the key needs a caret
    do_string_global("system/view/caret: copy \"\"");
    headless_inject(handle, key);
    EXPECT_EQ(run(), "[\"A\" key 2x3]");  // a key keeps the pointer position
    do_string_global("system/view/focal-face: none system/view/caret: none");
}

TEST_F(EventDispatch, TimersAtTheFaceRate) {
    do_string_global("face-a/rate: 0 show face-a");
    EXPECT_TRUE(headless_timer_running(handle));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the 1 ms period
    inject(K::TIMER);
    EXPECT_EQ(run(), "[\"A\" time 0x0]");
    do_string_global("face-a/rate: none show face-a");
    EXPECT_FALSE(headless_timer_running(handle));
}

TEST_F(EventDispatch, CloseClosesTheWindow) {
    inject(K::CLOSE);
    run();
    EXPECT_EQ(find_face_window(window), nullptr);
    EXPECT_EQ(open_window_count(), 0u);
    Value* n = do_string_global("length? system/view/screen-face/pane");
    EXPECT_EQ(val_int(n), 0);
    inject(K::LEFT_DOWN, 1, 1);  // the window is gone: nothing posted, nothing done
    EXPECT_EQ(run(), "[]");
}

TEST_F(EventDispatch, AWindowWhoseTreeFailsIsNotLeftOpen) {
    uint32_t before = open_window_count();
    Value* r = do_string_global(R"(
        reused-face: make system/standard/face [size: 1x1]
        append system/view/screen-face/pane make system/standard/face [pane: reduce [reused-face reused-face]]
        error? try [show system/view/screen-face]
    )");
    EXPECT_TRUE(val_logic(r));
    EXPECT_EQ(open_window_count(), before);
    do_string_global("remove back tail system/view/screen-face/pane");
}

}  // namespace
