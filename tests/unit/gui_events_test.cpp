// The GUI event queue: the event! layout, offsets scaled to logical units
// (wheel counts not), the one coalescing rule for time events, events of a
// freed window dropped, the queue emptied with the last window; and the
// headless clipboard's line ends.
#include "graphics/face.h"
#include "graphics/gui_events.h"
#include "graphics/window_table.h"
#include "core/context.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class GuiEvents : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
        clear_gui_event_queue();
        face = alloc_root_cell();
        *face = *do_string_global("make system/standard/face [size: 100x50 span: 200x150]");
        record = open_window_record(face);
    }
    void TearDown() override { free_window_slot(record); }

    // What the language reads from the event taken next, by a path.
    static std::string field_of_next(const char* field) {
        Value e;
        if (!take_gui_event(&e)) return "empty";
        do_string_global("gui-test-event: none");  // defines the word when this test runs alone
        *global_value_cell(intern_word("gui-test-event")) = e;
        std::string code = std::string("mold gui-test-event/") + field;
        Value* r = do_string_global(code.c_str());
        return std::string(ser_chars(val_series(r)) + val_index(r), val_length(r));
    }

    Value* face = nullptr;
    WindowRecord* record = nullptr;
};

TEST_F(GuiEvents, LayoutAndScaling) {
    post_gui_event(record, EVT_DOWN, 0, 0, 10, 11, EVENT_FLAG_DOUBLE_CLICK | EVENT_FLAG_SHIFT | 0x0F, 1234);
    Value e;
    ASSERT_TRUE(take_gui_event(&e));
    EXPECT_EQ(val_type(&e), T_EVENT);
    EXPECT_EQ(e.flags, EVENT_FLAG_DOUBLE_CLICK | EVENT_FLAG_SHIFT);  // the low four bits are cleared
    EXPECT_EQ(val_event_type(&e), (uint32_t)EVT_DOWN);
    EXPECT_EQ(val_event_window(&e), record->slot);
    EXPECT_EQ(val_event_offset(&e), 20u | 33u << 16);  // x 2.0 and y 3.0 scale, rounded
    EXPECT_EQ(val_event_time(&e), 1234u);
    post_gui_event(record, EVT_SCROLL_LINE, 0, 0, 0, 3, 0, 0);
    EXPECT_EQ(field_of_next("offset"), "0x3");  // wheel counts are not scaled
    post_gui_event(record, EVT_SCROLL_LINE, 0, 0, 0, -2, 0, 0);
    EXPECT_EQ(field_of_next("offset"), "0x-2");
    post_gui_event(record, EVT_KEY, 0, 26, 0, 0, 0, 0);  // the down arrow: word 241
    post_gui_event(record, EVT_DOWN, 0, 0, 0, 0, 0, 0);
    post_gui_event(record, EVT_KEY, 'a', 0, 0, 0, EVENT_FLAG_CONTROL, 0);
    EXPECT_EQ(field_of_next("key"), "down");
    EXPECT_EQ(field_of_next("key"), "none");
    EXPECT_EQ(field_of_next("key"), "#\"a\"");
    post_gui_event(record, EVT_CLOSE, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(field_of_next("type"), "close");
    post_gui_event(record, EVT_MOVE, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(field_of_next("face/size"), "100x50");
}

TEST_F(GuiEvents, TimeEventsCoalesceAndMovesDoNot) {
    post_gui_event(record, EVT_TIME, 0, 0, 0, 0, 0, 1);
    post_gui_event(record, EVT_MOVE, 0, 0, 1, 0, 0, 2);
    post_gui_event(record, EVT_MOVE, 0, 0, 2, 0, 0, 3);
    post_gui_event(record, EVT_TIME, 0, 0, 0, 0, 0, 4);
    ASSERT_EQ(gui_event_count(), 3u);
    Value e;
    uint32_t times[3];
    for (uint32_t& t : times) { ASSERT_TRUE(take_gui_event(&e)); t = val_event_time(&e); }
    EXPECT_EQ(times[0], 2u);
    EXPECT_EQ(times[1], 3u);
    EXPECT_EQ(times[2], 4u);
    EXPECT_FALSE(take_gui_event(&e));
}

TEST_F(GuiEvents, FreedWindowsPostNothingAndTheLastEmptiesTheQueue) {
    Value other = *do_string_global("make system/standard/face [size: 10x10]");
    push_gc_protect(&other);
    WindowRecord* second = open_window_record(&other);
    WindowRecord stale = *second;
    post_gui_event(second, EVT_DOWN, 0, 0, 0, 0, 0, 0);
    free_window_slot(second);
    EXPECT_EQ(gui_event_count(), 1u);  // another window stays open: its events stay
    post_gui_event(&stale, EVT_DOWN, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(gui_event_count(), 1u);
    free_window_slot(record);
    record = nullptr;
    EXPECT_EQ(gui_event_count(), 0u);
}

TEST_F(GuiEvents, ClipboardLineEnds) {
    const char text[] = "a\nb\r\nc\rd";
    set_clipboard_text(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    Series* back = get_clipboard_text();
    EXPECT_EQ(std::string(ser_chars(back), back->tail), "a\nb\ncd");
}

}  // namespace
