// The console's screen buffer: `lines` rows of `width` cells with a cursor,
// the top row shown, the horizontal offset, the selection, and the fix-up
// after every cursor change (wrap at the width, the scroll-back limit,
// keeping the cursor in view). A model only: whoever draws it asks for rows
// and repaints; it knows nothing of windows or fonts. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ConsoleScreen {
public:
    static constexpr int UNCHANGED = -111;  // a set_cursor coordinate left as it is

    ConsoleScreen(int width = 80, int lines = 400, int visible_rows = 25, int visible_columns = 80);

    // The view the window gives: rows and columns it shows.
    void set_view(int visible_rows, int visible_columns);
    // New geometry; the last rows that fit are kept, each cut to the width.
    void resize_buffer(int width, int lines);

    // ---- the operations of the terminal emulator and the line editor ----
    void put_char(uint8_t c);
    void delete_chars(int n);
    void insert_spaces(int n);
    void erase_to_eol();
    void set_cursor(int column, int row);  // row relative to the top row
    void cursor_up(int n);
    void cursor_down(int n);
    void cursor_left(int n);
    void cursor_right(int n);
    void next_line();
    void clear_screen();
    void page_up() { scroll_vertical(-page_rows()); }
    void page_down() { scroll_vertical(page_rows()); }
    struct CursorReport { int column, row, width, visible_rows; };
    CursorReport get_cursor() const { return {cursor_column_, cursor_row_ - top_row_, width_, visible_rows()}; }

    // ---- display scrolling (the buffer does not change) ----
    void scroll_vertical(int step);   // clamped to 0 .. maximum top
    void scroll_horizontal(int step); // clamped to 0 .. maximum offset
    void set_input_awaited(bool awaited) { input_awaited_ = awaited; }

    // ---- selection and the clipboard's text ----
    struct Cell { int column, row; };  // row: a buffer row
    void set_selection(Cell anchor, Cell end) { anchor_ = anchor; end_ = end; }
    void select_all();
    bool selection_empty() const { return anchor_.column == end_.column && anchor_.row == end_.row; }
    // The selection as text: rows without their trailing blanks, joined with
    // CR LF; empty when nothing is selected.
    std::string copy_selection() const;
    // Pasted text as the bytes to queue as typed input: TAB becomes a space,
    // CR LF one CR.
    static std::string paste_bytes(const std::string& text);

    // ---- reading the model ----
    int width() const { return width_; }
    int lines() const { return lines_; }
    int cursor_column() const { return cursor_column_; }
    int cursor_row() const { return cursor_row_; }  // a buffer row
    int top_row() const { return top_row_; }
    int output_top() const { return output_top_; }
    int offset() const { return offset_; }
    int visible_rows() const { return visible_rows_ < lines_ ? visible_rows_ : lines_; }
    int maximum_top() const { return lines_ > visible_rows() ? lines_ - visible_rows() : 0; }
    std::string row_text(int row) const;  // all `width` cells

private:
    int width_, lines_;
    int visible_rows_, visible_columns_;
    std::vector<std::string> rows_;
    int cursor_column_ = 0, cursor_row_ = 0;
    int top_row_ = 0, output_top_ = 0, offset_ = 0;
    bool input_awaited_ = false;
    Cell anchor_{0, 0}, end_{0, 0};

    int page_rows() const { return visible_rows() > 1 ? visible_rows() : 1; }
    int maximum_offset() const { return width_ > visible_columns_ ? width_ - visible_columns_ : 0; }
    void return_to_output();
    void after_move();
    size_t trimmed_length(int row) const;
};
