// The boot block: eight sections scanned from the embedded, compressed
// "boot" script. Native code finds system fields, prototypes, well-known
// words and boot messages by position.
#include "boot.h"
#include "diag.h"
#include "embedded.h"
#include "error.h"
#include "eval.h"

#include <initializer_list>

// Turns the embedded boot script into cells the rest of the run reads by position. load_boot_block
// has to run first, because boot_section indexes into the cell it fills. init_system_object and
// init_well_known_words then read sections 4 and 5, so release_boot_sections may follow only after
// both.
Frame* system_frame = nullptr;
uint32_t* well_known_ids = nullptr;
uint32_t well_known_count = 0;
static Value* boot_block_cell = nullptr;
static Value* messages_cell = nullptr;

void load_boot_block() {
    Series* text = unpack_embedded_script("boot");
    if (!text) fatal_error(1, 0);
    Series* block;
    {
        GcProtectScope scope;
        protect_series(text);
        block = scan_text_to_block(ser_chars(text), text->tail);
    }
    boot_block_cell = add_root_block(block);
    free_series(text);
    Value* outer = ser_cells(block);
    if (val_type(outer) == T_BLOCK) *boot_block_cell = *outer;  // the one outer block
    uint32_t sections = 0;
    for (Value* v = val_block_at(boot_block_cell); !is_end(v); ++v) sections++;
    // Sections are reached by plain pointer arithmetic, so too short a block has to stop start-up
    // here; the count goes along as the detail.
    if (sections < 8) fatal_error(1, (int)sections);
    messages_cell = alloc_root_cell();
    *messages_cell = *boot_section(6);
}

Value* boot_section(int n) { return val_block_at(boot_block_cell) + (n - 1); }

// Overwrites the cells with none instead of removing them, so the numbering of the sections still
// holds. Section 6, the messages, and section 8 are kept.
void release_boot_sections() {
    for (int n : {1, 2, 3, 4, 5, 7}) set_none(boot_section(n));
}

void init_system_object() {
    Value* r = do_block_global(val_block_at(boot_section(4)));
    if (val_type(r) != T_OBJECT) fatal_error(1, 4);
    system_frame = frm(val_object_frame(r));
    Value sys = *r;
    push_gc_protect(&sys);  // stays for the whole run
    Value* version = system_field(SYS_VERSION);
    Series* scanned = scan_text_to_block("2.7.7.3.1", 9);
    *version = *ser_cells(scanned);
    set_object_value(system_field(SYS_WORDS), global_frame);
    set_val_object_series(system_field(SYS_WORDS), ser_handle(make_block(nullptr, 0)));
    init_word_cell(system_field(SYS_PRODUCT), intern_word("lumo"));
}

// The well-known word table from section 5: one id per position, 0 for the
// set-word markers.
void init_well_known_words() {
    Value* first = val_block_at(boot_section(5));
    uint32_t n = count_cells(first);
    // The extra entry holds ID_LIST_END, which well_known_count leaves out: three words give four
    // entries and a count of 3.
    well_known_ids = new uint32_t[n + 1];
    for (uint32_t i = 0; i < n; ++i)
        well_known_ids[i] = val_type(first + i) == T_SET_WORD ? 0 : val_word_sym(first + i);
    well_known_ids[n] = ID_LIST_END;
    well_known_count = n;
}

Value* standard_object_cell(int n) {
    Value* standard = system_field(SYS_STANDARD);
    return frame_value(frm(val_object_frame(standard)), (uint32_t)n);
}

// Before the boot block is loaded this answers none. The walk tests each cell before position n,
// so a large n stops at the end cell and never reads beyond it.
Value* boot_message_cell(int n) {
    if (!messages_cell) return NONE_VALUE;
    Value* first = val_block_at(messages_cell);
    for (int i = 0; i < n; ++i)
        if (is_end(first + i)) return NONE_VALUE;
    return first + n;
}

const char* boot_message_text(int n) {
    Value* v = boot_message_cell(n);
    if (val_type(v) != T_STRING) return "";
    return ser_chars(val_series(v)) + val_index(v);
}
