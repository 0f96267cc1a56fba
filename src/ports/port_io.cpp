// Buffering of port data: the whole-content read of a buffered port at open,
// the read-ahead buffer of direct ports with its line splitting, and the
// output buffer that converts line ends on the way out. A device read may run
// scheme code written in the language, so state fields are fetched again after
// every device call instead of being held across it.
#include "ports/port_io.h"
#include "core/error.h"
#include "core/mold.h"

#include <algorithm>
#include <cstring>
#include <string>

void ensure_series_room(Series* s, uint64_t count) {
    if ((uint64_t)s->tail + count + 1 <= ser_capacity(s)) return;
    extend_series_capacity(s, count);
}

int32_t device_read(const Value* port, const Value* destination, int32_t num) {
    set_port_state_int(port, PS_NUM, num);
    Value* r = run_device_action(port, A_READ, destination);
    return is_type(r, T_INTEGER) ? val_int(r) : 0;
}

int32_t device_write(const Value* port, const Value* data, int32_t num) {
    set_port_state_int(port, PS_NUM, num);
    Value* r = run_device_action(port, A_WRITE, data);
    return is_type(r, T_INTEGER) ? val_int(r) : num;
}

namespace {

Value* new_string_value(Value* cell, uint64_t capacity, uint8_t type = T_STRING) {
    Series* s = make_series(capacity + 1, 1, false);
    s->tail = 0;
    terminate_series(s);
    set_series_value(cell, type, s, 0);
    return cell;
}

// Writes `length` bytes of data (a string value) from its index, however many
// device writes it takes; a failing write raises 519 write-error.
void write_all(const Value* port, const Value* data, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        Value part = *data;
        set_val_index(&part, val_index(data) + done);
        int32_t n = device_write(port, &part, (int32_t)(length - done));
        if (n == -1) {
            Value target = *port_field(port, PF_TARGET);
            raise_error_1(ERR_WRITE_ERROR, &target);
        }
        if (n <= 0) break;
        done += std::min<uint32_t>((uint32_t)n, length - done);
    }
}

// The output buffer of write_port_value: bytes go in, full buffers go out.
struct OutputSink {
    const Value* port;
    Value out;
    uint32_t capacity;

    void flush() {
        Series* s = val_series(&out);
        if (s->tail == 0) return;
        uint32_t n = s->tail;
        write_all(port, &out, n);
        val_series(&out)->tail = 0;
    }
    void put(const uint8_t* bytes, uint32_t n) {
        while (n > 0) {
            Series* s = val_series(&out);
            if (s->tail >= capacity) { flush(); continue; }
            uint32_t k = std::min(n, capacity - s->tail);
            std::memcpy(ser_bytes(s) + s->tail, bytes, k);
            s->tail += k;
            bytes += k;
            n -= k;
        }
    }
    // Text with every LF replaced by the terminator.
    void put_text(const std::string& text, const std::string& terminator) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
        uint32_t n = (uint32_t)text.size(), from = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (bytes[i] != '\n') continue;
            put(bytes + from, i - from);
            put(reinterpret_cast<const uint8_t*>(terminator.data()), (uint32_t)terminator.size());
            from = i + 1;
        }
        put(bytes + from, n - from);
    }
};

// A string value's bytes from its index, copied: a device write in between
// may run code that changes the series.
std::string bytes_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// A value as text: strings as they are, anything else formed.
Value text_of(const Value* value) {
    if (is_string_type(val_type(value))) return *value;
    Value text;
    set_series_value(&text, T_STRING, form_value(value, nullptr), 0);
    return text;
}

// ---- the read-ahead buffer of direct ports -------------------------------------------------
// A string in state/inBuffer: its index is the next undelivered byte, its tail
// the end of the bytes read so far.

Series* read_ahead(const Value* port) {
    Value* cell = port_state_field(port, PS_IN_BUFFER);
    if (!is_string_type(val_type(cell)) || ser_width(val_series(cell)) != 1) {
        Value fresh;
        new_string_value(&fresh, (uint64_t)port_buffer_size(port));
        *port_state_field(port, PS_IN_BUFFER) = fresh;
        cell = port_state_field(port, PS_IN_BUFFER);
    }
    if (val_index(cell) > val_tail(cell)) set_val_index(cell, val_tail(cell));
    return val_series(cell);
}

uint32_t read_ahead_start(const Value* port) { return val_index(port_state_field(port, PS_IN_BUFFER)); }

// Marks bytes up to `next` delivered; an emptied buffer starts again at 0.
void consume_read_ahead(const Value* port, uint32_t next) {
    Value* cell = port_state_field(port, PS_IN_BUFFER);
    Series* s = val_series(cell);
    if (next >= s->tail) {
        s->tail = 0;
        terminate_series(s);
        next = 0;
    }
    set_val_index(cell, next);
}

void clear_flags(const Value* port, uint32_t bits) { set_port_flags(port, port_flags(port) & ~bits); }
void add_flags(const Value* port, uint32_t bits) { set_port_flags(port, port_flags(port) | bits); }

// The line terminator of a port with a custom one (flag with), or empty.
std::string custom_terminator(const Value* port) {
    if (!(port_flags(port) & PORT_WITH)) return {};
    const Value* with = port_state_field(port, PS_WITH);
    if (!is_string_type(val_type(with)) || ser_width(val_series(with)) != 1) return {};
    return std::string(reinterpret_cast<const char*>(val_bytes_at(with)), val_length(with));
}

// The end of the first line in the undelivered bytes, or -1; line ends met on
// the way become LF. A CR at the very end leaves drop-LF set, so that an LF
// arriving with the next read is dropped.
int64_t scan_for_line(const Value* port, Series* s, uint32_t start) {
    uint8_t* b = ser_bytes(s);
    std::string terminator = custom_terminator(port);
    if (!terminator.empty()) {
        uint32_t tl = (uint32_t)terminator.size();
        int64_t lf = -1, found = -1;
        for (uint32_t i = start; i < s->tail; ++i)
            if (b[i] == '\n') { lf = i; break; }
        for (uint32_t i = start; i + tl <= s->tail && (lf < 0 || i <= lf); ++i)
            if (std::memcmp(b + i, terminator.data(), tl) == 0) { found = i; break; }
        if (found >= 0) {
            b[found] = '\n';
            remove_series_units(s, (uint32_t)found + 1, tl - 1);
            return found;
        }
        return lf;
    }
    for (uint32_t i = start; i < s->tail; ++i) {
        if (b[i] == '\n') return i;
        if (b[i] != '\r') continue;
        b[i] = '\n';
        if (i + 1 < s->tail) {
            if (b[i + 1] == '\n') remove_series_units(s, i + 1, 1);
        } else {
            add_flags(port, PORT_DROP_LF);
        }
        return i;
    }
    return -1;
}

struct LineScan {
    int64_t line_end;  // position of the LF ending the first line, or -1
    bool no_more;      // no more data can come now
};

// Makes one complete line available in the read-ahead buffer, reading the
// device as needed; with a positive limit, that many bytes are enough.
LineScan split_port_lines(const Value* port, int32_t limit) {
    for (;;) {
        Series* s = read_ahead(port);
        uint32_t start = read_ahead_start(port);
        int64_t lf = scan_for_line(port, s, start);
        uint32_t flags = port_flags(port);
        if (lf >= 0) {
            if (lf + 1 == s->tail && (flags & PORT_READ_EMPTY)) {
                clear_flags(port, PORT_READ_EMPTY);
                return {lf, true};
            }
            return {lf, false};
        }
        if (flags & PORT_END_OF_DATA) return {-1, true};
        if (flags & PORT_READ_EMPTY) {
            clear_flags(port, PORT_READ_EMPTY);
            return {-1, true};
        }
        if (limit > 0 && s->tail - start >= (uint32_t)limit) return {-1, false};

        // Read more at the tail, the delivered bytes moved out of the way first.
        if (start > 0) {
            std::memmove(ser_bytes(s), ser_bytes(s) + start, s->tail - start);
            s->tail -= start;
            terminate_series(s);
            set_val_index(port_state_field(port, PS_IN_BUFFER), 0);
        }
        uint32_t capacity = ser_capacity(s);
        if (capacity < s->tail + 3) extend_series_capacity(s, capacity > 64 ? capacity : 64);
        int32_t num = (int32_t)std::min<uint64_t>(ser_capacity(s) - s->tail - 2, 0x7FFFFFF0);
        Value buffer;
        set_series_value(&buffer, T_STRING, s, 0);
        uint32_t before = s->tail;
        int32_t n = device_read(port, &buffer, num);
        s = read_ahead(port);
        uint32_t delivered = s->tail > before ? s->tail - before : 0;
        if (delivered && (port_flags(port) & PORT_DROP_LF)) {
            clear_flags(port, PORT_DROP_LF);
            if (ser_bytes(s)[before] == '\n') remove_series_units(s, before, 1);
        }
        if (n <= 0 || delivered == 0) {
            add_flags(port, PORT_READ_EMPTY);
            if (n == 0 || n == -1) add_flags(port, PORT_END_OF_DATA);
        }
    }
}

// The next line (without its LF) into `line` (null: discarded); false when no
// line is available now. After the end of data the last partial line counts.
bool take_line(const Value* port, Value* line) {
    LineScan scan = split_port_lines(port, 0);
    Series* s = read_ahead(port);
    uint32_t start = read_ahead_start(port);
    uint32_t end, next;
    if (scan.line_end >= 0) {
        end = (uint32_t)scan.line_end;
        next = end + 1;
    } else if ((port_flags(port) & PORT_END_OF_DATA) && s->tail > start) {
        end = next = s->tail;
    } else {
        return false;
    }
    if (line) set_string_value(line, ser_bytes(s) + start, end - start);
    consume_read_ahead(port, next);
    return true;
}

Value* read_lines(const Value* port, int64_t count, PortReadMode mode) {
    if (mode == READ_FOR_PICK) {
        Value line;
        if (!take_line(port, &line)) return NONE_VALUE;
        *RESULT_VALUE = line;
        return RESULT_VALUE;
    }
    GcProtectScope protect;
    Series* block = nullptr;
    if (mode == READ_FOR_COPY) {
        block = make_block(nullptr, 8);
        protect_series(block);
    }
    int64_t taken = 0;
    while (count < 0 || taken < count) {
        Value line;
        if (!take_line(port, block ? &line : nullptr)) break;
        if (block) append_value(block, &line);
        taken++;
    }
    if (!block) return NONE_VALUE;
    if (taken == 0 && (port_flags(port) & PORT_END_OF_DATA)) return NONE_VALUE;
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    return RESULT_VALUE;
}

// Text one character at a time (pick), or characters up to and including each
// LF until `count` are collected (copy, skip).
Value* read_text(const Value* port, int64_t count, PortReadMode mode) {
    if (mode == READ_FOR_PICK) {
        split_port_lines(port, 1);
        Series* s = read_ahead(port);
        uint32_t start = read_ahead_start(port);
        if (start >= s->tail) return NONE_VALUE;
        set_char(CHAR_RESULT, ser_bytes(s)[start]);
        consume_read_ahead(port, start + 1);
        return CHAR_RESULT;
    }
    GcProtectScope protect;
    Value out;
    set_none(&out);
    if (mode == READ_FOR_COPY) {
        new_string_value(&out, 64);
        push_gc_protect(&out);
    }
    int64_t remaining = count;
    while (remaining != 0) {
        int32_t limit = remaining < 0 ? 0 : (int32_t)std::min<int64_t>(remaining, 0x7FFFFFF0);
        LineScan scan = split_port_lines(port, limit);
        Series* s = read_ahead(port);
        uint32_t start = read_ahead_start(port);
        uint64_t take = scan.line_end >= 0 ? (uint64_t)scan.line_end + 1 - start : s->tail - start;
        if (remaining > 0) take = std::min<uint64_t>(take, (uint64_t)remaining);
        if (take == 0) break;
        if (mode == READ_FOR_COPY) append_series_units(val_series(&out), ser_bytes(s) + start, (uint32_t)take);
        consume_read_ahead(port, start + (uint32_t)take);
        if (remaining > 0) remaining -= (int64_t)take;
        if (scan.line_end < 0 && scan.no_more) break;
    }
    if (mode != READ_FOR_COPY) return NONE_VALUE;
    if (val_tail(&out) == 0 && (port_flags(port) & PORT_END_OF_DATA)) return NONE_VALUE;
    *RESULT_VALUE = out;
    return RESULT_VALUE;
}

// Binary and seek ports: bytes straight from the device (a direct port's
// read-ahead bytes first). Skipped bytes are read and discarded.
Value* read_bytes(const Value* port, int64_t count, PortReadMode mode) {
    bool seek = port_flags(port) & PORT_SEEK;
    int32_t position = port_state_int(port, PS_INDEX);
    int32_t step = port_buffer_size(port);
    GcProtectScope protect;
    Value out;
    new_string_value(&out, count > 0 && count < step ? (uint64_t)count : (uint64_t)step, T_BINARY);
    push_gc_protect(&out);
    int32_t last = 0;
    uint64_t got = 0;
    while (count < 0 || got < (uint64_t)count) {
        Series* s = val_series(&out);
        if (mode == READ_FOR_SKIP) s->tail = 0;  // skipped bytes are not kept
        int32_t want = count < 0 ? step : (int32_t)std::min<uint64_t>((uint64_t)count - got, 0x7FFFFFF0);
        ensure_series_room(s, (uint64_t)want);
        uint32_t before = s->tail;
        if (seek) {
            set_port_state_int(port, PS_INDEX, position + (int32_t)got);
            last = device_read(port, &out, want);
        } else {
            set_port_state_int(port, PS_NUM, want);
            Value* r = do_port_action(port, A_READ, &out);
            last = is_type(r, T_INTEGER) ? val_int(r) : 0;
        }
        s = val_series(&out);
        if (last <= 0 || s->tail <= before) break;
        got += s->tail - before;
    }
    Series* s = val_series(&out);
    // Bytes a device delivered beyond the count wait in the read-ahead
    // buffer, which the next read delivers first. (A skip keeps only its last
    // read in `out`, and the excess lies within it.)
    uint32_t excess = count >= 0 && got > (uint64_t)count ? (uint32_t)std::min<uint64_t>(got - (uint64_t)count, s->tail) : 0;
    if (!seek && excess) {
        std::string extra(reinterpret_cast<const char*>(ser_bytes(s) + s->tail - excess), excess);
        s->tail -= excess;
        terminate_series(s);
        Series* ahead = read_ahead(port);
        insert_series_units(ahead, read_ahead_start(port), extra.data(), excess);
    }
    if (mode == READ_FOR_SKIP) return NONE_VALUE;
    s = val_series(&out);
    if (s->tail == 0 && (last == 0 || mode == READ_FOR_PICK)) return NONE_VALUE;
    if (mode == READ_FOR_PICK) {
        uint8_t byte = ser_bytes(s)[0];
        if (port_flags(port) & PORT_BINARY) {
            set_integer(INT_RESULT, byte);
            return INT_RESULT;
        }
        set_char(CHAR_RESULT, byte);
        return CHAR_RESULT;
    }
    if (!(port_flags(port) & PORT_BINARY)) set_val_type(&out, T_STRING);
    *RESULT_VALUE = out;
    return RESULT_VALUE;
}

}  // namespace

// ---- the whole-content read of buffered ports ---------------------------------------------

// How many more bytes a buffered /part read should ask for, 0 when the bytes
// read so far give `part` units (bytes, characters or lines) that no later
// byte can change. Each byte gives at most one character, so a text read
// asks for the characters still missing; lines ask in growing steps.
static int64_t part_bytes_wanted(const Value* port, Series* raw, int64_t part) {
    uint32_t flags = port_flags(port);
    if (part == 0) return 0;
    if (flags & PORT_BINARY) return part - raw->tail;
    std::string text(reinterpret_cast<const char*>(ser_bytes(raw)), raw->tail);
    std::string terminator = custom_terminator(port);
    uint32_t length;
    if (!terminator.empty())
        length = terminator_to_lf(reinterpret_cast<uint8_t*>(text.data()), (uint32_t)text.size(),
                                  reinterpret_cast<const uint8_t*>(terminator.data()), (uint32_t)terminator.size());
    else
        length = normalize_newlines(reinterpret_cast<uint8_t*>(text.data()), (uint32_t)text.size());
    if (flags & PORT_LINES) {
        int64_t lines = std::count(text.begin(), text.begin() + length, '\n');
        return lines >= part ? 0 : std::max<int64_t>(PORT_DEFAULT_BUFFER_SIZE, raw->tail);
    }
    // The last bytes may be the start of a terminator that becomes one LF.
    int64_t stable = (int64_t)length - (terminator.empty() ? 0 : (int64_t)terminator.size() - 1);
    return stable >= part ? 0 : std::max<int64_t>(part - stable, 64);
}

void read_port_all(const Value* port_in) {
    GcProtectScope protect;
    Value port = *port_in;
    push_gc_protect(&port);
    const Value* size_field = port_field(&port, PF_SIZE);
    int64_t size = is_type(size_field, T_INTEGER) && val_int(size_field) > 0 ? val_int(size_field) : 0;
    Value buffer;
    new_string_value(&buffer, size > 0 ? (uint64_t)size : (uint64_t)PORT_DEFAULT_BUFFER_SIZE);
    push_gc_protect(&buffer);
    *port_state_field(&port, PS_IN_BUFFER) = buffer;
    if (!(port_flags(&port) & PORT_READ)) {
        set_port_state_int(&port, PS_TAIL, 0);
        return;
    }
    uint32_t flags = port_flags(&port);
    // A /part read (of `read`) takes what its part needs, never the rest: a
    // stream may not end.
    int64_t part = flags & PORT_PART ? std::max(port_state_int(&port, PS_NUM), 0) : -1;
    for (;;) {
        Series* s = val_series(&buffer);
        uint32_t before = s->tail;
        int64_t want = PORT_DEFAULT_BUFFER_SIZE;
        if (part >= 0) {
            int64_t more = part_bytes_wanted(&port, s, part);
            if (more <= 0) break;
            want = more;
        }
        if (size > 0) {
            if (before >= size) break;
            want = std::min<int64_t>(want, size - before);
        }
        want = std::min<int64_t>(want, 0x7FFFFFF0);
        ensure_series_room(s, (uint64_t)want);
        int32_t n = device_read(&port, &buffer, (int32_t)want);
        if (n <= 0 || val_series(&buffer)->tail <= before) break;
    }
    Series* s = val_series(&buffer);
    if (flags & PORT_BINARY) {
        set_val_type(&buffer, T_BINARY);
    } else {
        std::string terminator = custom_terminator(&port);
        if (!terminator.empty()) {
            s->tail = terminator_to_lf(ser_bytes(s), s->tail, reinterpret_cast<const uint8_t*>(terminator.data()),
                                       (uint32_t)terminator.size());
            terminate_series(s);
        } else {
            s->tail = normalize_newlines(ser_bytes(s), s->tail);
        }
        if (flags & PORT_LINES) set_series_value(&buffer, T_BLOCK, split_lines_to_block(&buffer), 0);
    }
    *port_state_field(&port, PS_IN_BUFFER) = buffer;
    set_port_state_int(&port, PS_TAIL, (int32_t)val_tail(&buffer));
}

// ---- direct and seek reads ------------------------------------------------------------------

Value* read_port_data(const Value* port_in, int64_t count, PortReadMode mode) {
    GcProtectScope protect;
    Value port = *port_in;
    push_gc_protect(&port);
    uint32_t flags = port_flags(&port);
    if (flags & (PORT_BINARY | PORT_SEEK)) return read_bytes(&port, count, mode);
    read_ahead(&port);
    if (flags & PORT_LINES) return read_lines(&port, count, mode);
    return read_text(&port, count, mode);
}

int32_t read_port_low(Value* frame) {
    GcProtectScope protect;
    Value port = frame[0];
    Value destination = frame[1];
    push_gc_protect(&port);
    push_gc_protect(&destination);
    if (!is_string_type(val_type(&destination))) raise_error_1(ERR_INVALID_ARG, &destination);
    int32_t num = std::max(port_state_int(&port, PS_NUM), 0);
    int32_t total = 0;
    if (port_flags(&port) & PORT_DIRECT) {
        Value* cell = port_state_field(&port, PS_IN_BUFFER);
        if (is_string_type(val_type(cell)) && val_index(cell) < val_tail(cell)) {
            Value held = *cell;
            uint32_t k = std::min<uint32_t>(val_length(&held), (uint32_t)num);
            std::string bytes(reinterpret_cast<const char*>(val_bytes_at(&held)), k);
            append_series_units(val_series(&destination), bytes.data(), k);
            consume_read_ahead(&port, val_index(&held) + k);
            num -= (int32_t)k;
            set_port_state_int(&port, PS_NUM, num);
            total = (int32_t)k;
            if (num == 0) return total;
        }
    }
    // Drop-LF applies to the first byte the device delivers after the CR.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t before = val_series(&destination)->tail;
        Value* r = call_port_device(frame, A_READ);
        int32_t n = is_type(r, T_INTEGER) ? val_int(r) : 0;
        if (n < 0) return total > 0 ? total : n;
        Series* d = val_series(&destination);
        if (d->tail > before && (port_flags(&port) & PORT_DROP_LF)) {
            clear_flags(&port, PORT_DROP_LF);
            if (ser_bytes(d)[before] == '\n') {
                remove_series_units(d, before, 1);
                n--;
                if (n <= 0 && total == 0) continue;  // that LF was all: read again
            }
        }
        return total + std::max(n, 0);
    }
    return total;
}

// ---- output -----------------------------------------------------------------------------------

void write_port_value(const Value* port_in, const Value* value_in) {
    GcProtectScope protect;
    Value port = *port_in;
    Value value = *value_in;
    push_gc_protect(&port);
    push_gc_protect(&value);
    uint32_t flags = port_flags(&port);
    if (!(flags & (PORT_WRITE | PORT_APPEND))) return;

    uint32_t capacity = (uint32_t)port_buffer_size(&port);
    Value* cell = port_state_field(&port, PS_OUT_BUFFER);
    if (!is_string_type(val_type(cell)) || ser_width(val_series(cell)) != 1 || ser_capacity(val_series(cell)) < capacity + 1) {
        Value fresh;
        new_string_value(&fresh, capacity);
        *port_state_field(&port, PS_OUT_BUFFER) = fresh;
    }
    OutputSink sink{&port, *port_state_field(&port, PS_OUT_BUFFER), capacity};
    set_val_index(&sink.out, 0);
    set_val_type(&sink.out, T_STRING);
    push_gc_protect(&sink.out);
    val_series(&sink.out)->tail = 0;

    std::string terminator = "\n";
    const Value* with = port_state_field(&port, PS_WITH);
    if (is_string_type(val_type(with)) && ser_width(val_series(with)) == 1 && val_length(with) > 0)
        terminator.assign(reinterpret_cast<const char*>(val_bytes_at(with)), val_length(with));

    if (flags & PORT_LINES) {
        bool block = is_block_type(val_type(&value));
        uint32_t n = block ? val_length(&value) : 1;
        for (uint32_t i = 0; i < n; ++i) {
            Value line = block ? *(val_block_at(&value) + i) : value;
            if (!is_string_type(val_type(&line))) raise_error_0(ERR_BLOCK_LINES);
            sink.put_text(bytes_of(&line), terminator);
            sink.put(reinterpret_cast<const uint8_t*>(terminator.data()), (uint32_t)terminator.size());
        }
    } else if ((flags & PORT_BINARY) || terminator == "\n") {
        Value data = text_of(&value);
        push_gc_protect(&data);
        write_all(&port, &data, val_length(&data));
    } else {
        Value text = text_of(&value);
        push_gc_protect(&text);
        sink.put_text(bytes_of(&text), terminator);
    }
    sink.flush();
}
