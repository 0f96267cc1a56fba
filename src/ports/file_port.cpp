// The file and directory devices. Both keep a FileHandleBlock in state/misc:
// [ticket of the open file (0 until opened), the state flags at open, the
// absolute clean path]. The ticket names a record of the host file layer, so
// a script that rewrites the block reaches at most another file opened there,
// never a descriptor of the process. Every file operation asks the security
// policy first, about the path it then uses. The directory device does the
// series actions itself (pass-thru) on its block of entries.
#include "ports/file_port.h"
#include "core/gc.h"
#include "ports/port.h"
#include "ports/wait.h"
#include "ports/console.h"
#include "ports/security.h"
#include "core/datetime.h"
#include "core/mold.h"
#include "core/error.h"
#include "host/files.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <vector>

namespace {

enum HandleCell { HANDLE_TICKET = 0, HANDLE_FLAGS, HANDLE_PATH, HANDLE_CELLS };

// Access codes of the security policy.
enum FileAccess { ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_DELETE = 2, ACCESS_RENAME = 3, ACCESS_MAKE_DIR = 4 };

Value* answer(const Value* v) {
    *RESULT_VALUE = *v;
    return RESULT_VALUE;
}

Value file_value(const std::string& text) {
    Value v;
    set_string_value(&v, text.data(), (uint32_t)text.size());
    set_val_type(&v, T_FILE);
    return v;
}

std::string text_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

bool word_is(const Value* v, const char* text) {
    return is_any_word_type(val_type(v)) && val_word_canon(v) == symbol_canon(intern_word(text));
}

void set_word(Value* cell, const char* text) { init_word_cell(cell, intern_word(text)); }

// ---- the handle block ------------------------------------------------------------------------

// The handle block of a set-up port; anything else in state/misc is not a
// file port's.
Value* handle_cells(const Value* port) {
    Value* misc = port_state_field(port, PS_MISC);
    if (!is_type(misc, T_BLOCK) || val_length(misc) < HANDLE_CELLS) {
        Value target = *port_field(port, PF_TARGET);
        raise_error_1(ERR_INVALID_SPEC, &target);
    }
    Value* cells = val_block_at(misc);
    if (!is_type(cells + HANDLE_TICKET, T_INTEGER) || !is_type(cells + HANDLE_FLAGS, T_INTEGER) ||
        !is_string_type(val_type(cells + HANDLE_PATH))) {
        Value target = *port_field(port, PF_TARGET);
        raise_error_1(ERR_INVALID_SPEC, &target);
    }
    return cells;
}

uint32_t handle_ticket(const Value* port) { return (uint32_t)val_int(handle_cells(port) + HANDLE_TICKET); }
std::string handle_path(const Value* port) { return text_of(handle_cells(port) + HANDLE_PATH); }

[[noreturn]] void raise_with_text(int code, const std::string& text) {
    Value file = file_value(text);
    raise_error_1(code, &file);
}

[[noreturn]] void raise_cannot_open(const Value* port) { raise_with_text(ERR_CANNOT_OPEN, handle_path(port)); }

[[noreturn]] void raise_write_error(const Value* port) {
    Value target = *port_field(port, PF_TARGET);
    raise_error_1(ERR_WRITE_ERROR, &target);
}

void check_file_security(int access, const std::string& path) {
    Value file = file_value(path);
    GcProtectScope protect;
    push_gc_protect(&file);
    check_security(access, SEC_FILE, &file);
}

// ---- values of file information -----------------------------------------------------------------

// A size beyond an integer! is given as a decimal!, never cut to its low bits.
void set_size_value(Value* cell, uint64_t size) {
    if (size <= 0x7FFFFFFF) set_integer(cell, (int32_t)size);
    else set_decimal(cell, (double)size);
}

// A moment as a local date (whole seconds, the local zone of that moment).
void set_local_date(Value* cell, const FileTime& t) {
    LocalClock c = host_local_clock_at(t.seconds);
    if (c.year < 0 || c.year > (int)YEAR_MAX) {
        set_none(cell);
        return;
    }
    uint32_t packed = make_packed_date(c.day - 1, c.month - 1, c.year, c.zone_minutes / 30);
    set_date(cell, (uint32_t)(c.hour * 3600 + c.minute * 60 + c.second), 0, packed);
}

// A date! as a moment: a date with a zone names its moment; one without a
// zone is a local time.
FileTime moment_of_date(const Value* date) {
    uint32_t packed = val_date_packed(date);
    bool timed = val_date_secs(date) != DATE_NO_TIME;
    int64_t secs = timed ? val_date_secs(date) : 0;
    int32_t nanos = timed ? val_date_nanos(date) : 0;
    int32_t zone = date_zone(packed);
    if (zone != 0) {
        int64_t days = date_day_number(packed) - date_day_number(pack_date(1, 1, 0, 1970));
        return {days * SECONDS_PER_DAY + secs - zone * SECONDS_PER_ZONE_UNIT, nanos};
    }
    int64_t s = host_seconds_of_local((int)date_year(packed), (int)date_month(packed), (int)date_day(packed),
                                      (int)(secs / 3600), (int)(secs / 60 % 60), (int)(secs % 60));
    return {s, nanos};
}

// ---- the file-port set-up (init of both devices) ------------------------------------------------

Value* set_up_file_port(Value* frame) {
    GcProtectScope protect;
    Value port = frame[0];
    push_gc_protect(&port);
    const Value* spec = frame + 1;
    if (is_type(spec, T_FILE)) {
        Value target = file_value(text_of(spec));
        *port_field(&port, PF_TARGET) = target;
        set_none(port_field(&port, PF_PATH));
    }
    Value base = *port_field(&port, PF_PATH);
    Value target = *port_field(&port, PF_TARGET);
    push_gc_protect(&base);
    push_gc_protect(&target);
    std::string path = resolve_file_path(&base, &target);

    Series* block = make_block(nullptr, HANDLE_CELLS);
    protect_series(block);
    set_integer(append_none_cell(block), 0);
    set_integer(append_none_cell(block), (int32_t)port_flags(&port));
    set_string_value(append_none_cell(block), path.data(), (uint32_t)path.size());
    set_series_value(port_state_field(&port, PS_MISC), T_BLOCK, block, 0);

    size_t slash = path.rfind('/');
    Value dir = file_value(path.substr(0, slash + 1));
    push_gc_protect(&dir);
    Value last = file_value(path.substr(slash + 1));
    *port_field(&port, PF_PATH) = dir;
    *port_field(&port, PF_TARGET) = last;
    return answer(&port);
}

// ---- query, get-modes, set-modes (both devices) -----------------------------------------------

uint32_t entry_count(const Value* port) {
    const Value* entries = port_state_field(port, PS_IN_BUFFER);
    bool directory_port = port_state_int(port, PS_FUNC) == DEVICE_DIRECTORY;
    return directory_port && is_type(entries, T_BLOCK) ? val_tail(entries) : 0;
}

void file_query(const Value* port) {
    std::string path = handle_path(port);
    FileStatus st;
    if (!host_file_status(local_path_of(path), &st)) return;
    set_size_value(port_field(port, PF_SIZE), st.size);
    set_local_date(port_field(port, PF_DATE), st.modified);
    Value* target = port_field(port, PF_TARGET);
    std::string name = is_string_type(val_type(target)) ? text_of(target) : std::string();
    bool slashed = !name.empty() && name.back() == '/';
    if (st.directory) {
        set_word(port_field(port, PF_STATUS), "directory");
        if (!name.empty() && !slashed) *port_field(port, PF_TARGET) = file_value(name + "/");
        set_integer(port_field(port, PF_SIZE), (int32_t)entry_count(port));
    } else {
        set_word(port_field(port, PF_STATUS), "file");
        if (slashed) {
            name.pop_back();
            *port_field(port, PF_TARGET) = file_value(name);
        }
    }
}

// The file modes, in table order; the first seven are settable.
enum FileMode { MODE_CREATION, MODE_ACCESS, MODE_MODIFICATION, MODE_OWNER_WRITE, MODE_ARCHIVED, MODE_HIDDEN,
                MODE_SYSTEM, MODE_FULL_PATH, FILE_MODE_COUNT };
const char* const file_mode_words[FILE_MODE_COUNT] = {
    "creation-date", "access-date", "modification-date", "owner-write", "archived", "hidden", "system", "full-path"};
constexpr int SETTABLE_FILE_MODES = MODE_FULL_PATH;

int file_mode_of(const Value* word) {
    for (int i = 0; i < FILE_MODE_COUNT; ++i)
        if (word_is(word, file_mode_words[i])) return i;
    return -1;
}

Value* file_get_modes(Value* frame) {
    GcProtectScope protect;
    Value port = frame[0];
    Value pairs = frame[1];
    push_gc_protect(&port);
    push_gc_protect(&pairs);
    if (!is_type(&pairs, T_BLOCK)) raise_error_1(ERR_INVALID_ARG, &pairs);
    std::string path = handle_path(&port);
    FileStatus st;
    bool have_status = false;
    for (uint32_t i = 0; i + 1 < val_length(&pairs); i += 2) {
        Value key = val_block_at(&pairs)[i];
        if (!is_unset(val_block_at(&pairs) + i + 1)) continue;
        Value out;
        set_none(&out);
        int mode = file_mode_of(&key);
        if (mode >= 0 && mode != MODE_FULL_PATH && !have_status) {
            check_file_security(ACCESS_READ, path);
            if (!host_file_status(local_path_of(path), &st)) raise_with_text(ERR_CANNOT_OPEN, path);
            have_status = true;
        }
        switch (mode) {
        case MODE_CREATION: set_local_date(&out, st.created); break;
        case MODE_ACCESS: set_local_date(&out, st.accessed); break;
        case MODE_MODIFICATION: set_local_date(&out, st.modified); break;
        case MODE_OWNER_WRITE: set_logic(&out, st.mode & 0200); break;
        // Linux keeps no archive or system attribute; a hidden file is one
        // whose name begins with a dot.
        case MODE_ARCHIVED: case MODE_SYSTEM: set_logic(&out, false); break;
        case MODE_HIDDEN: {
            std::string name = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
            set_logic(&out, name.substr(name.rfind('/') + 1).rfind('.', 0) == 0);
            break;
        }
        case MODE_FULL_PATH: out = file_value(path); break;
        default:
            if (word_is(&key, "file-modes") || word_is(&key, "copy-modes")) {
                Series* words = make_block(nullptr, SETTABLE_FILE_MODES);
                set_series_value(&out, T_BLOCK, words, 0);
                push_gc_protect(&out);
                for (int m = 0; m < SETTABLE_FILE_MODES; ++m) append_word_to_block(words, intern_word(file_mode_words[m]));
            } else if (word_is(&key, "forks")) {
                Series* forks = make_block(nullptr, 1);
                set_series_value(&out, T_BLOCK, forks, 0);
                push_gc_protect(&out);
                set_string_value(append_none_cell(forks), "data", 4);
            } else {
                Value word;
                init_word_cell(&word, val_word_sym(&key));
                raise_error_1(ERR_INVALID_ARG, &word);
            }
        }
        val_block_at(&pairs)[i + 1] = out;
    }
    return UNSET_VALUE;
}

Value* file_set_modes(Value* frame) {
    GcProtectScope protect;
    Value port = frame[0];
    Value pairs = frame[1];
    push_gc_protect(&port);
    push_gc_protect(&pairs);
    if (!is_type(&pairs, T_BLOCK)) raise_error_1(ERR_INVALID_ARG, &pairs);
    std::string path = handle_path(&port);
    check_file_security(ACCESS_WRITE, path);
    // Every pair is checked before anything changes.
    FileTime times[FILE_MODE_COUNT];
    bool given[FILE_MODE_COUNT] = {};
    bool owner_write = false;
    for (uint32_t i = 0; i + 1 < val_length(&pairs); i += 2) {
        const Value* key = val_block_at(&pairs) + i;
        const Value* value = key + 1;
        if (is_unset(value)) continue;
        int mode = file_mode_of(key);
        if (mode < 0 || mode >= SETTABLE_FILE_MODES) raise_error_1(ERR_INVALID_ARG, key);
        bool date = mode <= MODE_MODIFICATION;
        if (date ? !is_type(value, T_DATE) : !is_type(value, T_LOGIC)) raise_error_1(ERR_INVALID_ARG, value);
        given[mode] = true;
        if (date) times[mode] = moment_of_date(value);
        else if (mode == MODE_OWNER_WRITE) owner_write = val_logic(value);
    }
    std::string local = local_path_of(path);
    // Linux cannot set a creation time, nor keep archive, hidden or system
    // attributes: those pairs are accepted and change nothing, as file
    // copies on Linux do.
    if (given[MODE_ACCESS] || given[MODE_MODIFICATION]) {
        if (!host_set_file_times(local, given[MODE_ACCESS] ? &times[MODE_ACCESS] : nullptr,
                                 given[MODE_MODIFICATION] ? &times[MODE_MODIFICATION] : nullptr))
            raise_with_text(ERR_CANNOT_OPEN, path);
    }
    if (given[MODE_OWNER_WRITE]) {
        // Not writable by the owner is read-only: nobody may write it.
        FileStatus st;
        if (!host_file_status(local, &st)) raise_with_text(ERR_CANNOT_OPEN, path);
        uint32_t mode = owner_write ? st.mode | 0200 : st.mode & ~0222u;
        if (mode != st.mode && !host_set_file_mode(local, mode)) raise_with_text(ERR_CANNOT_OPEN, path);
    }
    for (uint32_t i = 0; i + 1 < val_length(&pairs); i += 2) set_unset(val_block_at(&pairs) + i + 1);
    return UNSET_VALUE;
}

// ---- the file device ------------------------------------------------------------------------

// When state/custom holds the word fork and a string, only the data fork exists.
void check_fork(const Value* port) {
    const Value* custom = port_state_field(port, PS_CUSTOM);
    if (!is_type(custom, T_BLOCK)) return;
    for (const Value* v = val_block_at(custom); !is_end(v) && !is_end(v + 1); ++v) {
        if (!word_is(v, "fork") || !is_string_type(val_type(v + 1))) continue;
        std::string fork = text_of(v + 1);
        std::string lower;
        for (char c : fork) lower += (char)std::tolower((unsigned char)c);
        if (lower != "data") raise_cannot_open(port);
    }
}

// The bytes a buffered write-back of the port's data will write (as the
// output path writes them), or -1 when the write-back is bound to fail (a
// line that is not a string): then the rewrite never completes and is dropped.
int64_t write_back_length(const Value* port) {
    const Value* buffer = port_state_field(port, PS_IN_BUFFER);
    uint32_t flags = port_flags(port);
    if (!is_series_type(val_type(buffer)) || !(flags & (PORT_WRITE | PORT_APPEND))) return 0;
    int64_t terminator = 1;
    const Value* with = port_state_field(port, PS_WITH);
    if (is_string_type(val_type(with)) && val_length(with) > 0) terminator = val_length(with);
    bool plain_lf = terminator == 1 && (!is_string_type(val_type(with)) || val_length(with) == 0 || *val_bytes_at(with) == '\n');
    // Text from a value's index, each LF becoming the terminator.
    auto text_length = [&](const Value* v) -> int64_t {
        if (ser_width(val_series(v)) != 1) return -1;
        const uint8_t* bytes = val_bytes_at(v);
        int64_t n = val_length(v), lfs = 0;
        for (int64_t i = 0; i < n; ++i) lfs += bytes[i] == '\n';
        return n + lfs * (terminator - 1);
    };
    if (flags & PORT_LINES) {
        if (!is_block_type(val_type(buffer))) {
            if (!is_string_type(val_type(buffer))) return -1;
            Value whole = *buffer;
            set_val_index(&whole, 0);
            int64_t n = text_length(&whole);
            return n < 0 ? -1 : n + terminator;
        }
        int64_t total = 0;
        Series* lines = val_series(buffer);
        for (uint32_t i = 0; i < lines->tail; ++i) {
            const Value* line = ser_cell(lines, i);
            if (!is_string_type(val_type(line))) return -1;
            int64_t n = text_length(line);
            if (n < 0) return -1;
            total += n + terminator;
        }
        return total;
    }
    Value whole = *buffer;
    set_val_index(&whole, 0);
    if (!is_string_type(val_type(buffer))) {
        // Written as its formed text.
        Series* formed = form_value(&whole, nullptr);
        set_series_value(&whole, T_STRING, formed, 0);
    }
    if ((flags & PORT_BINARY) || plain_lf) return val_length(&whole);
    return text_length(&whole);
}

Value* file_open(Value* frame) {
    GcProtectScope protect;
    Value port = frame[0];
    push_gc_protect(&port);
    uint32_t flags = port_flags(&port);
    // Text in files ends its lines with LF.
    if (!(flags & PORT_WITH) || !is_string_type(val_type(port_state_field(&port, PS_WITH))))
        set_string_value(port_state_field(&port, PS_WITH), "\n", 1);
    set_port_state_int(&port, PS_TAIL, 0);
    check_fork(&port);
    std::string path = handle_path(&port);
    bool writing = flags & (PORT_WRITE | PORT_APPEND);
    check_file_security((flags & (PORT_READ | PORT_WRITE | PORT_APPEND)) == PORT_READ ? ACCESS_READ : ACCESS_WRITE, path);
    if (!(flags & (PORT_READ | PORT_WRITE | PORT_APPEND))) raise_cannot_open(&port);

    uint32_t host_flags = 0;
    if (flags & PORT_READ) host_flags |= HOST_OPEN_READ;
    if (writing) host_flags |= HOST_OPEN_WRITE | HOST_OPEN_CREATE;
    if (writing && (flags & PORT_NEW)) host_flags |= HOST_OPEN_NEW;
    // `write` replaces the file only with its whole content; an open port
    // writes the file itself, so what it wrote is there to read at once.
    if (writing && (flags & PORT_WHOLE_FILE)) host_flags |= HOST_OPEN_REPLACE;
    if (flags & PORT_SEEK) host_flags |= HOST_OPEN_SEEK;
    // /allow gives the file the permissions its words name.
    int permissions = -1;
    if (flags & PORT_ALLOW)
        permissions = (flags & PORT_ALLOW_READ ? 0444 : 0) | (flags & PORT_ALLOW_WRITE ? 0222 : 0) |
                      (flags & PORT_ALLOW_EXECUTE ? 0111 : 0);
    uint32_t ticket = host_file_open(local_path_of(path), host_flags, permissions);
    if (!ticket && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors: ports nothing references any more still hold
        // theirs until the collector closes them, so collect and try again.
        collect_garbage();
        ticket = host_file_open(local_path_of(path), host_flags, permissions);
    }
    if (!ticket) raise_cannot_open(&port);

    Value* cells = handle_cells(&port);
    set_integer(cells + HANDLE_TICKET, (int32_t)ticket);
    set_integer(cells + HANDLE_FLAGS, (int32_t)flags);
    FileStatus st{};
    bool known = host_file_handle_status(ticket, &st);
    set_size_value(port_field(&port, PF_SIZE), known ? st.size : 0);
    if (known) set_local_date(port_field(&port, PF_DATE), st.modified);
    set_word(port_field(&port, PF_STATUS), "file");
    // A buffered port holds the whole file, which must fit a series (a
    // /part read takes no more than its part).
    bool buffered = !(flags & (PORT_DIRECT | PORT_SEEK | PORT_PASS_THRU));
    if (buffered && (flags & PORT_READ) && !(flags & PORT_PART) && st.size + 1 > MAX_SERIES_BYTES) {
        host_file_close(ticket);
        set_integer(handle_cells(&port) + HANDLE_TICKET, 0);
        raise_error_0(ERR_NO_MEMORY);
    }
    // A stream (a device, a pipe, a /proc file) may never end: an open port
    // reads it as it is asked, never whole. `read` takes all there is, or its part.
    if (buffered && (flags & PORT_READ) && known && st.stream && !(flags & PORT_WHOLE_FILE))
        set_port_flags(&port, port_flags(&port) | PORT_DIRECT);
    if (flags & PORT_SEEK) {
        set_port_state_int(&port, PS_TAIL, (int32_t)std::min<uint64_t>(st.size, 0x7FFFFFFF));
    } else if ((flags & PORT_SKIP) && port_state_int(&port, PS_INDEX) > 0) {
        host_file_move_to(ticket, port_state_int(&port, PS_INDEX));
    }
    return UNSET_VALUE;
}

// Appends at most state/num bytes at the tail of the destination.
Value* file_read(Value* frame) {
    const Value* port = frame;
    const Value* destination = frame + 1;
    if (!is_string_type(val_type(destination)) || ser_width(val_series(destination)) != 1)
        raise_error_1(ERR_INVALID_ARG, destination);
    Series* s = val_series(destination);
    int64_t room = (int64_t)ser_capacity(s) - s->tail - 1;
    int64_t count = std::min<int64_t>(port_state_int(port, PS_NUM), room);
    if (count <= 0) {
        set_integer(INT_RESULT, 0);
        return INT_RESULT;
    }
    int64_t at = port_flags(port) & PORT_SEEK ? port_state_int(port, PS_INDEX) : -1;
    int64_t n = host_file_read(handle_ticket(port), ser_bytes(s) + s->tail, (uint64_t)count, at);
    if (n < 0 && errno == EINTR) halt_on_console_interrupt();
    if (n > 0) {
        s->tail += (uint32_t)n;
        ser_bytes(s)[s->tail] = 0;
    }
    set_integer(INT_RESULT, n < 0 ? -1 : (int32_t)n);
    return INT_RESULT;
}

// Writes state/num bytes of the data from its index (all of it in seek mode).
Value* file_write(Value* frame) {
    const Value* port = frame;
    const Value* data = frame + 1;
    if (!is_string_type(val_type(data)) || ser_width(val_series(data)) != 1) raise_error_1(ERR_INVALID_ARG, data);
    bool seek = port_flags(port) & PORT_SEEK;
    int64_t count = val_length(data);
    if (!seek) count = std::min<int64_t>(count, std::max(port_state_int(port, PS_NUM), 0));
    set_integer(INT_RESULT, 0);
    if (count == 0) return INT_RESULT;
    uint32_t ticket = handle_ticket(port);
    Value* cells = handle_cells(port);
    if (val_int(cells + HANDLE_FLAGS) & PORT_APPEND) {
        if (!host_file_move_to_end(ticket)) {
            set_integer(INT_RESULT, -1);
            return INT_RESULT;
        }
        set_integer(cells + HANDLE_FLAGS, val_int(cells + HANDLE_FLAGS) & ~(int32_t)PORT_APPEND);
    }
    int64_t at = seek ? port_state_int(port, PS_INDEX) : -1;
    int64_t n = host_file_write(ticket, val_bytes_at(data), (uint64_t)count, at);
    if (n < 0 && (port_flags(port) & PORT_STD_HANDLE) && (port_flags(port) & PORT_WRITE)) {
        standard_output_failed(errno);  // raises once, or ends the program at a broken pipe
        n = count;                      // what follows is dropped
    }
    if (n > 0 && seek && at + n > port_state_int(port, PS_TAIL))
        set_port_state_int(port, PS_TAIL, (int32_t)std::min<int64_t>(at + n, 0x7FFFFFFF));
    set_integer(INT_RESULT, n < 0 ? -1 : (int32_t)n);
    return INT_RESULT;
}

Value* file_close(Value* frame) {
    const Value* port = frame;
    if (port_flags(port) & PORT_STD_HANDLE) return UNSET_VALUE;
    Value* cells = handle_cells(port);
    uint32_t ticket = (uint32_t)val_int(cells + HANDLE_TICKET);
    set_integer(cells + HANDLE_TICKET, 0);
    if (ticket && !host_file_close(ticket)) raise_write_error(port);
    return UNSET_VALUE;
}

// ---- the directory device ---------------------------------------------------------------------

uint32_t dir_read_entries(const Value* port, bool store) {
    std::string path = handle_path(port);
    check_file_security(ACCESS_READ, path);
    std::vector<DirectoryEntry> entries;
    if (!host_list_directory(local_path_of(path), &entries)) raise_with_text(ERR_CANNOT_OPEN, path);
    if (!store) return (uint32_t)entries.size();
    GcProtectScope protect;
    Series* block = make_block(nullptr, (uint32_t)entries.size());
    protect_series(block);
    for (const DirectoryEntry& e : entries) {
        std::string name = e.directory ? e.name + "/" : e.name;
        Value* cell = append_none_cell(block);
        set_string_value(cell, name.data(), (uint32_t)name.size());
        set_val_type(cell, T_FILE);
    }
    set_series_value(port_state_field(port, PS_IN_BUFFER), T_BLOCK, block, 0);
    return block->tail;
}

std::string without_final_slash(std::string name) {
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

void dir_make(const Value* port) {
    std::string path = handle_path(port);
    check_file_security(ACCESS_MAKE_DIR, path);
    if (!host_make_directory(local_path_of(path))) raise_with_text(ERR_NO_MAKE_DIR, path);
}

void file_delete(const Value* port, const std::string& name) {
    std::string path = handle_path(port) + name;
    check_file_security(ACCESS_DELETE, path);
    std::string local = local_path_of(without_final_slash(path));
    bool deleted = !name.empty() && name.back() == '/' ? host_delete_directory(local) : host_delete_file(local);
    if (!deleted) raise_with_text(ERR_NO_DELETE, name);
}

void file_rename(const Value* port, const std::string& old_name, const std::string& new_name) {
    std::string dir = handle_path(port);
    std::string from = dir + without_final_slash(old_name);
    std::string to = dir + without_final_slash(new_name);
    check_file_security(ACCESS_RENAME, from);
    // A new name may reach into another directory, which is asked about too.
    check_file_security(ACCESS_RENAME, to);
    if (!host_rename(local_path_of(from), local_path_of(to))) raise_with_text(ERR_NO_RENAME, old_name);
}

// The entries block of an open directory port.
Value entries_at(const Value* port, int64_t index) {
    Value entries = *port_state_field(port, PS_IN_BUFFER);
    if (!is_type(&entries, T_BLOCK)) {
        Series* empty = make_block(nullptr, 0);
        set_series_value(&entries, T_BLOCK, empty, 0);
        *port_state_field(port, PS_IN_BUFFER) = entries;
    }
    int64_t tail = val_tail(&entries);
    set_val_index(&entries, (uint32_t)std::clamp<int64_t>(index, 0, tail));
    return entries;
}

Value* dir_open(Value* frame) {
    const Value* port = frame;
    uint32_t flags = port_flags(port);
    if (flags & PORT_NEW) dir_make(port);
    if (!is_type(port_state_field(port, PS_IN_BUFFER), T_BLOCK)) dir_read_entries(port, true);
    set_port_flags(port, port_flags(port) | PORT_PASS_THRU);
    set_port_state_int(port, PS_TAIL, (int32_t)val_tail(port_state_field(port, PS_IN_BUFFER)));
    return UNSET_VALUE;
}

Value* dir_pick(Value* frame) {
    Value entries = entries_at(frame, 0);
    int32_t index = port_state_int(frame, PS_INDEX);
    if (index < 0 || (uint32_t)index >= val_tail(&entries)) return NONE_VALUE;
    return answer(val_block_head(&entries) + index);
}

// The series find on the entries from the port's position; a found entry
// moves the port there.
Value* dir_find(Value* frame) {
    GcProtectScope protect;
    Value cells[PORT_FRAME_CELLS + 1];
    for (int i = 0; i < PORT_FRAME_CELLS; ++i) cells[i] = frame[i];
    set_end(cells + PORT_FRAME_CELLS);
    cells[find_args::series] = entries_at(frame, val_port_index(frame));
    Value* range = cells + find_args::range;
    if (same_port(range, frame)) *range = entries_at(frame, val_port_index(range));
    push_gc_protect(cells);
    Value found = *type_slots[T_BLOCK].actions(cells, A_FIND);
    if (!is_series_type(val_type(&found))) return answer(&found);
    set_val_port_index(frame, val_index(&found));
    set_port_state_int(frame, PS_TAIL, (int32_t)val_tail(cells));
    return frame;
}

Value* dir_copy(Value* frame) {
    Value entries = entries_at(frame, port_state_int(frame, PS_INDEX));
    uint32_t count = std::min<uint32_t>((uint32_t)std::max(port_state_int(frame, PS_NUM), 0), val_length(&entries));
    Series* copy = count ? copy_block_part(val_series(&entries), val_index(&entries), count, false) : make_block(nullptr, 0);
    set_series_value(RESULT_VALUE, T_BLOCK, copy, 0);
    return RESULT_VALUE;
}

Value* dir_remove(Value* frame) {
    GcProtectScope protect;
    Value entries = entries_at(frame, port_state_int(frame, PS_INDEX));
    push_gc_protect(&entries);
    int32_t count = port_state_int(frame, PS_NUM);
    for (int32_t k = 0; k < count && val_index(&entries) < val_tail(&entries); ++k) {
        file_delete(frame, text_of(val_block_at(&entries)));
        remove_series_units(val_series(&entries), val_index(&entries), 1);
        set_port_state_int(frame, PS_TAIL, std::max(port_state_int(frame, PS_TAIL) - 1, 0));
    }
    return frame;
}

Value* dir_change(Value* frame) {
    GcProtectScope protect;
    const Value* value = frame + 1;
    std::string name;
    if (is_string_type(val_type(value))) name = text_of(value);
    else if (is_any_word_type(val_type(value))) name = std::string(symbol_text(val_word_sym(value)), symbol_length(val_word_sym(value)));
    else raise_error_1(ERR_INVALID_ARG, value);
    Value entries = entries_at(frame, port_state_int(frame, PS_INDEX));
    push_gc_protect(&entries);
    if (val_index(&entries) >= val_tail(&entries)) raise_error_0(ERR_PAST_END);
    std::string old_name = text_of(val_block_at(&entries));
    file_rename(frame, old_name, name);
    // A renamed directory stays marked as one.
    if (!old_name.empty() && old_name.back() == '/' && (name.empty() || name.back() != '/')) name += '/';
    *val_block_at(&entries) = file_value(name);
    set_val_port_index(frame, val_index(&entries) + 1);
    return frame;
}

}  // namespace

// ---- the device handlers ------------------------------------------------------------------------

Value* file_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: return set_up_file_port(frame);
    case A_OPEN: return file_open(frame);
    case A_READ: return file_read(frame);
    case A_WRITE: return file_write(frame);
    case A_CLEAR: {
        uint32_t flags = port_flags(frame);
        if (!(flags & PORT_SEEK) || !(flags & (PORT_WRITE | PORT_APPEND))) raise_bad_port_action(action);
        int64_t at = val_port_index(frame);
        if (!host_file_set_end(handle_ticket(frame), at)) raise_write_error(frame);
        set_port_state_int(frame, PS_TAIL, (int32_t)at);
        return frame;
    }
    case A_TRUNCATE:
        // The write-back that follows replaces the file once it is complete.
        if (!host_file_begin_rewrite(handle_ticket(frame), write_back_length(frame))) raise_write_error(frame);
        return UNSET_VALUE;
    case A_UPDATE:
        if (!host_file_commit(handle_ticket(frame))) raise_write_error(frame);
        return UNSET_VALUE;
    case A_CLOSE: return file_close(frame);
    case A_QUERY:
        file_query(frame);
        return NONE_VALUE;
    case A_GET_MODES: return file_get_modes(frame);
    case A_SET_MODES: return file_set_modes(frame);
    case A_AWAKE: return NONE_VALUE;  // a file has nothing to say when waited on
    default: raise_bad_port_action(action);
    }
}

Value* directory_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: return set_up_file_port(frame);
    case A_OPEN: return dir_open(frame);
    case A_PICK: return dir_pick(frame);
    case A_FIND: return dir_find(frame);
    case A_COPY: return dir_copy(frame);
    case A_REMOVE: return dir_remove(frame);
    case A_CHANGE: return dir_change(frame);
    case A_CLOSE:
        set_unset(port_state_field(frame, PS_IN_BUFFER));
        return UNSET_VALUE;
    case A_QUERY:
        file_query(frame);
        return NONE_VALUE;
    case A_GET_MODES: return file_get_modes(frame);
    case A_SET_MODES: return file_set_modes(frame);
    default: raise_bad_port_action(action);
    }
}

Value* make_std_handle_port(int output) {
    GcProtectScope protect;
    Value spec = file_value("input");
    push_gc_protect(&spec);
    Value port = *make_port(&spec, 0);
    if (!is_type(&port, T_PORT)) throw_error_value(&port);
    push_gc_protect(&port);
    uint32_t flags = output ? PORT_WRITE | PORT_OPEN | PORT_DIRECT | PORT_STD_HANDLE
                            : PORT_READ | PORT_LINES | PORT_OPEN | PORT_DIRECT | PORT_STD_HANDLE;
    set_port_flags(&port, flags);
    Value* cells = handle_cells(&port);
    set_integer(cells + HANDLE_TICKET, (int32_t)host_file_standard(output));
    set_integer(cells + HANDLE_FLAGS, (int32_t)flags);
    set_port_state_int(&port, PS_TAIL, 0);
    set_string_value(port_state_field(&port, PS_WITH), "\n", 1);
    add_open_port(&port);
    return answer(&port);
}

// Waiting on a file port: standard input waits like the console (until a line
// or the end of input arrives); any other open file is ready at once.
int file_wait_hook(WaitNode* node, Value* port) {
    uint32_t flags = port_flags(port);
    if ((flags & PORT_STD_HANDLE) && (flags & PORT_READ)) {
        node->kind = WAIT_CONSOLE;
        return WAIT_NODE_FILLED;
    }
    return WAIT_READY_NOW;
}
