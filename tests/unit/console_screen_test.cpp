// The console's screen buffer model: wrapping at the width, the scroll-back
// limit, the cursor operations and their clamps, resizing, and the text a
// copied selection gives.
#include "ports/console_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The cast keeps bytes above 127 from turning negative where char is signed.
void print(ConsoleScreen& s, const std::string& text) {
    for (char c : text) s.put_char((uint8_t)c);
}

// Goes to column 0 before moving down, so the next text starts at the left edge; the row is left
// to next_line.
void print_line(ConsoleScreen& s, const std::string& text) {
    print(s, text);
    s.set_cursor(0, ConsoleScreen::UNCHANGED);
    s.next_line();
}

// Rows come back padded to the full width. A row of blanks has no last character to find and gives
// an empty string.
std::string trimmed(const std::string& row) {
    size_t n = row.find_last_not_of(' ');
    return n == std::string::npos ? "" : row.substr(0, n + 1);
}

TEST(ConsoleScreen, StartsBlankWithTheDefaults) {
    ConsoleScreen s;
    EXPECT_EQ(s.width(), 80);
    EXPECT_EQ(s.lines(), 400);
    EXPECT_EQ(s.row_text(0), std::string(80, ' '));
    EXPECT_EQ(s.row_text(399), std::string(80, ' '));
}

TEST(ConsoleScreen, TheEightiethCharacterWrapsAtOnce) {
    ConsoleScreen s;
    // 79 characters fill columns 0 to 78. The next one lands in column 79 and moves the cursor
    // down at once, without waiting for another character.
    print(s, std::string(79, 'a'));
    EXPECT_EQ(s.cursor_column(), 79);
    EXPECT_EQ(s.cursor_row(), 0);
    s.put_char('b');
    EXPECT_EQ(s.cursor_column(), 0);
    EXPECT_EQ(s.cursor_row(), 1);
    s.put_char('c');
    EXPECT_EQ(s.row_text(0), std::string(79, 'a') + "b");
    EXPECT_EQ(trimmed(s.row_text(1)), "c");
}

TEST(ConsoleScreen, FourHundredFiftyLinesKeepTheLastFourHundredRows) {
    ConsoleScreen s;
    for (int i = 1; i <= 450; ++i) print_line(s, "line " + std::to_string(i));
    // The cursor stays on the last row, below the 400 rows of output kept
    // (lines 52 to 450; the 400th row is the one the cursor is on).
    EXPECT_EQ(s.cursor_row(), 399);
    EXPECT_EQ(trimmed(s.row_text(0)), "line 52");
    EXPECT_EQ(trimmed(s.row_text(398)), "line 450");
    EXPECT_EQ(trimmed(s.row_text(399)), "");
    // The view is 25 rows high and ends at the last row, so its top is row 375.
    EXPECT_EQ(s.top_row(), 400 - 25);
    EXPECT_EQ(s.output_top(), s.top_row());
}

TEST(ConsoleScreen, PrintingAfterScrollingBackReturnsToTheOutput) {
    ConsoleScreen s;
    // The output must be long enough for the view to move up by 50 without meeting the top.
    for (int i = 0; i < 100; ++i) print_line(s, "x");
    int output_top = s.top_row();
    s.scroll_vertical(-50);
    EXPECT_EQ(s.top_row(), output_top - 50);
    // Writing one character is enough to bring the view back; no new line is needed.
    s.put_char('y');
    EXPECT_EQ(s.top_row(), output_top);
    s.page_up();
    EXPECT_EQ(s.top_row(), output_top - 25);
    // Moves far past either end stop at row 0 and at maximum_top.
    s.scroll_vertical(-1000);
    EXPECT_EQ(s.top_row(), 0);
    s.scroll_vertical(1000);
    EXPECT_EQ(s.top_row(), s.maximum_top());
}

TEST(ConsoleScreen, CursorMovesAreClamped) {
    // One screen serves all the cases, as each move first sets its own position. Nothing is
    // printed, so the view stays at the top and moving down stops at row 24, not at the last
    // buffer row, 399.
    ConsoleScreen s;
    struct Case { const char* what; void (*move)(ConsoleScreen&); int column, row; };
    const Case cases[] = {
        {"left past 0", [](ConsoleScreen& c) { c.set_cursor(5, 5); c.cursor_left(10); }, 0, 5},
        {"right past the width", [](ConsoleScreen& c) { c.set_cursor(5, 5); c.cursor_right(100); }, 79, 5},
        {"up past the top", [](ConsoleScreen& c) { c.set_cursor(5, 5); c.cursor_up(10); }, 5, 0},
        {"down past the view", [](ConsoleScreen& c) { c.set_cursor(5, 5); c.cursor_down(100); }, 5, 24},
        {"set beyond the view", [](ConsoleScreen& c) { c.set_cursor(200, 200); }, 79, 24},
        {"set negative", [](ConsoleScreen& c) { c.set_cursor(-3, -3); }, 0, 0},
        {"only the row", [](ConsoleScreen& c) { c.set_cursor(7, 2); c.set_cursor(ConsoleScreen::UNCHANGED, 9); }, 7, 9},
        {"only the column", [](ConsoleScreen& c) { c.set_cursor(7, 2); c.set_cursor(3, ConsoleScreen::UNCHANGED); }, 3, 2},
    };
    for (const Case& c : cases) {
        c.move(s);
        ConsoleScreen::CursorReport r = s.get_cursor();
        EXPECT_EQ(r.column, c.column) << c.what;
        EXPECT_EQ(r.row, c.row) << c.what;
    }
}

TEST(ConsoleScreen, RowEditing) {
    // The buffer is 10 columns by 5 rows, and the view has the same size.
    ConsoleScreen s(10, 5, 5, 10);
    print(s, "abcdefghi");
    s.set_cursor(2, 0);
    // Removes "cde" from columns 2 to 4; "fghi" moves left and blanks fill the right end.
    s.delete_chars(3);
    EXPECT_EQ(s.row_text(0), "abfghi    ");
    s.insert_spaces(2);
    EXPECT_EQ(s.row_text(0), "ab  fghi  ");
    s.insert_spaces(20);  // what is pushed past the width is lost
    EXPECT_EQ(s.row_text(0), "ab        ");
    // Inserting did not move the cursor, so "xyz" starts at column 2 and the row reads "abxyz"
    // before the erase from column 3.
    print(s, "xyz");
    s.set_cursor(3, 0);
    s.erase_to_eol();
    EXPECT_EQ(s.row_text(0), "abx       ");
    s.clear_screen();
    EXPECT_EQ(s.row_text(0), std::string(10, ' '));
    EXPECT_EQ(s.cursor_column(), 0);
    // The cursor goes to the first row of the view, which need not be row 0 of the buffer.
    EXPECT_EQ(s.cursor_row(), s.top_row());
}

TEST(ConsoleScreen, ResizingKeepsTheLastRows) {
    ConsoleScreen s;
    // 399 lines bring the cursor to the last row with nothing scrolled out, so buffer row i holds
    // "row i".
    for (int i = 0; i < 399; ++i) print_line(s, "row " + std::to_string(i));
    ASSERT_EQ(s.cursor_row(), 399);
    // Keeping 100 of 400 rows drops the first 300: old row 300 becomes row 0, and the cursor's
    // blank row 399 becomes row 99.
    s.resize_buffer(40, 100);
    EXPECT_EQ(s.cursor_row(), 99);
    EXPECT_EQ(trimmed(s.row_text(0)), "row 300");
    EXPECT_EQ(trimmed(s.row_text(98)), "row 398");
    EXPECT_EQ(s.row_text(0).size(), 40u);
}

TEST(ConsoleScreen, CopiedSelectionIsTrimmedAndJoinedWithCrLf) {
    ConsoleScreen s;
    // The blanks at the end of the first two lines are there to be trimmed from the copy; those in
    // front of "middle" must stay.
    print_line(s, "first row   ");
    print_line(s, "  middle    ");
    print_line(s, "last row here");
    struct Case { ConsoleScreen::Cell anchor, end; const char* text; };
    // A cell is column, then row, and the end column is not included: ending at column 4 of "last
    // row here" copies "last". A start past the text of its row adds only the line break.
    const Case cases[] = {
        {{6, 0}, {4, 2}, "row\r\n  middle\r\nlast"},
        {{4, 2}, {6, 0}, "row\r\n  middle\r\nlast"},          // put in order first
        {{2, 0}, {70, 0}, "rst row"},                        // the end limited to the text
        {{70, 0}, {3, 1}, "\r\n  m"},                        // the start limited as well
        {{0, 1}, {79, 2}, "  middle\r\nlast row here"},
        {{5, 1}, {5, 1}, ""},                                // empty
    };
    for (const Case& c : cases) {
        s.set_selection(c.anchor, c.end);
        EXPECT_EQ(s.copy_selection(), c.text);
    }
    s.select_all();
    // The buffer has 400 rows, yet the copy ends with a single line break after the last text, so
    // the blank rows below add nothing.
    EXPECT_EQ(s.copy_selection(), "first row\r\n  middle\r\nlast row here\r\n");
}

TEST(ConsoleScreen, PastedTextBecomesTypedBytes) {
    // A tab becomes a blank and CR LF becomes one CR, while a lone LF or CR passes unchanged.
    EXPECT_EQ(ConsoleScreen::paste_bytes("a\tb\r\nc\nd\r"), "a b\rc\nd\r");
}

TEST(ConsoleScreen, HorizontalOffsetFollowsTheCursorWhileInputIsAwaited) {
    // The buffer is 200 columns wide but the view shows only 80, so the view has to shift sideways
    // to follow the cursor.
    ConsoleScreen s(200, 50, 10, 80);
    s.set_input_awaited(true);
    print(s, std::string(100, 'x'));
    // With the cursor at column 100 an offset of 21 shows columns 21 to 100, which puts the cursor
    // in the last visible one.
    EXPECT_EQ(s.offset(), 100 - 80 + 1);
    // Column 10 lies left of the view, and the offset goes all the way back to 0.
    s.set_cursor(10, ConsoleScreen::UNCHANGED);
    EXPECT_EQ(s.offset(), 0);
}

}  // namespace
