// The console's line editor: history (system/console/history, newest first),
// editing keys, TAB completion of global words and file names, and the reads
// that hand a line (or raw bytes) to the console port.
#include "ports/console_internal.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/mold.h"
#include "host/terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace console_internal {

// ---- history ------------------------------------------------------------------------------------

Value* history_block() {
    // A script can put any value in the history field. When it is not a block, lines are not
    // remembered and recall yields empty text.
    Value* h = console_field(CF_HISTORY);
    return h && is_block_type(val_type(h)) ? h : nullptr;
}

void console_history_add(const std::string& entered) {
    // Leading spaces are dropped and a line of nothing but spaces is not remembered.
    size_t first = entered.find_first_not_of(' ');
    if (first == std::string::npos) return;
    std::string text = entered.substr(first);
    Value* h = history_block();
    if (!h || text.empty()) return;
    Series* block = val_series(h);
    // The value's index may lie beyond the tail if the block has been shortened, so it is clamped
    // before use.
    uint32_t head = std::min(val_index(h), block->tail);
    for (uint32_t i = head; i < block->tail; ++i) {
        Value* item = ser_cell(block, i);
        if (!is_string_type(val_type(item)) || ser_width(val_series(item)) != 1) continue;
        if (val_length(item) != text.size() || std::memcmp(val_bytes_at(item), text.data(), text.size()) != 0) continue;
        // A line entered before moves to the front and is not stored twice: entering a with c, b,
        // a in the history gives a, c, b. The cell is copied first because the removal shifts the
        // block over it.
        Value found = *item;
        remove_series_units(block, i, 1);
        insert_series_units(block, head, &found, 1);
        return;
    }
    GcProtectScope protect;
    Value entry;
    set_string_value(&entry, text.data(), (uint32_t)text.size());
    push_gc_protect(&entry);
    // The block is looked up again after the new string was made, and the entry stays protected
    // while the insertion may allocate.
    insert_series_units(val_series(history_block()), head, &entry, 1);
}

// Entry n (1 the newest): false when there is none that far back.
bool history_entry(int n, std::string* text) {
    text->clear();
    Value* h = history_block();
    // Entry 0 is the empty line below the newest one, where Down ends.
    if (n == 0 || !h) return true;
    if ((uint32_t)n > val_length(h)) return false;
    Value* item = val_block_at(h) + (n - 1);
    // An item that is not a byte string reads as empty but still counts, so Up can step past it to
    // older entries.
    if (is_string_type(val_type(item)) && ser_width(val_series(item)) == 1)
        text->assign(reinterpret_cast<const char*>(val_bytes_at(item)), val_length(item));
    return true;
}

// ---- the line editor ----------------------------------------------------------------------

struct LineEditor {
    int start;    // column where the line begins (after the prompt)
    int width;
    // Offset of the cursor in the line, from 0 to its length, where the length means just after
    // the last character.
    int position = 0;
    // 0 is the line being typed, 1 the newest history entry; higher numbers are older.
    int history_index = 0;
    // The shared buffer itself, not a copy, so what hand_out does not deliver is still there after
    // the editor object is gone.
    std::string& line = input.line;

    // Positions are offsets from the line's start; rows wrap at the width.
    void move_cursor(int target, int current) {
        // Rows are changed first, then columns. With width 80 and start 10, going from offset 75
        // to 5 is from row 1, column 5 to row 0, column 15: one step up, then ten to the right.
        // Both offsets must describe the real cursor, or all later drawing is displaced.
        int from = start + current, to = start + target;
        int from_row = from / width, to_row = to / width;
        int from_column = from % width, to_column = to % width;
        for (; from_row < to_row; ++from_row) terminal_put_text("\x1b[B");
        for (; from_row > to_row; --from_row) terminal_put_text("\x1b[A");
        for (int c = from_column; c > to_column; --c) terminal_put_byte(8);
        for (int c = from_column; c < to_column; ++c) {
            int offset = to_row * width + c - start;
            // Moving right retypes the characters passed over, so the line must already match what
            // the screen is to show. In the example, columns 5 to 9 belong to the prompt and are
            // skipped by a cursor command, and columns 10 to 14 retype offsets 0 to 4.
            if (offset < 0) terminal_put_text("\x1b[C");  // over the prompt
            else terminal_put_byte(offset < (int)line.size() ? (uint8_t)line[(size_t)offset] : ' ');
        }
    }

    void write_from(int offset) { terminal_put_bytes(line.data() + offset, line.size() - (size_t)offset); }

    void replace_line(const std::string& text) {
        move_cursor(0, position);
        // The old text is overwritten with spaces because the new one may be shorter. Going back
        // to offset 0 passes at most over the prompt, so it does not retype the old characters.
        // The line is replaced only afterwards, since its old length is needed for the way back.
        for (size_t i = 0; i < line.size(); ++i) terminal_put_byte(' ');
        move_cursor(0, (int)line.size());
        line = text;
        write_from(0);
        position = (int)line.size();
    }

    void delete_at_position() {
        if (position >= (int)line.size()) return;
        line.erase((size_t)position, 1);
        // The rest of the line is drawn one place to the left and a space covers its old last
        // character. Deleting b from abcd writes "cd" and a space, which leaves the cursor at
        // offset 4, one past the new length of 3.
        write_from(position);
        terminal_put_byte(' ');
        move_cursor(position, (int)line.size() + 1);
    }

    void insert_byte(uint8_t c) {
        line.insert(line.begin() + position, (char)c);
        // Writing the tail leaves the cursor at the end of the line. Putting b into acd at offset
        // 1 writes "bcd", then the cursor goes from 4 back to 2.
        write_from(position);
        position++;
        move_cursor(position, (int)line.size());
    }

    void history_up() {
        std::string text;
        // The index moves only when there is such an entry, so Up at the oldest one leaves the
        // line alone.
        if (history_entry(history_index + 1, &text)) {
            history_index++;
            replace_line(text);
        }
    }

    void history_down() {
        if (history_index <= 0) return;
        history_index--;
        std::string text;
        history_entry(history_index, &text);
        replace_line(text);
    }

    void complete();
    void list_candidates(const std::vector<std::string>& names, bool words);
};

// The next queued byte, waiting for it; -1 when an interrupt or the end of
// input came first.
int next_byte(int failure_code) {
    // Queued bytes are handed over before an interrupt or the end of input is looked at; those two
    // count only once the queue is empty.
    while (input.queue.empty()) {
        if (console_status() != 0 || input.input_ended) return -1;
        // Whatever has been drawn must be visible before the program goes to sleep.
        flush_output();
        // The wait has no time limit, so coming back without input means that the console can no
        // longer be waited for, and the program ends.
        if (!wait_console_input(0)) {
            char text[40];
            std::snprintf(text, sizeof text, "ZAVIL console error (%d)", failure_code);
            console_failure(text);
        }
        service_sources(true);
    }
    // Read as unsigned, so that bytes from 128 up stay positive and cannot be mistaken for the -1
    // of a failed read.
    uint8_t c = (uint8_t)input.queue[0];
    input.queue.erase(0, 1);
    return c;
}

// A key sequence after ESC (a lone Escape key arrives as ESC ESC).
void editor_escape(LineEditor* e) {
    // The second byte is not compared with a bracket, so ESC O A works as Up just like ESC [ A.
    int second = next_byte(4);
    if (second < 0 || second == 27) return;  // ESC ESC: a lone Escape key
    int c = next_byte(4);
    if (c < 0) return;
    switch (c) {
    case 'A': e->history_up(); return;
    case 'B': e->history_down(); return;
    case 'C':
        if (e->position < (int)e->line.size()) {
            // Typing the character under the cursor again moves the cursor right and leaves the
            // screen as it was.
            terminal_put_byte((uint8_t)e->line[(size_t)e->position]);
            e->position++;
        }
        return;
    case 'D':
        if (e->position > 0) {
            e->move_cursor(e->position - 1, e->position);
            e->position--;
        }
        return;
    default:
        break;
    }
    if (c >= '1' && c <= '9') {
        int number = c - '0';
        for (;;) {
            int d = next_byte(4);
            // The byte that ends the number is consumed with it: ESC [ 4 ~ gives 4, and the tilde
            // does not end up in the line. A failed read gives -1, which ends the loop too.
            if (d < '1' || d > '9') break;
            number = std::min(number * 10 + (d - '0'), 99999);
        }
        // 1 is Home and 4 is End.
        if (number == 1) {
            e->move_cursor(0, e->position);
            e->position = 0;
        } else if (number == 4) {
            e->move_cursor((int)e->line.size(), e->position);
            e->position = (int)e->line.size();
        }
        return;  // 5 and 6 page the display: the terminal keeps its own
    }
    // An unknown sequence is passed on to the terminal emulator and leaves the line unchanged.
    terminal_put_byte(27);
    terminal_put_byte((uint8_t)second);
    terminal_put_byte((uint8_t)c);
}

// Enter: the cursor goes past the line, which joins the history.
void editor_enter(LineEditor* e) {
    e->move_cursor((int)e->line.size(), e->position);
    terminal_put_text("\r\n");
    service_sources(false);
    // Before the LF is added, so that history entries carry no line end.
    console_history_add(e->line);
    e->line.push_back('\n');
}

int hand_out(Value* dest, int32_t max) {
    size_t n = std::min(input.line.size(), (size_t)max);
    append_series_units(val_series(dest), input.line.data(), (uint32_t)n);
    input.line.erase(0, n);
    // While bytes are left over, console_read comes here before anything else. A line of 10 bytes
    // with max 4 goes out as 4, 4 and 2.
    input.line_pending = !input.line.empty();
    return (int)n;
}

int abandon_line(LineEditor* e, int status) {
    // The cursor goes past the text, so what is printed next does not overwrite the abandoned
    // line.
    e->move_cursor((int)e->line.size(), e->position);
    flush_output();
    input.line.clear();
    input.line_pending = false;
    return status;
}

int read_edited_line(Value* dest, int32_t max) {
    terminal_size(&term.width, &term.rows);
    term.column = std::min(term.column, term.width - 1);
    // The prompt has already been printed, so the emulator's current column is where the line
    // begins.
    LineEditor e{term.column, term.width};
    input.line.clear();
    for (;;) {
        if (int status = console_status()) return abandon_line(&e, status);
        if (input.queue.empty() && input.input_ended) return abandon_line(&e, 0);
        int c = next_byte(4);
        // The tests at the top of the loop then find out whether an interrupt or the end of input
        // was the cause.
        if (c < 0) continue;
        switch (c) {
        case 27: editor_escape(&e); break;
        case 8:
            if (e.position > 0) {
                // Backspace is a step to the left followed by a delete at that place.
                e.move_cursor(e.position - 1, e.position);
                e.position--;
                e.delete_at_position();
            }
            break;
        case 127: e.delete_at_position(); break;
        case 9: e.complete(); break;
        case 10: case 13:
            editor_enter(&e);
            flush_output();
            return hand_out(dest, max);
        default:
            // Ordinary typing ends a run of TABs, so the next TAB counts as the first again.
            // Control characters without a case of their own are dropped.
            input.tab_count = 0;
            if (c >= 32) e.insert_byte((uint8_t)c);
            break;
        }
        // Drawn only once the queue is used up, so pasted text or a completion appears in one go.
        if (input.queue.empty()) flush_output();
    }
}

// Plain input: the next line as it came (the end of input ends the last one).
int read_plain_line(Value* dest, int32_t max) {
    for (;;) {
        if (int status = console_status()) return status;
        size_t lf = input.queue.find('\n');
        if (lf != std::string::npos) {
            input.line.assign(input.queue, 0, lf + 1);
            input.queue.erase(0, lf + 1);
            break;
        }
        if (input.input_ended) {
            if (input.queue.empty()) return 0;
            // A last line without an LF is given one, so callers can rely on finding it at the
            // end.
            input.line = input.queue + "\n";
            input.queue.clear();
            break;
        }
        flush_output();
        // Part of a line may be queued already. Without this flag the wait would count it as ready
        // and the loop would spin until the LF came.
        input.want_more = true;
        bool ready = wait_console_input(0);
        input.want_more = false;
        if (!ready) console_failure("ZAVIL console error (4)");
        service_sources(true);
    }
    // The history gets the text without its CR and LF, while the reader receives the line as it
    // came.
    std::string text = input.line.substr(0, input.line.size() - 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    console_history_add(text);
    return hand_out(dest, max);
}

int read_raw(Value* dest, int32_t max) {
    // Waits for the first byte only, not for max of them: 3 queued bytes with max 100 are answered
    // at once as 3.
    while (input.queue.empty() && console_status() == 0 && !input.input_ended) {
        flush_output();
        if (!wait_console_input(0)) console_failure("ZAVIL console error (3)");
        service_sources(true);
    }
    size_t n = std::min(input.queue.size(), (size_t)max);
    append_series_units(val_series(dest), input.queue.data(), (uint32_t)n);
    input.queue.erase(0, n);
    return (int)n;
}

// ---- completion ----------------------------------------------------------------------------

bool starts_with(const char* text, size_t length, const std::string& prefix, bool fold_case) {
    // The length test comes first, so the comparison cannot read past the end of a shorter name.
    if (length < prefix.size()) return false;
    if (!fold_case) return std::memcmp(text, prefix.data(), prefix.size()) == 0;
    return strncasecmp(text, prefix.data(), prefix.size()) == 0;
}

void global_word_candidates(const std::string& prefix, std::vector<std::string>* names) {
    Frame* f = global_frame;
    uint32_t n = std::min(frame_length(f), frame_words(f)->tail);
    for (uint32_t i = 0; i < n; ++i) {
        Value* key = frame_key(f, i);
        // Words that are known but have no value are not offered.
        if (!is_any_word_type(val_type(key)) || is_unset(frame_value(f, i))) continue;
        uint32_t sym = val_word_sym(key);
        if (starts_with(symbol_text(sym), symbol_length(sym), prefix, false))
            names->emplace_back(symbol_text(sym), symbol_length(sym));
    }
}

// The directory listing system/console/lookup gives for a partly typed file;
// a failing lookup (or a prefix that is no file) offers nothing.
void file_candidates(const std::string& prefix, std::string* name_part, std::vector<std::string>* names) {
    Value* lookup = console_field(CF_LOOKUP);
    if (!lookup || !is_function_type(val_type(lookup))) return;
    // Only the part after the last slash is matched against the listing: %src/po gives po. Without
    // a slash just the percent sign is dropped, so %re gives re.
    size_t slash = prefix.rfind('/');
    *name_part = prefix.substr(slash == std::string::npos ? 1 : slash + 1);
    GcProtectScope protect;
    Value function = *lookup;
    push_gc_protect(&function);
    CatchFrame frame;
    try {
        Series* scanned = scan_text_to_block(prefix.data(), (uint32_t)prefix.size());
        protect_series(scanned);
        // The prefix is read as source text and must come out as exactly one file value; anything
        // else offers no names.
        if (scanned->tail != 1 || !is_type(ser_cell(scanned, 0), T_FILE)) return;
        Value file = *ser_cell(scanned, 0);
        push_gc_protect(&file);
        Value listing = *call_function_args(&function, 1, &file);
        if (!is_block_type(val_type(&listing))) return;
        for (Value* item = val_block_at(&listing); !is_end(item); ++item) {
            if (!is_string_type(val_type(item)) || ser_width(val_series(item)) != 1) continue;
            const char* text = reinterpret_cast<const char*>(val_bytes_at(item));
            if (starts_with(text, val_length(item), *name_part, true)) names->emplace_back(text, val_length(item));
        }
    } catch (const RaisedError&) {
        frame.restore();
        // An error drops the names already gathered, so no partial list is offered.
        names->clear();
    }
}

void LineEditor::list_candidates(const std::vector<std::string>& names, bool words) {
    move_cursor(0, position);
    // The typed line is blanked so that the candidates can be printed in its place; it is drawn
    // again below them.
    for (size_t i = 0; i < line.size(); ++i) terminal_put_byte(' ');
    move_cursor(0, (int)line.size());
    GcProtectScope protect;
    Series* block = make_block(nullptr, (uint32_t)names.size());
    protect_series(block);
    for (const std::string& name : names) {
        Value item;
        if (words) {
            // The names become real word or file values, so that form_value prints each in the
            // notation of its type.
            init_word_cell(&item, intern_word(name.data(), (uint32_t)name.size()));
        } else {
            set_string_value(&item, name.data(), (uint32_t)name.size());
            set_val_type(&item, T_FILE);
        }
        append_value(block, &item);
    }
    Value shown;
    set_series_value(&shown, T_BLOCK, block, 0);
    Series* text = form_value(&shown, nullptr);
    terminal_put_bytes(ser_chars(text), text->tail);
    terminal_put_text("\r\n");
    // The line starts again at the new row's first column.
    start = term.column;
    write_from(0);
    move_cursor(position, (int)line.size());
}

void LineEditor::complete() {
    input.tab_count++;
    // The piece to complete starts after the last space before the cursor, with opening brackets
    // skipped: in "print [fo" it is "fo". With nothing between there and the cursor, TAB offers
    // nothing.
    size_t from = 0;
    for (size_t i = (size_t)position; i > 0; --i)
        if (line[i - 1] == ' ') {
            from = i;
            break;
        }
    while (from < (size_t)position && line[from] == '[') from++;
    if (from >= (size_t)position) return;
    std::string prefix = line.substr(from, (size_t)position - from);

    std::vector<std::string> names;
    std::string name_part = prefix;
    bool words = prefix[0] != '%';
    if (words) global_word_candidates(prefix, &names);
    else file_candidates(prefix, &name_part, &names);
    if (names.empty()) return;
    // The number of characters the candidates already share with the input; only what follows them
    // has to be added.
    size_t typed = name_part.size();

    if (names.size() == 1) {
        // File names match without regard to case, but the file system
        // minds it: a name typed in another case is typed again as listed.
        if (names[0].compare(0, typed, name_part) != 0) {
            // Completions go into the input queue and reach the line as if typed. With "re" typed
            // and README listed, two backspaces remove the "re" and the whole name follows.
            input.queue.append(typed, '\b');
            typed = 0;
        }
        input.queue.append(names[0], typed, std::string::npos);
        if (words) input.queue.push_back(' ');
        input.tab_count = 0;
        return;
    }
    if (input.tab_count <= 1) {
        // The first TAB adds as much as all candidates have in common: p with print and probe
        // gains an r and stops where i and o differ.
        size_t added = 0;
        for (;; ++added) {
            size_t at = typed + added;
            if (at >= names[0].size()) break;
            char next = names[0][at];
            bool same = std::all_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return at < n.size() && n[at] == next; });
            if (!same) break;
            input.queue.push_back(next);
        }
        // Having added something, the next TAB counts as a first one. When nothing could be added
        // the count stays at 1, and the next TAB lists the candidates.
        if (added) input.tab_count = 0;
        return;
    }
    list_candidates(names, words);
    input.tab_count = 0;
}

}  // namespace console_internal
