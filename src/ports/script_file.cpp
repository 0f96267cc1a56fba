// Running a script file for `do` and the command line: the file is read whole
// (the least the file port will later serve through its own device), its
// `ZAVIL [...]` header is checked, system/script is set for the run and put
// back afterwards, and the body is evaluated bound to the global context.
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/natives.h"

#include <cerrno>
#include <cstdio>
#include <string>

static bool read_whole_file(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Folds CR LF to LF, as text read from files is.
static void fold_line_ends(std::string* text) {
    std::string::size_type w = 0;
    for (std::string::size_type r = 0; r < text->size(); ++r) {
        if ((*text)[r] == '\r' && r + 1 < text->size() && (*text)[r + 1] == '\n') continue;
        (*text)[w++] = (*text)[r];
    }
    text->resize(w);
}

static Value* script_slot(int slot) {
    return frame_value(frm(val_object_frame(system_field(SYS_SCRIPT))), (uint32_t)slot);
}

// do file /args arg /next
Value* do_script(Value* args) {
    if (val_type(args) != T_FILE) raise_error_1(ERR_NOT_HERE, args);
    std::string path(reinterpret_cast<const char*>(val_bytes_at(args)), val_length(args));
    std::string text;
    if (!read_whole_file(path, &text)) raise_error_1(ERR_CANNOT_OPEN, args);
    fold_line_ends(&text);
    GcProtectScope scope;
    Series* block = scan_text_to_block(text.data(), (uint32_t)text.size());
    protect_series(block);
    // Find the header: the word ZAVIL followed by a block, after any preamble.
    Value* v = ser_cells(block);
    uint32_t header_word = symbol_canon(intern_word("zavil"));
    while (!is_end(v) && !(val_type(v) == T_WORD && val_word_canon(v) == header_word && val_type(v + 1) == T_BLOCK)) ++v;
    if (is_end(v)) raise_error_0(ERR_HEADER);
    Value header = v[1];
    Value* body = v + 2;
    // system/script for the run: title, header, parent, path, args.
    Value saved[6];
    for (int i = 1; i <= 5; ++i) saved[i] = *script_slot(i);
    Value parent = *system_field(SYS_SCRIPT);
    push_gc_protect(&parent);
    for (int i = 1; i <= 5; ++i) push_gc_protect(&saved[i]);
    *script_slot(2) = header;
    Value* title = val_block_at(&header);
    set_none(script_slot(1));
    for (; !is_end(title) && !is_end(title + 1); title += 2)
        if (val_type(title) == T_SET_WORD && !strcmp(symbol_text(val_word_canon(title)), "title")) *script_slot(1) = title[1];
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    set_string_value(script_slot(4), dir.data(), (uint32_t)dir.size());
    set_val_type(script_slot(4), T_FILE);
    if (ref(args, 1)) *script_slot(5) = args[2];
    Value result;
    try {
        result = *do_block_global(body);
    } catch (...) {
        for (int i = 1; i <= 5; ++i) *script_slot(i) = saved[i];
        throw;
    }
    for (int i = 1; i <= 5; ++i) *script_slot(i) = saved[i];
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}
