// Window records: sizing and scale from size and span, the window options
// (each bad one halts with its boot message and leaves the slot free), a
// full table, and face lists that refuse a face attached twice.
#include "graphics/compositor.h"
#include "graphics/face.h"
#include "graphics/window_table.h"
#include "core/types/image.h"
#include "core/diag.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The output hook is a plain function with no context argument, so the captured text collects in
// this variable. Tests clear it before each capture.
std::string printed;
void capture(const char* bytes, size_t length) { printed.append(bytes, length); }

// The tests open window records directly, without creating a window on the host. Each has to free
// its slots again, because the window table is shared by the whole binary and several tests expect
// it to be empty at the end.
class WindowTable : public ::testing::Test {
protected:
    void SetUp() override { boot_full(); }

    // A face made by the script text (evaluated globally), kept in a root cell.
    static Value* face(const char* spec) {
        // There is one static cell for all calls: a second `face` call overwrites the first face,
        // and earlier pointers then show the new one. A test that needs two faces at once must
        // keep the other elsewhere.
        static Value* cell = alloc_root_cell();
        std::string text = std::string("make system/standard/face [") + spec + "]";
        *cell = *do_string_global(text.c_str());
        return cell;
    }
    // Opens a record for the face: 0 when it opened (and, without `kept`,
    // was freed again), else 1 with the printed halt message in `printed`.
    static int open_code(const char* spec, WindowRecord** kept = nullptr) {
        Value* f = face(spec);
        printed.clear();
        // Made before the `try`, so that the handler can put the interpreter's state back to this
        // point after a halt.
        CatchFrame frame;
        OutputHook saved = console_output;
        console_output = capture;
        try {
            WindowRecord* r = open_window_record(f);
            // The console hook is put back on both ways out, or later output would keep going to
            // `printed`.
            console_output = saved;
            if (kept) *kept = r;
            else free_window_slot(r);
            return 0;
        } catch (const HaltToErrorLevel&) {
            frame.restore();
            // Flushed while the capture hook is still set, so that buffered text of the halt
            // message ends up in `printed` and not on the console.
            flush_console_output();
            console_output = saved;
            return 1;
        }
    }
};

TEST_F(WindowTable, SizeAndSpanGiveTheScale) {
    WindowRecord* r = nullptr;
    // The scale is span over size: 800 / 400 and 600 / 300 both give 2.
    ASSERT_EQ(open_code("size: 400x300 span: 800x600", &r), 0);
    EXPECT_DOUBLE_EQ(r->x_scale, 2.0);
    EXPECT_DOUBLE_EQ(r->y_scale, 2.0);
    const ImageHeader* h = image_header(window_cells(r) + WR_IMAGE);
    EXPECT_EQ(h->width, 400);
    EXPECT_EQ(h->height, 300);
    EXPECT_EQ(image_pixels(window_cells(r) + WR_IMAGE)[0], 0u);
    free_window_slot(r);
    // A span narrower than the size does not shrink the window: 300 / 400 would be 0.75, but the
    // scale stays 1 and the logical width is 400.
    ASSERT_EQ(open_code("size: 400x300 span: 300x300", &r), 0);
    EXPECT_DOUBLE_EQ(r->x_scale, 1.0);
    EXPECT_EQ(val_pair_x(window_cells(r) + WR_LOGICAL_SIZE), 400);
    free_window_slot(r);
    Value* f = face("size: 10x10");
    // With neither size nor offset, opening the record writes the defaults back into the face:
    // 640x400 at 20x20, the old offset included.
    set_none(face_field(f, FF_SIZE));
    set_none(face_field(f, FF_OFFSET));
    r = open_window_record(f);
    EXPECT_EQ(val_pair_x(face_field(f, FF_SIZE)), 640);
    EXPECT_EQ(val_pair_y(face_field(f, FF_SIZE)), 400);
    EXPECT_EQ(val_pair_x(face_field(f, FF_OFFSET)), 20);
    EXPECT_EQ(val_pair_y(face_field(f, FF_OLD_OFFSET)), 20);
    free_window_slot(r);
    EXPECT_EQ(open_window_count(), 0u);
}

TEST_F(WindowTable, WindowOptions) {
    // `code` is the number of the expected boot message, 0 when the record should open; `flags`
    // matters only in that case.
    struct Case { const char* spec; int code; int32_t flags; } cases[] = {
        {"options: [resize no-title]", 0, WF_RESIZE | WF_NO_TITLE},
        {"options: 'all-over", 0, WF_ALL_OVER},
        {"options: [no-border activate-on-show]", 0, WF_NO_BORDER | WF_ACTIVATE_ON_SHOW},
        {"options: [parent]", 30, 0},
        {"options: [min-size]", 32, 0},
        {"options: [min-size 5]", 32, 0},
        {"options: [resize unknown-word]", 29, 0},
        {"options: [resize 5]", 29, 0},
        {"options: reduce ['parent 5]", 31, 0},
        {"options: 7", 0, 0},  // neither a word nor a block: no options
    };
    for (const Case& c : cases) {
        WindowRecord* r = nullptr;
        int code = open_code(c.spec, &r);
        // `open_code` tells only success from a halt, so every non-zero message number maps to 1.
        // Which message it was is checked through the printed text below.
        EXPECT_EQ(code, c.code == 0 ? 0 : 1) << c.spec;
        if (code == 0) {
            // The flags are compared whole, without a mask, so an option that sets an extra flag
            // fails as well.
            EXPECT_EQ(val_int(window_cells(r) + WR_FLAGS), c.flags) << c.spec;
            free_window_slot(r);
        } else {
            EXPECT_NE(printed.find(boot_message_text(c.code)), std::string::npos) << c.spec << ": " << printed;
        }
        EXPECT_EQ(open_window_count(), 0u) << c.spec;
    }
    WindowRecord* r = nullptr;
    // `reduce` turns the word `none` into the value, which is accepted as a parent and stored as a
    // logic. A bare `parent` with nothing after it halts instead.
    ASSERT_EQ(open_code("options: reduce ['parent none 'min-size 10x20]", &r), 0);
    EXPECT_EQ(val_type(window_cells(r) + WR_PARENT), T_LOGIC);
    EXPECT_EQ(val_pair_y(window_cells(r) + WR_MIN_SIZE), 20);
    free_window_slot(r);
}

TEST_F(WindowTable, FullTableHalts) {
    Value* f = face("size: 1x1");
    // The same face can fill every slot because opening a record does not attach the face to it;
    // only attaching refuses a face that is in use.
    for (uint32_t i = 0; i < WINDOW_SLOTS; ++i) ASSERT_NE(open_window_record(f), nullptr);
    CatchFrame frame;
    int halted = 0;
    printed.clear();
    OutputHook saved = console_output;
    console_output = capture;
    try {
        open_window_record(f);
    } catch (const HaltToErrorLevel&) {
        frame.restore();
        // The hook is still `capture` here, and is put back only after the handler, so the halt
        // message is caught.
        flush_console_output();
        halted = 1;
    }
    console_output = saved;
    EXPECT_EQ(halted, 1);
    EXPECT_NE(printed.find("Too many windows open"), std::string::npos) << printed;
    // The records' pointers were not kept, so the slots are freed by index.
    for (uint32_t i = 0; i < WINDOW_SLOTS; ++i) free_window_slot(window_record_at(i));
    EXPECT_EQ(open_window_count(), 0u);
}

TEST_F(WindowTable, FaceAttachedTwiceIsRefused) {
    Value* f = face("size: 4x4 pane: make system/standard/face [text: \"twice\"]");
    WindowRecord* a = open_window_record(f);
    attach_face_tree(a, f, NONE_VALUE);
    EXPECT_TRUE(record_has_face(a, face_field(f, FF_PANE)));
    EXPECT_EQ(find_face_window(face_field(f, FF_PANE)), a);
    attach_face_tree(a, f, NONE_VALUE);  // afresh into the same record
    // This face is not made with `face`, which would overwrite `f` in the shared cell. As a local
    // value it has to be protected from the collector by hand.
    Value other = *do_string_global("make system/standard/face []");
    push_gc_protect(&other);
    *face_field(&other, FF_PANE) = *face_field(f, FF_PANE);
    WindowRecord* b = open_window_record(&other);
    CatchFrame frame;
    int code = 0;
    try {
        // `other` itself is new, but its pane is the face already attached to `a`, so the refusal
        // must come from walking down the tree.
        attach_face_tree(b, &other, NONE_VALUE);
    } catch (const RaisedError&) {
        frame.restore();
        code = val_int(error_slot(thrown_error, ES_CODE));
    }
    EXPECT_EQ(code, 333);
    free_window_slot(a);
    free_window_slot(b);
}

TEST_F(WindowTable, RatesGoWithTheirWindow) {
    Value* f = face("size: 2x2 rate: 10 pane: make system/standard/face [size: 1x1 rate: 5]");
    // The rate list is shared by all windows, so the test compares against its length at the start
    // and does not assume an empty list.
    uint32_t before = val_series(gui_root(GUI_RATE_LIST))->tail;
    WindowRecord* r = open_window_record(f);
    attach_face_tree(r, f, NONE_VALUE);
    EXPECT_EQ(val_series(gui_root(GUI_RATE_LIST))->tail, before + 4);  // two faces, two cells each
    // Freeing the slot must take out the entries of both faces, the nested pane's included, so the
    // length falls back by four.
    free_window_slot(r);
    EXPECT_EQ(val_series(gui_root(GUI_RATE_LIST))->tail, before);
    face_to_image(f);  // a temporary window: no rate stays behind
    EXPECT_EQ(val_series(gui_root(GUI_RATE_LIST))->tail, before);
}

}  // namespace
