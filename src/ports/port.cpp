// The port model: port objects and their state, making ports from specs, the
// device registry, the stack of action frames, the open-ports list (which the
// collector walks to close ports nothing references) and shut-down.
// Action frames are 15-cell blocks under a root cell; a released frame is
// cleared at once so that it keeps no port alive.
#include "ports/port.h"
#include "ports/console.h"
#include "ports/port_io.h"
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/startup.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds port objects from specs and routes their actions to device handlers. `make_port` fills an
// object, stores the index of its device in the state object and runs the init action; later
// actions read that index back to find the handler. Arguments travel in `ActionFrame` blocks taken
// from a rooted stack, and answers are copied to `RESULT_VALUE`, so a caller has to copy one it
// needs before running another action. `init_ports` has to run before the rest, because it creates
// the frame stack, the state prototype, the open-ports list and the device table.
std::vector<DeviceEntry> devices;
Value* action_frames_cell = nullptr;   // block of 15-cell frame blocks
// Frames now in use. The block itself keeps its frames after release, so its length is the deepest
// nesting reached so far.
uint32_t action_frame_depth = 0;
Value* port_state_prototype = nullptr;
// Indexed by action number and filled by `count_action_slots`; actions from `A_INIT` upward have
// no entry and are handled in `port_action_slot_count`.
uint8_t action_slot_counts[A_INIT];    // cells of each general action's frame
uint32_t sym_file_word, sym_directory_word, sym_scheme_word, sym_console_word;

Frame* standard_port_frame() { return frm(val_object_frame(standard_object_cell(STD_PORT))); }

Value scheme_of(const Value* port) {
    // Used when reporting broken ports, so an object too short to have a scheme gives none instead
    // of a second error.
    Frame* f = port_frame(port);
    Value v;
    if (frame_length(f) > PF_SCHEME) v = *frame_value(f, PF_SCHEME); else set_none(&v);
    return v;
}

}  // namespace

// Stands in for a null handler given to `register_device`. Such a scheme is known, but its ports
// fail with this error at their first action, which is the init inside `make_port`.
[[noreturn]] Value* unbuilt_device(Value* frame, int) {
    Value scheme = scheme_of(frame);
    raise_error_1(ERR_NOT_HERE, &scheme);
}

namespace {

// ---- action frames ------------------------------------------------------------------------

struct ActionFrame {
    // Points into the inner block, not the stack block, so it stays valid when nested actions make
    // the stack grow.
    Value* cells;
    ActionFrame() {
        Series* stack = val_series(action_frames_cell);
        // A new block is needed only when nesting goes deeper than before; otherwise the block
        // left at this depth is used again.
        if (action_frame_depth == stack->tail) {
            Series* cells_block = make_block(nullptr, PORT_FRAME_CELLS);
            for (int i = 0; i < PORT_FRAME_CELLS; ++i) set_none(ser_cell(cells_block, (uint32_t)i));
            // Setting the tail by hand makes the 15 cells count as content, so they are filled
            // with none first and the end marker is placed after them.
            cells_block->tail = PORT_FRAME_CELLS;
            set_end(ser_tail_cell(cells_block));
            Value holder;
            set_series_value(&holder, T_BLOCK, cells_block, 0);
            append_value(stack, &holder);
        }
        cells = val_block_head(ser_cell(stack, action_frame_depth));
        action_frame_depth++;
    }
    // Also runs when a handler raises, which keeps the depth right during unwinding. Frames have
    // to be released in reverse order of taking, as the depth is a plain counter.
    ~ActionFrame() {
        for (int i = 0; i < PORT_FRAME_CELLS; ++i) set_none(cells + i);
        action_frame_depth--;
    }
    // A copy would release the same frame twice and lower the depth by two.
    ActionFrame(const ActionFrame&) = delete;
    ActionFrame& operator=(const ActionFrame&) = delete;
};

Value* answer(const Value* v) {
    *RESULT_VALUE = *v;
    return RESULT_VALUE;
}

// ---- making ports ---------------------------------------------------------------------------

[[noreturn]] void raise_invalid_spec(const Value* spec) { raise_error_1(ERR_INVALID_SPEC, spec); }

// A copy of an object's frame (values copied deep, words shared) with its
// self field naming the copy.
Frame* copy_object_frame(Frame* source) {
    Frame* f = copy_frame(source, false);
    Value* self = frame_value(f, 0);
    if (is_type(self, T_OBJECT)) set_object_value(self, f);
    return f;
}

// Merges `source` onto `target` field by field from position 1, by name: a
// none field is skipped, a false field clears the target's field to none.
void merge_object_fields(Frame* target, Frame* source) {
    uint32_t n = frame_length(source);
    // Position 0 is the object's self and is not merged, so the target does not end up naming the
    // source.
    for (uint32_t i = 1; i < n; ++i) {
        const Value* v = frame_value(source, i);
        if (is_none(v)) continue;
        int j = context_index_of_symbol(target, key_canon(frame_key(source, i)));
        // A field the target does not have is dropped; the merge does not add fields.
        if (j <= 0) continue;
        Value* field = frame_value(target, (uint32_t)j);
        // None already means "not given", so false is the way for a scheme to remove a default.
        if (is_type(v, T_LOGIC) && !val_logic(v)) set_none(field); else *field = *v;
    }
}

Frame* new_standard_port_frame() { return copy_object_frame(standard_port_frame()); }

bool is_directory_text(const char* t, uint32_t n) {
    auto ends = [&](const char* s) {
        uint32_t k = (uint32_t)std::strlen(s);
        // The length is tested before the comparison, which would otherwise read before the start
        // of a short text.
        return n >= k && std::memcmp(t + n - k, s, k) == 0;
    };
    // `.` and `..` count only as the whole text or after a slash: `a/..` is a directory, while
    // `a..` and `...` are files.
    if ((n == 1 && t[0] == '.') || (n == 2 && t[0] == '.' && t[1] == '.')) return true;
    return ends("/") || ends("/.") || ends("/..");
}

void set_word_field(Frame* f, int field, uint32_t sym) {
    init_word_cell(frame_value(f, (uint32_t)field), sym);
}

// The object of a scheme in system/schemes, or null.
Frame* scheme_object(uint32_t sym) {
    Value* schemes = system_field(SYS_SCHEMES);
    if (!is_type(schemes, T_OBJECT)) return nullptr;
    Frame* f = frm(val_object_frame(schemes));
    // The lookup uses the canonical symbol, so the spelling's case does not matter.
    int i = context_index_of_symbol(f, symbol_canon(sym));
    if (i <= 0 || !is_type(frame_value(f, (uint32_t)i), T_OBJECT)) return nullptr;
    return frm(val_object_frame(frame_value(f, (uint32_t)i)));
}

// The port object of a scheme found in system/schemes: a copy of the default
// scheme with its own proxy, the scheme's proxy and fields merged onto it.
Frame* port_frame_from_scheme(Frame* scheme) {
    // Without a default scheme the standard port object is the base.
    Frame* defaults = scheme_object(intern_word("default"));
    Frame* f = defaults ? copy_object_frame(defaults) : new_standard_port_frame();
    Value holder;
    set_object_value(&holder, f);
    push_gc_protect(&holder);
    if (frame_length(f) < PF_COUNT) raise_error_1(ERR_INVALID_SPEC, &holder);
    Value proxy;
    set_none(&proxy);
    if (is_type(frame_value(f, PF_PROXY), T_OBJECT)) {
        // The proxy object is copied separately before merging, so that the scheme's proxy
        // settings do not change the default's.
        Frame* p = copy_object_frame(frm(val_object_frame(frame_value(f, PF_PROXY))));
        set_object_value(&proxy, p);
        push_gc_protect(&proxy);
        if (frame_length(scheme) > PF_PROXY && is_type(frame_value(scheme, PF_PROXY), T_OBJECT)) {
            int i = context_index_of_symbol(scheme, symbol_canon(intern_word("proxy")));
            if (i > 0 && is_type(frame_value(scheme, (uint32_t)i), T_OBJECT))
                merge_object_fields(p, frm(val_object_frame(frame_value(scheme, (uint32_t)i))));
        }
    }
    // This merge may put the scheme's own proxy object into the field. The merged copy is
    // therefore stored afterwards; in the other order its combined settings would be lost.
    merge_object_fields(f, scheme);
    *frame_value(f, PF_PROXY) = proxy;
    return f;
}

// A block spec's scheme: the word after its first scheme: set-word.
uint32_t block_spec_scheme(const Value* spec) {
    // The word is read without evaluating the block, because the scheme has to be known before
    // there is an object to bind the block to. The first match decides, and a missing or non-word
    // value after it raises.
    for (const Value* v = val_block_at(spec); !is_end(v); ++v) {
        if (val_type(v) != T_SET_WORD || val_word_canon(v) != symbol_canon(sym_scheme_word)) continue;
        const Value* next = v + 1;
        if (is_end(next) || !is_any_word_type(val_type(next))) raise_invalid_spec(spec);
        return val_word_sym(next);
    }
    raise_invalid_spec(spec);
}

Frame* make_port_state() {
    Frame* proto = frm(val_object_frame(port_state_prototype));
    Frame* f = copy_object_frame(proto);
    // These fields are read as integers; the state's other fields keep what the prototype holds.
    static const int zeroed[] = {PS_FLAGS, PS_TAIL, PS_NUM, PS_INDEX, PS_FUNC, PS_FPOS};
    for (int field : zeroed) set_integer(frame_value(f, (uint32_t)field), 0);
    return f;
}

}  // namespace

// ---- the port object ----------------------------------------------------------------------

Frame* port_frame(const Value* port) { return frm(val_port_frame(port)); }

Value* port_field(const Value* port, int field) {
    Frame* f = port_frame(port);
    // A script can supply port objects of its own, so the length is checked on each access. The
    // answer points into the object, and writing through it changes the port.
    if ((uint32_t)field >= frame_length(f)) raise_error_1(ERR_INVALID_SPEC, port);
    return frame_value(f, (uint32_t)field);
}

Frame* port_locals_frame(const Value* port, const Value* prototype) {
    const Value* locals = port_field(port, PF_LOCALS);
    if (!is_type(locals, T_OBJECT)) return nullptr;
    Frame* f = frm(val_object_frame(locals));
    // Copies made by `copy_frame` share their word list with the source, so equal lists show that
    // the object came from this prototype. An object with the same field names built separately
    // does not pass.
    return f->words == frm(val_object_frame(prototype))->words ? f : nullptr;
}

Value* port_locals_cell_or_null(const Value* port, uint32_t field) {
    const Value* locals = port_field(port, PF_LOCALS);
    if (!is_type(locals, T_OBJECT)) return nullptr;
    Frame* f = frm(val_object_frame(locals));
    // Only the range is checked here, so unlike `port_locals_frame` this accepts locals of any
    // shape.
    return field < frame_length(f) ? frame_value(f, field) : nullptr;
}

static Frame* state_frame_or_null(const Value* port) {
    if (!is_type(port, T_PORT)) return nullptr;
    Frame* f = port_frame(port);
    if (frame_length(f) <= PF_STATE) return nullptr;
    const Value* state = frame_value(f, PF_STATE);
    if (!is_type(state, T_OBJECT)) return nullptr;
    Frame* s = frm(val_object_frame(state));
    // The length check covers the whole state, so callers can use any `PS_` field below `PS_COUNT`
    // without testing again.
    return frame_length(s) >= PS_COUNT ? s : nullptr;
}

Frame* port_state_frame(const Value* port) {
    Frame* s = state_frame_or_null(port);
    if (!s) {
        Value scheme = scheme_of(port);
        raise_error_1(ERR_INVALID_SPEC, &scheme);
    }
    return s;
}

Value* port_state_field(const Value* port, int field) { return frame_value(port_state_frame(port), (uint32_t)field); }

int32_t port_state_int(const Value* port, int field) {
    const Value* v = port_state_field(port, field);
    // A field overwritten with another type reads as 0 instead of raising.
    return is_type(v, T_INTEGER) ? val_int(v) : 0;
}

void set_port_state_int(const Value* port, int field, int32_t n) { set_integer(port_state_field(port, field), n); }

uint32_t port_flags(const Value* port) { return (uint32_t)port_state_int(port, PS_FLAGS); }
void set_port_flags(const Value* port, uint32_t flags) { set_port_state_int(port, PS_FLAGS, (int32_t)flags); }

int32_t port_buffer_size(const Value* port) {
    const Value* v = port_field(port, PF_BUFFER_SIZE);
    // Zero and negative sizes fall back to the default, so callers get a positive size to allocate
    // unless the default itself is changed.
    return is_type(v, T_INTEGER) && val_int(v) > 0 ? val_int(v) : PORT_DEFAULT_BUFFER_SIZE;
}

bool same_port(const Value* a, const Value* b) {
    // Two values are the same port when they share the object, even if their positions differ.
    return is_type(a, T_PORT) && is_type(b, T_PORT) && val_port_frame(a) == val_port_frame(b);
}

// The collector's view: never raises.
uint32_t port_state_flags(const Value* port) {
    Frame* s = state_frame_or_null(port);
    if (!s || !is_type(frame_value(s, PS_FLAGS), T_INTEGER)) return 0;
    return (uint32_t)val_int(frame_value(s, PS_FLAGS));
}

void set_port_state_flags(const Value* port, uint32_t flags) {
    Frame* s = state_frame_or_null(port);
    // A port without a usable state is skipped silently, since the collector has nobody to report
    // an error to.
    if (s) set_integer(frame_value(s, PS_FLAGS), (int32_t)flags);
}

// ---- devices --------------------------------------------------------------------------------

int register_device(uint32_t scheme_symbol, DeviceHandler handler, WaitHook wait_hook) {
    // Entries are appended and the index is returned. Ports store that index, so entries must not
    // be moved or removed while ports exist.
    devices.push_back({symbol_canon(scheme_symbol), handler ? handler : unbuilt_device, wait_hook});
    return (int)devices.size() - 1;
}

int device_count() { return (int)devices.size(); }

const DeviceEntry* device_at(int index) {
    // The pointer refers to the vector's storage, so it must not be kept across another
    // registration.
    return index >= 0 && index < (int)devices.size() ? &devices[(size_t)index] : nullptr;
}

int find_device(uint32_t scheme_symbol) {
    uint32_t canon = symbol_canon(scheme_symbol);
    // The first match is used, so registering a scheme again does not replace the earlier device
    // in this lookup.
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].scheme == canon) return (int)i;
    return -1;
}

const DeviceEntry* port_device(const Value* port) {
    const Value* func = port_state_field(port, PS_FUNC);
    // The stored index lives in an object that scripts may reach, so its type and range are tested
    // on each call.
    const DeviceEntry* d = is_type(func, T_INTEGER) ? device_at(val_int(func)) : nullptr;
    if (!d) {
        Value scheme = scheme_of(port);
        raise_error_1(ERR_INVALID_SPEC, &scheme);
    }
    return d;
}

void raise_bad_port_action(int action) { raise_action_not_supported(T_PORT, action); }

// ---- running actions --------------------------------------------------------------------------

Value* run_port_action(const Value* cells, int count, int action) {
    check_stack_depth();  // a chain of ports waking each other must not exhaust the C stack
    // The frame has a fixed size; arguments beyond it are cut off rather than written past its
    // end.
    if (count > PORT_FRAME_CELLS) count = PORT_FRAME_CELLS;
    Value copied[PORT_FRAME_CELLS];
    // The arguments are copied before a frame is taken, as that may allocate while `cells` still
    // points at the caller's storage.
    for (int i = 0; i < count; ++i) copied[i] = cells[i];
    ActionFrame frame;
    for (int i = 0; i < count; ++i) frame.cells[i] = copied[i];
    // The handler may answer a pointer into the frame, as `init_port` of the odbc device does.
    // `answer` copies the value before the frame's destructor clears those cells.
    return answer(dispatch_port_action(frame.cells, action));
}

Value* do_port_action(const Value* port, int action, const Value* arg1, const Value* arg2, const Value* arg3) {
    Value cells[4];
    cells[0] = *port;
    const Value* args[3] = {arg1, arg2, arg3};
    for (int i = 0; i < 3; ++i) {
        // A missing argument is passed as unset and not as none, so a handler can tell it from a
        // none given on purpose.
        if (args[i]) cells[i + 1] = *args[i]; else set_unset(cells + i + 1);
    }
    return run_port_action(cells, 4, action);
}

Value* try_port_action(const Value* port, int action, const Value* arg1, const Value* arg2, const Value* arg3) {
    CatchFrame frame;
    try {
        return do_port_action(port, action, arg1, arg2, arg3);
    } catch (const RaisedError&) {
        // The interpreter's state is put back before the error becomes an ordinary answer. Only
        // raised errors are caught; halt and quit pass through. A caller cannot tell a caught
        // error from an error value the action returned.
        frame.restore();
        return answer(thrown_error);
    }
}

// Calls the device's handler directly, without `dispatch_port_action`. Cells beyond the first
// three are none, as the frame's last release left them.
Value* run_device_action(const Value* port, int action, const Value* arg1, const Value* arg2) {
    check_stack_depth();
    Value cells[3];
    cells[0] = *port;
    if (arg1) cells[1] = *arg1; else set_unset(cells + 1);
    if (arg2) cells[2] = *arg2; else set_unset(cells + 2);
    ActionFrame frame;
    for (int i = 0; i < 3; ++i) frame.cells[i] = cells[i];
    DeviceHandler handler = port_device(frame.cells)->handler;
    return answer(handler(frame.cells, action));
}

int port_action_slot_count(int action) {
    if (action == A_PATH) return 3;  // the evaluator's path frame carries the new value
    // General actions use the counted sizes. The remaining ones take 4 cells, the port and three
    // arguments, which is what `do_port_action` builds.
    if (action > 0 && action < A_INIT) return action_slot_counts[action];
    return 4;
}

uint32_t port_action_depth() { return action_frame_depth; }

// ---- make_port ------------------------------------------------------------------------------

Value* make_port(const Value* spec_in, uint32_t scheme_symbol) {
    GcProtectScope protect;
    // The caller may pass `RESULT_VALUE` itself, which the actions below overwrite, so the spec is
    // copied and protected.
    Value spec = *spec_in;
    push_gc_protect(&spec);
    Frame* f = nullptr;
    uint32_t scheme = 0;
    bool named_scheme = false;  // url! and block! specs are looked up in system/schemes

    if (is_type(&spec, T_URL)) {
        const char* text = ser_chars(val_series(&spec)) + val_index(&spec);
        uint32_t n = val_length(&spec);
        const void* colon = std::memchr(text, ':', n);
        if (!colon) raise_invalid_spec(&spec);
        uint32_t k = (uint32_t)(static_cast<const char*>(colon) - text);
        // A scheme passed by the caller takes precedence over the text before the colon. It also
        // permits a url! that begins with the colon, which is otherwise refused.
        scheme = scheme_symbol ? scheme_symbol : intern_word(text, k);
        if (k == 0 && !scheme_symbol) raise_invalid_spec(&spec);
        if (symbol_canon(scheme) == symbol_canon(sym_file_word)) {
            // A file url! becomes a file! value: `file:a/b` has its colon at 4 and continues as
            // `a/b`. From here on it follows the file path, and init receives the file! as its
            // spec.
            set_string_value(&spec, text + k + 1, n - k - 1);
            set_val_type(&spec, T_FILE);
            push_gc_protect(&spec);
        } else {
            named_scheme = true;
        }
    }
    switch (val_type(&spec)) {
    case T_PORT:
        // An existing port is answered as it is, with no new state and no init action.
        return answer(&spec);
    case T_OBJECT:
        f = frm(val_object_frame(&spec));
        // Only an object sharing the standard port's word list is accepted. It is used directly
        // and not copied, so the new port and the caller's object are one and the same.
        if (f->words != standard_port_frame()->words) raise_invalid_spec(&spec);
        break;
    case T_FILE: {
        f = new_standard_port_frame();
        const char* text = ser_chars(val_series(&spec)) + val_index(&spec);
        // The choice is made from the text alone, without looking at the disk: `a/` is a directory
        // port and `a` a file port.
        set_word_field(f, PF_SCHEME, is_directory_text(text, val_length(&spec)) ? sym_directory_word : sym_file_word);
        break;
    }
    case T_BLOCK:
        scheme = block_spec_scheme(&spec);
        named_scheme = true;
        break;
    case T_URL:
        break;
    default:
        raise_invalid_spec(&spec);
    }

    Value object;
    if (named_scheme) {
        Frame* known = scheme_object(scheme);
        if (known) {
            f = port_frame_from_scheme(known);
            set_object_value(&object, f);
            push_gc_protect(&object);
            if (is_type(&spec, T_BLOCK)) {
                // The block's words are bound to the new port, so evaluating its set-words fills
                // the fields and overrides the scheme's defaults.
                bind_block(f, val_block_at(&spec), false);
                do_block(val_block_at(&spec));
            }
            if (!is_any_word_type(val_type(frame_value(f, PF_SCHEME)))) set_word_field(f, PF_SCHEME, scheme);
        } else if (is_type(&spec, T_BLOCK)) {
            Series* body = val_series(&spec);
            // `make_object` takes a series without a position, so a block that is not at its head
            // is cut to the part from its position on.
            if (val_index(&spec)) body = copy_block_part(body, val_index(&spec), val_length(&spec), false);
            f = frm(val_object_frame(make_object(body, standard_port_frame(), nullptr, OBJ_EVALUATE)));
            // Set after the body has run, so the field holds the scheme word whatever the
            // evaluation left there.
            set_word_field(f, PF_SCHEME, scheme);
        } else {
            f = new_standard_port_frame();
            set_word_field(f, PF_SCHEME, scheme);
        }
    }
    set_object_value(&object, f);
    push_gc_protect(&object);
    // Evaluated and scheme-made objects can be short too. From this point the code uses `PF_`
    // positions without further checks.
    if (frame_length(f) < PF_COUNT) raise_invalid_spec(&spec);

    Value port;
    set_port_value(&port, frm_handle(f), 0);
    // An object given as spec keeps its own self value; for the other specs self names the port.
    if (!is_type(&spec, T_OBJECT)) *frame_value(f, PF_SELF) = port;
    Frame* state = make_port_state();
    set_object_value(frame_value(f, PF_STATE), state);

    int device = -1;
    const Value* scheme_field = frame_value(f, PF_SCHEME);
    // A handler object takes precedence over the scheme, so a scheme written in the language needs
    // no registered device.
    if (is_type(frame_value(f, PF_HANDLER), T_OBJECT)) device = DEVICE_OBJECT;
    else if (is_any_word_type(val_type(scheme_field))) device = find_device(val_word_sym(scheme_field));
    if (device < 0) raise_invalid_spec(&spec);
    // The index has to be stored before the init action, which finds its handler through it.
    set_integer(frame_value(state, PS_FUNC), device);

    Value* r = do_port_action(&port, A_INIT, &spec);
    // An error answered by init is passed back as a value, so callers have to test for a port
    // before using the result.
    if (is_type(r, T_ERROR)) return r;
    return answer(&port);
}

// ---- console ports and URL fields -------------------------------------------------------------

Value* make_console_port(int output) {
    GcProtectScope protect;
    Frame* f = new_standard_port_frame();
    set_word_field(f, PF_SCHEME, sym_console_word);
    Value object;
    set_object_value(&object, f);
    push_gc_protect(&object);
    Value port = *make_port(&object, 0);
    if (!is_type(&port, T_PORT)) throw_error_value(&port);
    push_gc_protect(&port);
    // The flags mark the port open without an open action. They have to be set after `make_port`,
    // which creates a new state with flags 0.
    set_port_flags(&port, output ? PORT_WRITE | PORT_OPEN | PORT_DIRECT : PORT_READ | PORT_LINES | PORT_OPEN | PORT_DIRECT);
    // The two directions use different line ends: output gets carriage return and line feed, input
    // a single line feed.
    set_string_value(port_state_field(&port, PS_WITH), output ? "\r\n" : "\n", output ? 2 : 1);
    set_string_value(port_state_field(&port, PS_MISC), "", 0);
    return answer(&port);
}

static void set_text_field(Value* port, int field, const char* text, uint32_t length) {
    Value s;
    set_string_value(&s, text, length);
    *port_field(port, field) = s;
}

void parse_url_into_port(Value* port, const Value* spec) {
    // A port as spec leaves the fields unchanged.
    if (is_type(spec, T_PORT)) return;
    if (is_type(spec, T_BLOCK)) {
        Value block = *spec;
        GcProtectScope protect;
        push_gc_protect(&block);
        bind_block(port_frame(port), val_block_at(&block), false);
        do_block(val_block_at(&block));
        return;
    }
    if (!is_type(spec, T_URL)) raise_invalid_spec(spec);
    const char* text = ser_chars(val_series(spec)) + val_index(spec);
    uint32_t n = val_length(spec);
    // A zero byte would cut a name short where it is later used as a C string, so such a url! is
    // refused before any field is set.
    if (std::memchr(text, 0, n)) raise_invalid_spec(spec);
    GcProtectScope protect;
    Value url = *spec;
    push_gc_protect(&url);
    std::string rest;
    // The text is copied because the field setters allocate strings. Without a colon `rest` stays
    // empty and no field changes.
    if (const char* colon = static_cast<const char*>(std::memchr(text, ':', n))) rest.assign(colon + 1, text + n);
    size_t p = 0;
    while (p < rest.size() && rest[p] == '/') ++p;
    rest.erase(0, p);
    // Takes `me:pw@box:80/a/b` apart from the left. This step removes user `me` and password `pw`;
    // the steps below find port-id 80, target `a/b` and host `box`.
    if (rest.find(':') != std::string::npos && rest.find('@') != std::string::npos) {
        size_t colon = rest.find(':');
        set_text_field(port, PF_USER, rest.data(), (uint32_t)colon);
        // The password runs to the first @ after the colon, so it may itself contain slashes and
        // colons: `me:a/b:c@box` gives `a/b:c`.
        size_t at = rest.find('@', colon + 1);
        size_t end = at == std::string::npos ? rest.size() : at;
        set_text_field(port, PF_PASS, rest.data() + colon + 1, (uint32_t)(end - colon - 1));
        rest.erase(0, at == std::string::npos ? rest.size() : at + 1);
    }
    if (rest.empty()) return;
    size_t slash = rest.find('/');
    size_t colon = rest.find(':');
    // A colon marks a port number only before the first slash; in `box/a:b` it belongs to the
    // target.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        int64_t number = 0;
        bool digits = false;
        for (size_t i = colon + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
            digits = true;
            number = number * 10 + (rest[i] - '0');
            // Capping at each digit keeps a long digit string from overflowing, and the result
            // fits the integer! cell.
            if (number > 0x7FFFFFFF) number = 0x7FFFFFFF;
        }
        // With no digits, as in `box:`, the port-id keeps its value, but the host still ends at
        // the colon.
        if (digits) set_integer(port_field(port, PF_PORT_ID), (int32_t)number);
    } else {
        // Forgets a colon found in the target, which would otherwise be taken as the end of the
        // host.
        colon = std::string::npos;
    }
    if (slash != std::string::npos)
        set_text_field(port, PF_TARGET, rest.data() + slash + 1, (uint32_t)(rest.size() - slash - 1));
    size_t host_end = colon != std::string::npos ? colon : slash != std::string::npos ? slash : rest.size();
    set_text_field(port, PF_HOST, rest.data(), (uint32_t)host_end);
}

// ---- line ends ----------------------------------------------------------------------------------

uint32_t normalize_newlines(uint8_t* bytes, uint32_t length) {
    uint32_t w = 0;
    for (uint32_t r = 0; r < length; ++r) {
        uint8_t c = bytes[r];
        if (c == '\r' || c == '\n') {
            // Either order of the two characters counts as one line end, while two equal
            // characters count as two: CR LF LF becomes two line feeds. The text only shrinks, so
            // it can be rewritten in place.
            uint8_t pair = c == '\r' ? '\n' : '\r';
            if (r + 1 < length && bytes[r + 1] == pair) ++r;
            bytes[w++] = '\n';
        } else {
            bytes[w++] = c;
        }
    }
    // The zero goes after the last byte kept. When nothing was shortened that is `bytes[length]`,
    // so the buffer has to hold one byte more than `length`.
    bytes[w] = 0;
    return w;
}

// Rewrites in place, which works because a terminator of one or more bytes becomes exactly one.
// Unlike `normalize_newlines` it adds no zero at the end.
uint32_t terminator_to_lf(uint8_t* bytes, uint32_t length, const uint8_t* terminator, uint32_t terminator_length) {
    if (terminator_length == 0) return length;
    uint32_t w = 0;
    for (uint32_t r = 0; r < length;) {
        // The length test comes first, so a partial terminator at the end is not compared beyond
        // the data and is copied as ordinary bytes.
        if (r + terminator_length <= length && std::memcmp(bytes + r, terminator, terminator_length) == 0) {
            bytes[w++] = '\n';
            r += terminator_length;
        } else {
            bytes[w++] = bytes[r++];
        }
    }
    return w;
}

// The text is copied and protected and the block is protected too, because each line allocates a
// new string. The bytes are reached through `text` each time rather than through a kept pointer.
Series* split_lines_to_block(const Value* string) {
    GcProtectScope protect;
    Value text = *string;
    push_gc_protect(&text);
    Series* block = make_block(nullptr, 8);
    protect_series(block);
    uint32_t start = val_index(&text), tail = val_tail(&text);
    for (uint32_t i = start; i < tail; ++i) {
        if (ser_bytes(val_series(&text))[i] != '\n') continue;
        Value line;
        set_string_value(&line, ser_bytes(val_series(&text)) + start, i - start);
        append_value(block, &line);
        start = i + 1;
    }
    // Adds a last line that has no line end. Text ending in one gets no extra empty line: both "a"
    // and "a" with a line feed give one item, and an empty string gives an empty block.
    if (start < tail) {
        Value line;
        set_string_value(&line, ser_bytes(val_series(&text)) + start, tail - start);
        append_value(block, &line);
    }
    return block;
}

// ---- the open-ports list --------------------------------------------------------------------------

void add_open_port(const Value* port) {
    Value entry = *port;
    // Entries are stored at position 0. There is no test for duplicates here, which is why removal
    // looks through the whole list.
    set_val_port_index(&entry, 0);
    append_value(val_series(open_ports_cell), &entry);
}

void remove_open_port(const Value* port) {
    Series* list = val_series(open_ports_cell);
    // Goes from the end so that removing an item does not move the ones still to be visited.
    for (uint32_t i = list->tail; i-- > 0;)
        if (same_port(ser_cell(list, i), port)) remove_series_units(list, i, 1);
}

uint32_t open_port_count() { return open_ports_cell ? val_series(open_ports_cell)->tail : 0; }

// Fits the close action to the one-argument form of the collector's hook.
static void close_port_for_collector(Value* port) { do_port_action(port, A_CLOSE); }

void close_all_ports() {
    // Shut-down may come before start-up has finished, when there is no list or system object yet.
    if (!open_ports_cell || !system_frame) return;
    Value* ports = system_field(SYS_PORTS);
    if (is_type(ports, T_OBJECT)) {
        Frame* pf = frm(val_object_frame(ports));
        for (const char* name : {"input", "output", "echo"}) {
            int i = context_index_of_symbol(pf, symbol_canon(intern_word(name)));
            // The system object's console fields are emptied before closing starts, so they no
            // longer refer to ports that are about to close.
            if (i > 0) set_unset(frame_value(pf, (uint32_t)i));
        }
    }
    CatchFrame frame;
    Series* list = val_series(open_ports_cell);
    // The length is read again each round because one close can remove several entries: closing an
    // odbc connection also takes off its statements. The most recently added ports go first.
    while (list->tail > 0) {
        Value port = *ser_cell(list, list->tail - 1);
        try {
            // Halt and quit are caught as well as errors, so an escape during one close does not
            // keep the remaining ports from being closed.
            do_port_action(&port, A_CLOSE);
        } catch (const RaisedError&) {
            frame.restore();
        } catch (const HaltToErrorLevel&) {
            frame.restore();
        } catch (const QuitToTopLevel&) {
            frame.restore();
        }
        // A port that failed to close, or whose close did not take it off the
        // list, is dropped so the loop always ends.
        if (list->tail > 0 && same_port(ser_cell(list, list->tail - 1), &port)) list->tail--;
    }
    frame.restore();
}

// ---- start-up ---------------------------------------------------------------------------------

static void fill_port_flags_object() {
    Value* flags = standard_object_cell(STD_PORT_FLAGS);
    if (!is_type(flags, T_OBJECT)) return;
    Frame* f = frm(val_object_frame(flags));
    static const struct { const char* name; int32_t bits; } entries[] = {
        {"direct", (int32_t)PORT_DIRECT}, {"pass-thru", (int32_t)PORT_PASS_THRU},
        {"open-append", (int32_t)PORT_APPEND}, {"open-new", (int32_t)PORT_NEW}};
    for (const auto& e : entries) {
        int i = context_index_of_symbol(f, symbol_canon(intern_word(e.name)));
        // A name the flags object lacks is skipped, so a reduced system object does not stop
        // start-up.
        if (i > 0) set_integer(frame_value(f, (uint32_t)i), e.bits);
    }
}

static void count_action_slots() {
    // Actions not found among the global values keep a count of 1, the port alone.
    std::memset(action_slot_counts, 1, sizeof action_slot_counts);
    Series* values = frame_values(global_frame);
    for (uint32_t i = 0; i < values->tail; ++i) {
        Value* v = ser_cell(values, i);
        if (val_type(v) != T_ACTION) continue;
        uint32_t n = val_action_num(v);
        // Numbers outside the table are passed over before they are used as an index.
        if (n == 0 || n >= A_INIT) continue;
        uint32_t slots = frame_length(frm(val_func_frame(v)));
        // Limited to the frame's size, so the count cannot ask for more cells than an
        // `ActionFrame` has.
        action_slot_counts[n] = (uint8_t)(slots > PORT_FRAME_CELLS ? PORT_FRAME_CELLS : slots);
    }
}

void init_ports() {
    sym_file_word = intern_word("file");
    sym_directory_word = intern_word("directory");
    sym_scheme_word = intern_word("scheme");
    sym_console_word = intern_word("console");

    action_frame_depth = 0;
    action_frames_cell = add_root_block(make_block(nullptr, 10));
    port_state_prototype = alloc_root_cell();
    *port_state_prototype = *standard_object_cell(STD_PORT_STATE);
    // Later code uses `PS_` and `PF_` positions of these objects and their copies, so start-up
    // stops here if either is missing or too short.
    if (!is_type(port_state_prototype, T_OBJECT) ||
        frame_length(frm(val_object_frame(port_state_prototype))) < PS_COUNT ||
        !is_type(standard_object_cell(STD_PORT), T_OBJECT) || frame_length(standard_port_frame()) < PF_COUNT)
        fatal_error(405);
    open_ports_cell = add_root_block(make_block(nullptr, 10));
    close_port_hook = close_port_for_collector;
    fill_port_flags_object();
    // Reads the global values, so the actions have to be defined before `init_ports` is called.
    count_action_slots();

    // The table is emptied so that numbering starts again at 0. The object device has to come
    // first, because `make_port` uses `DEVICE_OBJECT` as its index without a lookup.
    devices.clear();
    register_device(intern_word("object"), object_device, object_wait_hook);
    register_device(sym_file_word, file_device, file_wait_hook);
    register_device(sym_directory_word, directory_device, nullptr);
    // The three network schemes share one handler but have separate entries, so each gets its own
    // index.
    register_device(intern_word("tcp"), net_device, net_wait_hook);
    register_device(intern_word("udp"), net_device, net_wait_hook);
    register_device(intern_word("icmp"), net_device, net_wait_hook);
    register_device(intern_word("listen"), listen_device, listen_wait_hook);
    register_device(intern_word("dns"), dns_device, dns_wait_hook);
    register_device(intern_word("serial"), serial_device, serial_wait_hook);
}

void start_port_devices() {
    // Has to come first: it clears the device table, which would drop schemes registered before
    // it.
    init_ports();
    register_compress_scheme();
    register_checksum_scheme();
    init_console_and_paths();
    init_serial_port_list();
}

// The wait loop's entry to the device hooks: -1 when the port's device has none.
int port_wait_hook(WaitNode* node, const Value* port) {
    // A port without a state answers -1 like one without a hook; reading its state field directly
    // would raise inside the wait loop.
    if (!is_type(port, T_PORT) || !state_frame_or_null(port)) return -1;
    const Value* func = port_state_field(port, PS_FUNC);
    const DeviceEntry* d = is_type(func, T_INTEGER) ? device_at(val_int(func)) : nullptr;
    if (!d || !d->wait_hook) return -1;
    // The hook takes a pointer it may write through, so it gets a local copy, which is gone once
    // the call returns.
    Value p = *port;
    return d->wait_hook(node, &p);
}
