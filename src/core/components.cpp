// The component table and the component loader. A component's natives are
// appended to the built-in function table when it loads, and `native` in its
// script takes them in order (natives.cpp keeps the cursor); the cursor is
// closed again afterwards, so a surplus definition raises 904.
#include "components.h"
#include "boot.h"
#include "compress.h"
#include "diag.h"
#include "embedded.h"
#include "error.h"
#include "gc.h"
#include "load.h"
#include "scan.h"

#include <iterator>

// ---- the table ------------------------------------------------------------------------------------

namespace {

// Ties each component script to its natives and its optional init function, and loads them in
// table order. load_component_table walks the rows; load_component reads a script, checks its
// header, registers the natives and evaluates the body. Each load adds three cells to
// system/components: name, header and result. run_component_deferred_blocks and
// find_component_header later step through that list by threes, so its layout must not shift. The
// System object must exist before any of this runs.
#define ZV_COMPONENT_ENTRY(cname, name) {name, native_##cname},
// Rows without natives point here with a count of 0, because a null natives pointer would end the
// table walk at that row.
const NativeEntry no_natives[] = {{nullptr, nullptr}};
const NativeEntry registry_natives[] = {REGISTRY_NATIVES(ZV_COMPONENT_ENTRY)};
const NativeEntry shell_natives[] = {SHELL_NATIVES(ZV_COMPONENT_ENTRY)};
const NativeEntry draw_natives[] = {DRAW_NATIVES(ZV_COMPONENT_ENTRY)};
const NativeEntry view_natives[] = {VIEW_NATIVES(ZV_COMPONENT_ENTRY)};
const NativeEntry crypt_natives[] = {CRYPT_NATIVES(ZV_COMPONENT_ENTRY)};
const NativeEntry dhdsa_natives[] = {DHDSA_NATIVES(ZV_COMPONENT_ENTRY)};
const NativeEntry rsa_natives[] = {RSA_NATIVES(ZV_COMPONENT_ENTRY)};
#undef ZV_COMPONENT_ENTRY

// Takes the array by reference, so the count follows the list macro and a plain pointer does not
// compile.
template <size_t N>
constexpr uint32_t count_of(const NativeEntry (&)[N]) { return (uint32_t)N; }

}  // namespace

// Row order is load order, and each init runs just before its own script is loaded. Within a row,
// the natives must stand in the order in which the script defines them.
const ComponentRecord component_table[] = {
    {"components/mezz.zv", 0, no_natives, nullptr},
    {"components/registry.zv", count_of(registry_natives), registry_natives, nullptr},
    {"components/getprefs.zv", 0, no_natives, nullptr},
    {"components/install.zv", 0, no_natives, nullptr},
    {"components/protocols.zv", 0, no_natives, nullptr},
    {"components/odbc.zv", 0, no_natives, init_odbc_component},
    {"components/library.zv", 0, no_natives, nullptr},
    {"components/shell.zv", count_of(shell_natives), shell_natives, init_shell_component},
    {"components/graphics.zv", 0, no_natives, init_graphics_component},
    {"components/draw.zv", count_of(draw_natives), draw_natives, nullptr},
    {"components/view.zv", count_of(view_natives), view_natives, init_view_component},
    {"components/lumotop.zv", 0, no_natives, nullptr},
    {"components/sound.zv", 0, no_natives, init_sound_component},
    {"components/crypt.zv", count_of(crypt_natives), crypt_natives, init_crypt_component},
    {"components/bignum.zv", 0, no_natives, nullptr},
    {"components/dhdsa.zv", count_of(dhdsa_natives), dhdsa_natives, init_dhdsa_component},
    {"components/rsa.zv", count_of(rsa_natives), rsa_natives, init_rsa_component},
    {"components/sysport.zv", 0, no_natives, init_sysport_component},
    {"components/crypt2.zv", 0, no_natives, nullptr},
    {"components/ssl.zv", 0, no_natives, init_ssl_component},
    {nullptr, 0, nullptr, nullptr},
};

// ---- loading --------------------------------------------------------------------------------------

namespace {

// The script's text: stored as it stands when it starts with the header
// keyword, else in the compress format.
Series* component_text(const uint8_t* stored, size_t size) {
    // The length is passed on as 32 bits, so a larger size would be cut silently by the casts
    // below.
    if (size > 0xFFFFFFFFu) fatal_error(403);
    // The size test comes first so that the comparison never reads beyond a shorter buffer. Letter
    // case is ignored.
    if (size >= 5 && compare_nocase_n(stored, reinterpret_cast<const uint8_t*>("zavil"), 5) == 0)
        return make_string(stored, (uint32_t)size);
    Series* text = nullptr;
    if (inflate_compressed(stored, (uint32_t)size, &text) != 0) fatal_error(403);
    return text;
}

// Loads the text with its header; anything but a loaded block is fatal.
Value load_component_text(Series* text, Value* header) {
    // An error raised while loading is caught here and becomes fatal, after the saved state is
    // restored. The block is returned as a copy of its cell, so the caller does not depend on the
    // cell r points to.
    CatchFrame frame;
    try {
        Value* r = load_script_text(ser_bytes(text), text->tail, header, true, LOAD_NORMAL, nullptr);
        if (val_type(r) != T_BLOCK) fatal_error(403);
        return *r;
    } catch (const RaisedError&) {
        frame.restore();
        fatal_error(403);
    }
}

// Looks the name up by its canonical symbol, so "title" finds Title. Index 0 is the object's self
// slot and never counts as a field, hence the test for i > 0; a missing field gives null.
Value* header_field(const Value* header, const char* name) {
    Frame* f = frm(val_object_frame(header));
    int i = context_index_of_symbol(f, symbol_canon(intern_word(name)));
    return i > 0 ? frame_value(f, (uint32_t)i) : nullptr;
}

// A missing field fails just like one of the wrong type, so callers need no null test of their
// own.
bool field_has_type(const Value* header, const char* name, uint8_t type) {
    const Value* v = header_field(header, name);
    return v && val_type(v) == type;
}

// Closes the natives cursor however the component script ends.
struct NativeCursorScope {
    // Kept for the destructor, which leaves an empty range: with first 200 and count 2 the cursor
    // runs from 200 to 202 and is then set to 202, 202.
    uint32_t end;
    NativeCursorScope(uint32_t first, uint32_t count) : end(first + count) { set_native_cursor(first, end); }
    ~NativeCursorScope() { set_native_cursor(end, end); }
};

Value* components_cell() {
    Value* cell = system_field(SYS_COMPONENTS);
    if (val_type(cell) != T_BLOCK) fatal_error(402);
    return cell;
}

}  // namespace

void load_component(const uint8_t* stored, size_t stored_size, const NativeEntry* natives,
                    uint32_t native_count, bool trace) {
    uint64_t memory_before = trace ? count_memory_in_use() : 0;
    Series* list = val_series(components_cell());
    // The three cells are reserved before the script runs, so its place is fixed even if
    // evaluation appends to the list. With a tail of 6, the name goes to 6, the header to 7 and
    // the result to 8.
    uint32_t triple = list->tail;
    for (int i = 0; i < 3; ++i) append_none_cell(list);

    Series* text;
    Value header, body;
    set_none(&header);
    {
        // The text must survive collections while it is being loaded. The scope closes before
        // free_series, so the text is no longer protected when it is freed.
        GcProtectScope scope;
        text = component_text(stored, stored_size);
        protect_series(text);
        body = load_component_text(text, &header);
    }
    free_series(text);
    GcProtectScope scope;
    // The body is evaluated below and the header is read again for the trace, so both must outlive
    // any collection the script causes.
    push_gc_protect(&header);
    push_gc_protect(&body);
    // This check is what allows header_field to be dereferenced without a null test further down.
    if (val_type(&header) != T_OBJECT || !field_has_type(&header, "title", T_STRING) ||
        !field_has_type(&header, "date", T_DATE) || !field_has_type(&header, "name", T_WORD) ||
        !field_has_type(&header, "version", T_TUPLE))
        fatal_error(403);
    // The list is fetched anew from the system field after loading and again after evaluation,
    // rather than trusting the earlier pointer. Name and header are in place before the script
    // runs, so find_component_header can already find it.
    list = val_series(components_cell());
    *ser_cell(list, triple) = *header_field(&header, "name");
    *ser_cell(list, triple + 1) = header;

    Value result;
    {
        // Read before registering, so the cursor starts at this component's first native and skips
        // those of earlier ones.
        uint32_t first = native_table_count;
        for (uint32_t i = 0; i < native_count; ++i) register_native_function(natives[i].name, natives[i].fn);
        NativeCursorScope cursor(first, native_count);
        result = *do_block_global(val_block_head(&body));
    }
    list = val_series(components_cell());
    // Any result other than a block is dropped and the cell stays none, which the deferred run
    // skips. The bound covers a list that became shorter during evaluation.
    if (val_type(&result) == T_BLOCK && triple + 2 < list->tail) *ser_cell(list, triple + 2) = result;

    if (trace) {
        // Signed, because a collection during the load can leave less memory in use than before:
        // 1000 then 900 prints -100.
        int64_t growth = (int64_t)count_memory_in_use() - (int64_t)memory_before;
        print_formatted_line("  Component %r %r [%d]", header_field(&header, "title"),
                             header_field(&header, "version"), (int32_t)growth);
    }
}

void load_components(bool trace) { load_component_table(component_table, trace); }

void load_component_table(const ComponentRecord* table, bool trace) {
    for (const ComponentRecord* r = table; r->natives; ++r) {
        // An init that answers false skips the component entirely: its script is not evaluated and
        // no cells are added for it.
        if (r->init && !r->init()) continue;
        const EmbeddedScript* e = find_embedded_script(r->script);
        if (!e) fatal_error(403);
        load_component(e->data, e->size, r->natives, r->native_count, trace);
    }
}

void run_component_deferred_blocks() {
    // Results sit at offsets 2, 5, 8 and so on. The system field and its tail are read again on
    // each round, so a deferred block may replace the list or extend it, and added entries are
    // still reached.
    for (uint32_t i = 2;; i += 3) {
        const Value* cell = system_field(SYS_COMPONENTS);
        if (val_type(cell) != T_BLOCK || val_index(cell) + i >= val_tail(cell)) return;
        Value deferred = *ser_cell(val_series(cell), val_index(cell) + i);
        if (val_type(&deferred) != T_BLOCK || val_index(&deferred) > val_tail(&deferred)) continue;
        GcProtectScope scope;
        // The copy is protected because the running block may overwrite the list cell that held
        // it.
        push_gc_protect(&deferred);
        do_block(val_block_at(&deferred));
    }
}

Value* find_component_header(const Value* word) {
    if (val_type(word) != T_WORD) return nullptr;
    const Value* cell = system_field(SYS_COMPONENTS);
    if (val_type(cell) != T_BLOCK) return nullptr;
    uint32_t canon = val_word_canon(word);
    Series* list = val_series(cell);
    // Requiring i + 1 below the tail keeps the header read inside the list. Reserved cells that
    // are still none fail the type tests and are passed over; the first matching name wins.
    for (uint32_t i = val_index(cell); i + 1 < list->tail; i += 3) {
        const Value* name = ser_cell(list, i);
        const Value* header = ser_cell(list, i + 1);
        if (val_type(name) == T_WORD && val_word_canon(name) == canon && val_type(header) == T_OBJECT)
            return ser_cells(frame_values(frm(val_object_frame(header))));
    }
    return nullptr;
}
