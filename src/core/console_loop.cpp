// The console read-eval-print loop: the error-level catch point of the whole
// program. Errors, halts and escapes unwind to it and the loop goes on; it
// ends when the loop flag is cleared or console input has ended. The prompt
// and results are shown only when the console is interactive.
#include "boot.h"
#include "diag.h"
#include "error.h"
#include "eval.h"
#include "mold.h"
#include "ports/console.h"

#include <string>

bool console_loop_flag = true;

namespace {

Value* console_setting(int slot) {
    return frame_value(frm(val_object_frame(system_field(SYS_CONSOLE))), (uint32_t)slot);
}

void print_limited(const Value* v, uint32_t limit, bool form) {
    GcProtectScope protect;
    Series* s = mold_to_string(v, form, false, limit);
    protect_series(s);
    print_bytes(ser_chars(s), s->tail);
}

// A prompt block is evaluated each time; one that fails is replaced so that
// the next pass works.
void show_prompt() {
    GcProtectScope protect;
    Value shown = *console_setting(3);
    push_gc_protect(&shown);
    if (val_type(&shown) == T_BLOCK) {
        Value* r = try_block(val_block_at(&shown), true);
        if (val_type(r) == T_ERROR) {
            set_string_value(console_setting(3), ">> ", 3);
            raise_error_0(ERR_BAD_PROMPT);
        }
        shown = *r;
    }
    print_limited(&shown, 64, true);
}

// Words and data are shown; unset, errors, objects, ports, functions,
// structs and libraries are not.
bool shows_result(uint8_t type) { return type == T_DATATYPE || type > T_SYMBOL; }

}  // namespace

void run_console_loop() {
    bool echo = console_echo_enabled();
    std::string entry;
    while (console_loop_flag) {
        CatchFrame frame;
        try {
            if (console_poll_interrupt() == CONSOLE_ESCAPE) console_report_escape();
            if (echo) show_prompt();
            flush_console_output();
            int length = console_read_multiline(&entry);
            if (length == CONSOLE_INPUT_ENDED) break;
            if (length < 0) continue;  // escape while typing: reported on the next pass
            GcProtectScope protect;
            Series* block = scan_text_to_block(entry.data(), (uint32_t)entry.size());
            protect_series(block);
            if (block->tail == 0) continue;
            Value result = *do_block_global(ser_cells(block));
            push_gc_protect(&result);
            uint8_t type = val_type(&result);
            if (type == T_ERROR) {
                print_error(&result);
            } else if (echo && shows_result(type)) {
                print_limited(console_setting(4), 64, true);
                print_limited(&result, 128, false);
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
