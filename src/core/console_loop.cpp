// The console read-eval-print loop: the error-level catch point of the whole
// program. Errors, halts and escapes unwind to it and the loop goes on.
// The prompt and results are shown only when the console is interactive.
#include "boot.h"
#include "diag.h"
#include "error.h"
#include "eval.h"
#include "startup.h"

#include <unistd.h>
#include <cstdio>
#include <string>

Series* mold_to_string(const Value* v, bool form, bool all, uint32_t limit);

bool console_loop_flag = true;

// Reads lines until brackets and braces balance; false at end of input.
static bool read_console_entry(std::string* entry) {
    entry->clear();
    int depth = 0;
    bool in_string = false;
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        *entry += line;
        for (const char* c = line; *c; ++c) {
            if (in_string) {
                if (*c == '^' && c[1]) ++c;
                else if (*c == '"') in_string = false;
                else if (*c == '\n') in_string = false;
                continue;
            }
            if (*c == ';') break;
            if (*c == '"') in_string = true;
            else if (*c == '[' || *c == '{' || *c == '(') depth++;
            else if (*c == ']' || *c == '}' || *c == ')') depth--;
        }
        if (depth <= 0 && (entry->empty() || entry->back() == '\n')) return true;
    }
    return !entry->empty();
}

static Value* console_field(int slot) {
    return frame_value(frm(val_object_frame(system_field(SYS_CONSOLE))), (uint32_t)slot);
}

static void print_formed_limited(const Value* v, uint32_t limit, bool form) {
    Series* s = mold_to_string(v, form, false, limit);
    print_bytes(ser_chars(s), s->tail);
}

static void show_prompt() {
    Value* prompt = console_field(3);
    Value shown = *prompt;
    if (val_type(prompt) == T_BLOCK) {
        Value* r = try_block(val_block_at(prompt), true);
        if (val_type(r) == T_ERROR) {
            set_string_value(prompt, ">> ", 3);
            raise_error_0(ERR_BAD_PROMPT);
        }
        shown = *r;
    }
    print_formed_limited(&shown, 64, true);
}

void run_console_loop() {
    bool echo = isatty(0) && isatty(1);
    std::string entry;
    while (console_loop_flag) {
        CatchFrame frame;
        try {
            if (echo) show_prompt();
            flush_console_output();
            if (!read_console_entry(&entry)) break;
            GcProtectScope scope;
            Series* block = scan_text_to_block(entry.data(), (uint32_t)entry.size());
            protect_series(block);
            if (block->tail == 0) continue;
            Value result = *do_block_global(ser_cells(block));
            push_gc_protect(&result);
            uint8_t t = val_type(&result);
            if (t == T_ERROR) {
                print_error(&result);
            } else if (echo && (t == T_DATATYPE || t > T_SYMBOL)) {
                print_formed_limited(console_field(4), 64, true);
                print_formed_limited(&result, 128, false);
                print_newline();
            }
        } catch (const RaisedError&) {
            frame.restore();
            print_error(thrown_error);
        } catch (const HaltToErrorLevel&) {
            frame.restore();
        }
    }
    flush_console_output();
}
