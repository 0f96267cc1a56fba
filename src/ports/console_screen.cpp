// The console's screen buffer model; see console_screen.h. Every operation
// first brings the display back to where output goes, and ends with the
// fix-up that wraps, drops the oldest row past the scroll-back limit and
// keeps the cursor in view.
#include "ports/console_screen.h"

#include <algorithm>

// Keeps a fixed grid of character rows and moves a cursor and a view over it. An operation that
// writes or moves the cursor first calls return_to_output, then changes the grid or cursor, then
// calls after_move, which settles wrapping, dropped rows and the view. Two tops are kept: top_row_
// is what is shown and output_top_ is where output last left it, so scrolling changes only the
// first. There are lines_ rows of exactly width_ bytes, and the cursor lies inside them between
// operations, which is why the operations index without checks. Sizes below 1 are raised to 1.
ConsoleScreen::ConsoleScreen(int width, int lines, int visible_rows, int visible_columns)
    : width_(std::max(width, 1)), lines_(std::max(lines, 1)),
      visible_rows_(std::max(visible_rows, 1)), visible_columns_(std::max(visible_columns, 1)),
      rows_((size_t)lines_, std::string((size_t)width_, ' ')) {}

void ConsoleScreen::set_view(int rows, int columns) {
    visible_rows_ = std::max(rows, 1);
    visible_columns_ = std::max(columns, 1);
    // A taller view may no longer fit below the old top: with 400 lines and top 375, going from 25
    // to 40 rows pulls the top up to 360. A shorter one may lose the cursor, so the next line
    // moves down just enough to show it.
    top_row_ = std::min(top_row_, maximum_top());
    if (cursor_row_ >= top_row_ + visible_rows()) top_row_ = cursor_row_ - visible_rows() + 1;
    offset_ = std::min(offset_, maximum_offset());
}

void ConsoleScreen::resize_buffer(int width, int lines) {
    width = std::max(width, 1);
    lines = std::max(lines, 1);
    // An unchanged geometry leaves at once, which also keeps the selection.
    if (width == width_ && lines == lines_) return;
    // Shrinking drops rows from the top and shifts every row index by the same amount: from 400 to
    // 300 lines, 100 rows go and cursor row 350 becomes 250. Growing drops none and adds blank
    // rows at the bottom.
    int dropped = std::max(lines_ - lines, 0);
    std::vector<std::string> rows((size_t)lines, std::string((size_t)width, ' '));
    for (int i = dropped; i < lines_; ++i)
        rows[(size_t)(i - dropped)].replace(0, (size_t)std::min(width, width_), rows_[(size_t)i], 0, (size_t)std::min(width, width_));
    rows_.swap(rows);
    width_ = width;
    lines_ = lines;
    cursor_row_ = std::max(cursor_row_ - dropped, 0);
    top_row_ = std::max(top_row_ - dropped, 0);
    output_top_ = std::max(output_top_ - dropped, 0);
    cursor_column_ = std::min(cursor_column_, width_ - 1);
    // The selection holds buffer rows, which may now number different text, so it is cleared.
    anchor_ = end_ = Cell{0, 0};
    top_row_ = std::min(top_row_, maximum_top());
    offset_ = std::min(offset_, maximum_offset());
}

// ---- the fix-up ---------------------------------------------------------------------------

void ConsoleScreen::return_to_output() {
    if (top_row_ != output_top_) scroll_vertical(output_top_ - top_row_);
}

void ConsoleScreen::after_move() {
    // Any operation that ends here clears the selection, even one that moved nothing.
    anchor_ = end_ = Cell{0, 0};
    // The wrap is immediate: at width 80, writing column 79 puts the cursor at column 0 of the
    // next row.
    if (cursor_column_ >= width_) {
        cursor_column_ = 0;
        cursor_row_++;
    }
    // The oldest row makes way for a blank one. With 400 lines, 25 visible and top 375, cursor row
    // 400 becomes 399 and the top 374; the view check below then brings the top back to 375.
    while (cursor_row_ >= lines_) {
        rows_.erase(rows_.begin());
        rows_.emplace_back((size_t)width_, ' ');
        cursor_row_--;
        top_row_ = std::max(top_row_ - 1, 0);
    }
    if (cursor_row_ < top_row_) top_row_ = cursor_row_;
    else if (cursor_row_ >= top_row_ + visible_rows()) top_row_ = cursor_row_ - visible_rows() + 1;
    // The view follows the cursor sideways only while input is awaited. It prefers offset 0
    // whenever the cursor fits there; with 80 columns visible and the cursor at column 90, the
    // offset goes from 0 to 11.
    if (input_awaited_) {
        if (cursor_column_ < visible_columns_ && offset_ != 0) offset_ = 0;
        else if (cursor_column_ < offset_) offset_ = cursor_column_;
        else if (cursor_column_ >= offset_ + visible_columns_) offset_ = cursor_column_ - visible_columns_ + 1;
    }
    // Recorded only once the top is final, since return_to_output scrolls back to this value.
    output_top_ = top_row_;
}

// ---- the operations -----------------------------------------------------------------------

void ConsoleScreen::put_char(uint8_t c) {
    return_to_output();
    rows_[(size_t)cursor_row_][(size_t)cursor_column_] = (char)c;
    cursor_column_++;
    after_move();
}

void ConsoleScreen::delete_chars(int n) {
    return_to_output();
    std::string& row = rows_[(size_t)cursor_row_];
    // The count stops at the row's end, so the blanks appended below restore the exact width: at
    // column 78 of 80, a request for 5 removes 2. A negative count removes nothing.
    int count = std::clamp(n, 0, width_ - cursor_column_);
    row.erase((size_t)cursor_column_, (size_t)count);
    row.append((size_t)count, ' ');
    after_move();
}

void ConsoleScreen::insert_spaces(int n) {
    return_to_output();
    std::string& row = rows_[(size_t)cursor_row_];
    int count = std::clamp(n, 0, width_ - cursor_column_);
    row.insert((size_t)cursor_column_, (size_t)count, ' ');
    // Cells pushed past the right edge are lost; they do not wrap to the next row.
    row.resize((size_t)width_);
    after_move();
}

void ConsoleScreen::erase_to_eol() {
    return_to_output();
    std::string& row = rows_[(size_t)cursor_row_];
    row.replace((size_t)cursor_column_, std::string::npos, (size_t)(width_ - cursor_column_), ' ');
    after_move();
}

void ConsoleScreen::set_cursor(int column, int row) {
    return_to_output();
    // UNCHANGED is tested before clamping, which would otherwise turn it into 0.
    if (column != UNCHANGED) cursor_column_ = std::clamp(column, 0, width_ - 1);
    if (row != UNCHANGED) cursor_row_ = top_row_ + std::clamp(row, 0, visible_rows() - 1);
    cursor_row_ = std::min(cursor_row_, lines_ - 1);
    after_move();
}

void ConsoleScreen::cursor_up(int n) {
    return_to_output();
    // The cursor stops at the top visible row and never scrolls the view; a negative count moves
    // nothing.
    cursor_row_ = std::max(cursor_row_ - std::max(n, 0), top_row_);
    after_move();
}

void ConsoleScreen::cursor_down(int n) {
    return_to_output();
    int last = std::min(top_row_ + visible_rows() - 1, lines_ - 1);
    cursor_row_ = std::min(cursor_row_ + std::max(n, 0), last);
    after_move();
}

void ConsoleScreen::cursor_left(int n) {
    return_to_output();
    cursor_column_ = std::max(cursor_column_ - std::max(n, 0), 0);
    after_move();
}

void ConsoleScreen::cursor_right(int n) {
    return_to_output();
    // Stopping at the last column keeps after_move from wrapping.
    cursor_column_ = std::min(cursor_column_ + std::max(n, 0), width_ - 1);
    after_move();
}

void ConsoleScreen::next_line() {
    return_to_output();
    // Only the row changes, so the column carries over. Stepping past the last buffer row is
    // allowed, because after_move drops the oldest row to make room.
    cursor_row_++;
    after_move();
}

void ConsoleScreen::clear_screen() {
    return_to_output();
    // Only the rows in view are blanked; the scroll-back above them stays.
    for (int i = top_row_; i < std::min(top_row_ + visible_rows(), lines_); ++i) rows_[(size_t)i].assign((size_t)width_, ' ');
    cursor_column_ = 0;
    cursor_row_ = top_row_;
    after_move();
}

void ConsoleScreen::scroll_vertical(int step) {
    // The step is cut to what can really be moved: at top 370 with a maximum of 375, a step of 25
    // becomes 5.
    step = std::clamp(top_row_ + step, 0, maximum_top()) - top_row_;
    top_row_ += step;
}

void ConsoleScreen::scroll_horizontal(int step) {
    step = std::clamp(offset_ + step, 0, maximum_offset()) - offset_;
    offset_ += step;
}

// ---- selection --------------------------------------------------------------------------------

void ConsoleScreen::select_all() {
    anchor_ = Cell{0, 0};
    // The end column is exclusive, so width_ takes in the whole cursor row. Rows below the cursor
    // are left out.
    end_ = Cell{width_, cursor_row_};
}

size_t ConsoleScreen::trimmed_length(int row) const {
    const std::string& r = rows_[(size_t)row];
    size_t n = r.find_last_not_of(' ');
    return n == std::string::npos ? 0 : n + 1;
}

std::string ConsoleScreen::copy_selection() const {
    if (selection_empty()) return "";
    Cell start = anchor_, end = end_;
    // A selection dragged backwards is put in buffer order first.
    if (end.row < start.row || (end.row == start.row && end.column < start.column)) std::swap(start, end);
    start.row = std::clamp(start.row, 0, lines_ - 1);
    end.row = std::clamp(end.row, 0, lines_ - 1);
    // Both columns are capped at the row's text, so columns 1 to 10 of a row holding abc give bc,
    // and a start in the trailing blanks gives an empty piece.
    size_t from = std::min((size_t)std::max(start.column, 0), trimmed_length(start.row));
    size_t to = std::min((size_t)std::max(end.column, 0), trimmed_length(end.row));
    if (start.row == end.row) return to > from ? rows_[(size_t)start.row].substr(from, to - from) : "";
    std::string text = rows_[(size_t)start.row].substr(from, trimmed_length(start.row) - from);
    text += "\r\n";
    // Whole rows between the ends are added; a blank one still gives its line break.
    for (int i = start.row + 1; i < end.row; ++i) {
        text += rows_[(size_t)i].substr(0, trimmed_length(i));
        text += "\r\n";
    }
    text += rows_[(size_t)end.row].substr(0, to);
    return text;
}

std::string ConsoleScreen::paste_bytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\t') c = ' ';
        out += c;
        // Only an LF right after a CR is skipped; a lone LF is kept.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

std::string ConsoleScreen::row_text(int row) const {
    // A row outside the buffer gives an empty string, not blanks.
    return row >= 0 && row < lines_ ? rows_[(size_t)row] : std::string();
}
