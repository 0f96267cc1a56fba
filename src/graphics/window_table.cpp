// Window records: opening, sizing, attaching face trees, freeing. The record's
// values live in its block in the window table (rooted through the GUI roots);
// the regions, scale factors and the identity index of its face list are native.
#include "graphics/window_table.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/symbols.h"
#include "core/types/image.h"
#include "graphics/face.h"
#include "graphics/pixel_ops.h"

#include <unordered_set>

namespace {

// Root cell holding the block of GUI roots; null until ensure_gui_roots has run.
Value* gui_roots = nullptr;
WindowRecord records[WINDOW_SLOTS];
// Frame handles of the faces in each record's face list: membership by identity.
std::unordered_set<uint32_t> face_index[WINDOW_SLOTS];
ScreenBlit screen_blit = nullptr;
LastWindowFreed last_window_freed = nullptr;

// The address is worked out anew on each call, so callers should not keep it across changes to the
// table.
Value* table_slot(uint32_t slot) { return val_block_at(gui_root(GUI_WINDOW_TABLE)) + slot; }

// Compares canon symbols, so spellings that share a canon count as the same word.
bool word_is(const Value* v, const char* name) {
    return is_any_word_type(val_type(v)) && val_word_canon(v) == symbol_canon(intern_word(name));
}

// Frees the slot before raising, because options are read before open_window_record enters its try
// block and nothing else would release it.
[[noreturn]] void halt_freeing(WindowRecord* record, int message) {
    free_window_slot(record);
    halt_with_message_error(message);
}

// Accepts a single word or a block; any other type leaves the flags at 0. For [resize min-size
// 200x100], resize sets 0x4, min-size steps i on to the pair and stores it, and the loop ends with
// flags 4.
void read_window_options(WindowRecord* record, const Value* face) {
    Value options = *face_field(face, FF_OPTIONS);
    const Value* at;
    uint32_t count;
    if (is_any_word_type(val_type(&options))) { at = &options; count = 1; }
    else if (val_type(&options) == T_BLOCK) { at = val_block_at(&options); count = val_length(&options); }
    else return;
    Value* cells = window_cells(record);
    int32_t flags = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Value* v = at + i;
        if (!is_any_word_type(val_type(v))) halt_freeing(record, 29);
        if (word_is(v, "resize")) flags |= WF_RESIZE;
        else if (word_is(v, "no-title")) flags |= WF_NO_TITLE;
        else if (word_is(v, "no-border")) flags |= WF_NO_BORDER;
        else if (word_is(v, "all-over")) flags |= WF_ALL_OVER;
        else if (word_is(v, "activate-on-show")) flags |= WF_ACTIVATE_ON_SHOW;
        else if (word_is(v, "parent")) {
            // The option's value is consumed here, so the loop does not go on to read it as an
            // option word.
            if (++i >= count) halt_freeing(record, 30);
            if (val_type(at + i) == T_OBJECT) cells[WR_PARENT] = at[i];
            else if (is_none(at + i)) set_logic(cells + WR_PARENT, true);
            else halt_freeing(record, 31);
        } else if (word_is(v, "min-size")) {
            if (++i >= count || val_type(at + i) != T_PAIR) halt_freeing(record, 32);
            cells[WR_MIN_SIZE] = at[i];
        } else halt_freeing(record, 29);
    }
    // Replaces the whole flag cell, so this must come before the window is opened and state bits
    // such as WF_OPEN are added.
    set_integer(cells + WR_FLAGS, flags);
}

}  // namespace

// Builds the roots once; later calls return at once. The same array of nones seeds both blocks, so
// GUI_ROOT_COUNT must not exceed WINDOW_SLOTS.
void ensure_gui_roots() {
    if (gui_roots) return;
    Value none_cells[WINDOW_SLOTS];
    for (Value& v : none_cells) set_none(&v);
    Value* roots = alloc_root_cell();
    set_series_value(roots, T_BLOCK, make_block(none_cells, GUI_ROOT_COUNT));
    // Set before the nested blocks are made, as they are stored through it.
    gui_roots = roots;
    Value* r = val_block_at(gui_roots);
    set_series_value(r + GUI_WINDOW_TABLE, T_BLOCK, make_block(none_cells, WINDOW_SLOTS));
    for (GuiRoot path : {GUI_ENGAGED_FACE_PATH, GUI_OVER_FACE_PATH, GUI_HIT_PATH, GUI_RATE_LIST}) {
        Series* block = make_block(nullptr, 0);
        set_series_value(val_block_at(gui_roots) + path, T_BLOCK, block);
    }
}

Value* gui_root(GuiRoot which) {
    ensure_gui_roots();
    return val_block_at(gui_roots) + which;
}

// Only for a record in use: a freed slot holds none instead of a block.
Value* window_cells(const WindowRecord* record) { return val_block_at(table_slot(record->slot)); }

void blit_to_window(const WindowRecord* record, int32_t px, int32_t py, int32_t pw, int32_t ph) {
    if (screen_blit) screen_blit(record, px, py, pw, ph);
}

void set_screen_blit(ScreenBlit blit) { screen_blit = blit; }
void set_last_window_freed(LastWindowFreed hook) { last_window_freed = hook; }

// Gives null both for a slot out of range and for one that is free.
WindowRecord* window_record_at(uint32_t slot) {
    return slot < WINDOW_SLOTS && records[slot].in_use ? &records[slot] : nullptr;
}

uint32_t open_window_count() {
    uint32_t n = 0;
    for (const WindowRecord& r : records) n += r.in_use;
    return n;
}

// Takes the lowest free slot, or raises message 26 when all are in use. The caller gets a complete
// record or an error: every failure after the slot is taken frees it again. The native window is
// opened separately by open_gui_window.
WindowRecord* open_window_record(const Value* face) {
    ensure_gui_roots();
    uint32_t slot = 0;
    while (slot < WINDOW_SLOTS && records[slot].in_use) ++slot;
    if (slot == WINDOW_SLOTS) halt_with_message_error(26);
    Value zeros[WR_CELL_COUNT];
    // Integer zeros let the handle, flags and capture cells be read as integers from the start;
    // cells that need another empty value are set to none below.
    for (Value& v : zeros) set_integer(&v, 0);
    Value face_value = *face;
    GcProtectScope scope;
    // Allocating a block can start the collector, so the face is protected before the first
    // allocation.
    push_gc_protect(&face_value);
    Series* block = make_block(zeros, WR_CELL_COUNT);
    set_series_value(table_slot(slot), T_BLOCK, block);
    WindowRecord* record = &records[slot];
    *record = WindowRecord{};
    record->slot = slot;
    record->in_use = true;
    record->clip = region_new();
    record->damage = region_new();
    face_index[slot].clear();
    Value* cells = window_cells(record);
    cells[WR_FACE] = face_value;
    set_none(cells + WR_PARENT);
    set_none(cells + WR_MIN_SIZE);
    set_none(cells + WR_IMAGE);
    set_none(cells + WR_FACE_LIST);
    read_window_options(record, &face_value);
    Value* offset = face_field(&face_value, FF_OFFSET);
    // A missing offset is written back into the face, so face and record agree on 20x20.
    if (val_type(offset) != T_PAIR) set_pair(offset, 20, 20);
    *face_field(&face_value, FF_OLD_OFFSET) = *face_field(&face_value, FF_OFFSET);
    window_cells(record)[WR_OFFSET] = *face_field(&face_value, FF_OFFSET);
    // Sizing allocates the image and can fail; the slot is then released and the same error passed
    // on.
    try {
        set_window_size(record, &face_value);
        Series* list = make_block(nullptr, 0);
        set_series_value(window_cells(record) + WR_FACE_LIST, T_BLOCK, list);
    } catch (...) {
        free_window_slot(record);
        throw;
    }
    return record;
}

// Releases all that the record owns; null or an unused record is ignored. The native window is not
// touched and its handle is lost with the block, so destroy_gui_window has to come first.
void free_window_slot(WindowRecord* record) {
    if (!record || !record->in_use) return;
    // The rates of the window's faces go with it.
    Series* rates = val_series(gui_root(GUI_RATE_LIST));
    const Value* window_face = window_cells(record) + WR_FACE;
    uint32_t kept = 0;
    // The rate list holds two cells per face, the face first. Entries to keep are moved down in
    // place: with faces A, B and C, where B belongs here, C moves from cell 4 to cell 2 and kept
    // ends at 4.
    for (uint32_t i = 0; i + 1 < rates->tail; i += 2) {
        const Value* face = ser_cells(rates) + i;
        // The window's own face is compared separately because it enters the index only once a
        // tree is attached. The index must still be filled here, so it is cleared after the loop.
        bool mine = record_has_face(record, face) ||
                    (val_type(window_face) == T_OBJECT && val_object_frame(window_face) == val_object_frame(face));
        if (mine) continue;
        ser_cells(rates)[kept] = ser_cells(rates)[i];
        ser_cells(rates)[kept + 1] = ser_cells(rates)[i + 1];
        kept += 2;
    }
    rates->tail = kept;
    // A shortened block needs its end marker written again at the new tail.
    set_end(ser_tail_cell(rates));
    region_free(record->clip);
    region_free(record->damage);
    face_index[record->slot].clear();
    // Drops the table's reference to the block, and with it the values the record kept alive.
    set_none(table_slot(record->slot));
    *record = WindowRecord{};
    // Runs last, so the hook finds no record in use and this slot free again.
    if (open_window_count() == 0 && last_window_freed) last_window_freed();
}

// Sets pixel size, logical size, scales, image and clip together, so they always match. A span at
// least as large as the size on both axes becomes the logical size: size 400x300 with span 800x600
// gives scale 2. Otherwise the logical size equals the pixel size.
void set_window_size(WindowRecord* record, const Value* face) {
    Value* size = face_field(face, FF_SIZE);
    // The default is written into the face as well, not just used here.
    if (val_type(size) != T_PAIR) set_pair(size, 640, 400);
    int32_t pw = val_pair_x(size), ph = val_pair_y(size);
    int32_t lw = pw, lh = ph;
    const Value* span = face_field(face, FF_SPAN);
    if (val_type(span) == T_PAIR && val_pair_x(span) >= pw && val_pair_y(span) >= ph) {
        lw = clamp_coord(val_pair_x(span));
        lh = clamp_coord(val_pair_y(span));
    }
    // A size below one pixel keeps scale 1 rather than dividing by zero.
    record->x_scale = pw > 0 ? (double)lw / pw : 1;
    record->y_scale = ph > 0 ? (double)lh / ph : 1;
    Value* cells = window_cells(record);
    set_pair(cells + WR_PIXEL_SIZE, pw, ph);
    set_pair(cells + WR_LOGICAL_SIZE, lw, lh);
    set_decimal(cells + WR_X_SCALE, record->x_scale);
    set_decimal(cells + WR_Y_SCALE, record->y_scale);
    Value* image = make_window_image(record, lw, lh);
    // The cells are looked up again, since making the image allocates.
    window_cells(record)[WR_IMAGE] = *image;
    // The clip is reset to the whole new logical area, as the old one was set for the previous
    // size.
    set_window_clip(record, nullptr, 0, 0, lw, lh);
    fill_image_region(record, window_cells(record) + WR_IMAGE, 0, 0, lw, lh, 0, true);
}

// Looks up the frame handle, so two faces with equal contents stay distinct. The value must be an
// object.
bool record_has_face(const WindowRecord* record, const Value* face) {
    return face_index[record->slot].count(val_object_frame(face)) != 0;
}

// Finds the window a face belongs to, either as the window's own face or as a member of its face
// list; null when neither holds.
WindowRecord* find_face_window(const Value* face) {
    for (WindowRecord& r : records) {
        if (!r.in_use) continue;
        const Value* window_face = window_cells(&r) + WR_FACE;
        if (val_type(window_face) == T_OBJECT && val_object_frame(window_face) == val_object_frame(face)) return &r;
        if (record_has_face(&r, face)) return &r;
    }
    return nullptr;
}

// Adds a face and, recursively, its pane to the record. A parent of none marks the top call, which
// first empties the record's list and index. The face must be valid; the recursive calls test that
// beforehand.
void attach_face_tree(WindowRecord* record, const Value* face, const Value* parent) {
    check_stack_depth();
    Value f = *get_face_object(face);
    GcProtectScope scope;
    push_gc_protect(&f);
    for (WindowRecord& r : records) {
        if (!r.in_use) continue;
        if (&r == record && is_none(parent)) {
            Value* list = window_cells(&r) + WR_FACE_LIST;
            if (val_type(list) == T_BLOCK) val_series(list)->tail = 0;
            // List and index describe the same faces and are emptied together; a stale index would
            // make the faces below look reused.
            face_index[r.slot].clear();
        } else if (record_has_face(&r, &f)) {
            // The record being filled is searched too, so a face that occurs twice in one tree, or
            // contains itself, raises the error instead of recursing forever.
            raise_error_1(ERR_FACE_REUSED, face_field(&f, FF_TEXT));
        }
    }
    append_value(val_series(window_cells(record) + WR_FACE_LIST), &f);
    face_index[record->slot].insert(val_object_frame(&f));
    update_face_rate(record, &f, true);
    *face_field(&f, FF_PARENT_FACE) = *parent;
    Value pane = *face_field(&f, FF_PANE);
    // A pane may be a function: it is called with the face and 1, and its result is treated as the
    // pane.
    if (is_function_type(val_type(&pane))) {
        Value one;
        set_integer(&one, 1);
        pane = *call_function_args(&pane, 2, &f, &one);
    }
    // Protected because attaching the children allocates and may call further pane functions.
    push_gc_protect(&pane);
    if (is_face(&pane)) {
        attach_face_tree(record, &pane, &f);
    } else if (val_type(&pane) == T_BLOCK) {
        // Length and cells are read afresh on each pass, as a pane function called for a child
        // could change this block. Items that are not faces are skipped.
        for (uint32_t i = 0; i < val_length(&pane); ++i) {
            Value child = val_block_at(&pane)[i];
            if (is_face(&child)) attach_face_tree(record, &child, &f);
        }
    }
}
