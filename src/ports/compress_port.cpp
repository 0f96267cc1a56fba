// The compress scheme: a direct binary port that compresses (or decompresses)
// what is written to it, in the compress format (zlib stream and length
// trailer, algorithm zavil) or as a plain zlib stream (deflate); the output is
// read back with copy or read-io. The zlib streams live in a table here, not in
// a series a script could reach: the port's state field holds only a ticket
// to its stream, so no script can hand zlib a forged stream.
#include "ports/port.h"
#include "core/boot.h"
#include "core/compress.h"
#include "core/diag.h"
#include "core/error.h"

#include <zlib.h>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Fields of the locals object (system/standard/compress).
enum CompressLocal { CL_DO_COMPRESS = 1, CL_STATE, CL_OUTBUF, CL_INBUF, CL_ALGORITHM, CL_LENGTH, CL_COUNT };
// The capacity of a fresh inbuf, and also the limit above which read_port replaces a drained
// buffer instead of reusing it.
constexpr uint32_t INBUF_SIZE = 256;
// Size of the stack buffer that takes the output of one zlib call in feed; it has nothing to do
// with zlib's own compression window.
constexpr uint32_t WINDOW_SIZE = 4096;

Value* compress_prototype = nullptr;

// zlib's internal state points back to its z_stream, so a Stream must stay at one address once
// initialised. Holding it by unique_ptr lets the table grow without moving it.
struct Stream {
    z_stream z{};
    bool compressing = false;
    bool finished = false;
    uint32_t ticket = 0;
};
std::vector<std::unique_ptr<Stream>> streams;  // slot i holds tickets i + 1 (and later generations)
// One counter serves the whole table, so a ticket does not follow from its slot. If slot 0 is
// opened with ticket 1, closed and opened again, it holds ticket 2, and a saved state of slot 0
// and ticket 1 no longer matches.
uint32_t next_generation = 1;

// The state binary: 8 bytes, slot and ticket.
Stream* stream_of(const Value* state) {
    // A state of another type or length, a slot outside the table, an empty slot and an outdated
    // ticket all give null. The slot is checked for range and presence before its ticket is read.
    if (!is_type(state, T_BINARY) || val_length(state) != 8) return nullptr;
    uint32_t slot, ticket;
    std::memcpy(&slot, val_bytes_at(state), 4);
    std::memcpy(&ticket, val_bytes_at(state) + 4, 4);
    if (slot >= streams.size() || !streams[slot] || streams[slot]->ticket != ticket) return nullptr;
    return streams[slot].get();
}

// The end call must match the init call made in open_port, hence the test of compressing. The
// emptied slot stays in the table for open_port to reuse, and s is dangling afterwards.
void release_stream(Stream* s) {
    for (auto& slot : streams)
        if (slot.get() == s) {
            if (s->compressing) deflateEnd(&s->z); else inflateEnd(&s->z);
            slot.reset();
        }
}

// Does not return null: a port without usable locals raises an invalid-spec error that carries its
// scheme.
Frame* locals_frame(const Value* port) {
    Frame* f = port_locals_frame(port, compress_prototype);
    if (!f) {
        Value scheme = *port_field(port, PF_SCHEME);
        raise_error_1(ERR_INVALID_SPEC, &scheme);
    }
    return f;
}

Value* local(const Value* port, int field) { return frame_value(locals_frame(port), (uint32_t)field); }

// A field that does not hold an integer counts as 0, which for the algorithm means zavil and for
// the length means nothing written.
int32_t local_int(const Value* port, int field) {
    const Value* v = local(port, field);
    return is_type(v, T_INTEGER) ? val_int(v) : 0;
}

// For actions that need a live stream: a port never opened, already closed or with a changed state
// raises here, so callers need no null test.
Stream* open_stream(const Value* port) {
    Stream* s = stream_of(local(port, CL_STATE));
    if (!s) raise_error_0(ERR_NO_MEMORY);
    return s;
}

// The output buffer of the port (locals/inbuf), made fresh when missing.
Series* inbuf(const Value* port) {
    Value* cell = local(port, CL_INBUF);
    // Output is appended as raw bytes, so a cell that holds no string, or one with units wider
    // than a byte, is replaced by an empty binary.
    if (!is_string_type(val_type(cell)) || ser_width(val_series(cell)) != 1) {
        Value fresh;
        set_series_value(&fresh, T_BINARY, make_series(INBUF_SIZE, 1, false), 0);
        val_series(&fresh)->tail = 0;
        *local(port, CL_INBUF) = fresh;
        cell = local(port, CL_INBUF);
    }
    return val_series(cell);
}

void append_output(const Value* port, const uint8_t* bytes, uint32_t n) {
    if (n) append_series_units(inbuf(port), bytes, n);
}

// Feeds bytes to the stream, appending what comes out to inbuf. Every zlib
// call returns before anything is allocated, so no raise crosses zlib.
void feed(const Value* port, Stream* s, const uint8_t* bytes, uint32_t n, bool finish) {
    uint8_t window[WINDOW_SIZE];
    if (s->compressing) {
        // Once the stream has ended deflate takes no more input: an empty write is ignored and one
        // with data raises.
        if (s->finished) {
            if (n) raise_error_0(ERR_NO_MEMORY);
            return;
        }
        s->z.next_in = const_cast<Bytef*>(bytes);
        s->z.avail_in = n;
        for (;;) {
            s->z.next_out = window;
            s->z.avail_out = WINDOW_SIZE;
            int code = deflate(&s->z, finish ? Z_FINISH : Z_NO_FLUSH);
            // The count, the input left and the input position are saved before the append, since
            // the stream is looked up anew after it and these values are put back from the locals.
            uint32_t produced = WINDOW_SIZE - s->z.avail_out;
            uint32_t left = s->z.avail_in;
            const Bytef* next = s->z.next_in;
            append_output(port, window, produced);
            s = open_stream(port);  // the table may have changed while appending
            s->z.next_in = const_cast<Bytef*>(next);
            s->z.avail_in = left;
            // deflate reports this only under Z_FINISH, after the last output. The flag makes a
            // later update do nothing.
            if (code == Z_STREAM_END) {
                s->finished = true;
                return;
            }
            if (code != Z_OK && code != Z_BUF_ERROR) raise_error_0(ERR_NO_MEMORY);
            // A full window may mean that more output is waiting. With 5000 bytes ready, the first
            // pass yields 4096 and goes round again; the second yields 904 and returns.
            if (!finish && left == 0 && produced < WINDOW_SIZE) return;
            // Z_BUF_ERROR only says that no progress was possible. With nothing produced either,
            // another round would change nothing, so the loop ends.
            if (code == Z_BUF_ERROR && produced == 0) return;
        }
    }
    // The inflating side ignores finish: it yields output as far as the input allows, so no input
    // means no work.
    if (n == 0) return;
    s->z.next_in = const_cast<Bytef*>(bytes);
    s->z.avail_in = n;
    for (;;) {
        s->z.next_out = window;
        s->z.avail_out = WINDOW_SIZE;
        int code = inflate(&s->z, Z_NO_FLUSH);
        uint32_t produced = WINDOW_SIZE - s->z.avail_out;
        uint32_t left = s->z.avail_in;
        const Bytef* next = s->z.next_in;
        append_output(port, window, produced);
        s = open_stream(port);
        s->z.next_in = const_cast<Bytef*>(next);
        s->z.avail_in = left;
        // A full window may leave output pending inside zlib: go on for it.
        if (produced == WINDOW_SIZE && (code == Z_OK || code == Z_BUF_ERROR)) continue;
        if ((code == Z_OK || code == Z_STREAM_END || code == Z_BUF_ERROR) && left == 0) return;
        // Reached on corrupt data and on bytes that follow the end of the zlib stream, where
        // inflate reports Z_STREAM_END with input left. Output from before the error is already in
        // inbuf.
        raise_error_0(ERR_NO_MEMORY);
    }
}

[[noreturn]] void raise_spec(const Value* spec) { raise_error_1(ERR_INVALID_SPEC, spec); }

Value* init_port(Value* frame) {
    Value port = frame[0];
    const Value* spec = frame + 1;
    if (is_type(spec, T_URL)) raise_spec(spec);
    set_none(port_field(&port, PF_HOST));
    GcProtectScope protect;
    // Each port gets its own copy of the prototype's fields; sharing the frame would mix the state
    // and buffers of all compress ports.
    Frame* locals = copy_frame(frm(val_object_frame(compress_prototype)), false);
    set_object_value(port_field(&port, PF_LOCALS), locals);
    // Slot 0 is the object's reference to itself, which after the copy must name the new frame and
    // not the prototype.
    if (is_type(frame_value(locals, 0), T_OBJECT)) set_object_value(frame_value(locals, 0), locals);
    // The direction has no default: anything but the word compress or decompress raises.
    const Value* direction = port_field(&port, PF_DIRECTION);
    bool compressing;
    if (is_any_word_type(val_type(direction)) && val_word_canon(direction) == symbol_canon(intern_word("compress")))
        compressing = true;
    else if (is_any_word_type(val_type(direction)) && val_word_canon(direction) == symbol_canon(intern_word("decompress")))
        compressing = false;
    else
        raise_spec(spec);
    // Without a word in the algorithm field the zavil format, 0, is used; deflate is 1, and an
    // unknown word raises.
    int32_t algorithm = 0;
    const Value* word = port_field(&port, PF_ALGORITHM);
    if (is_any_word_type(val_type(word))) {
        if (val_word_canon(word) == symbol_canon(intern_word("zavil"))) algorithm = 0;
        else if (val_word_canon(word) == symbol_canon(intern_word("deflate"))) algorithm = 1;
        else raise_spec(spec);
    }
    set_logic(local(&port, CL_DO_COMPRESS), compressing);
    // No zlib stream exists until open_port runs, so writing to a port that is only initialised
    // raises in open_stream.
    set_none(local(&port, CL_STATE));
    if (compressing) {
        set_none(local(&port, CL_OUTBUF));
    } else {
        // On a decompressing port outbuf is the holding place for the last bytes written, which
        // may be the trailer; it starts empty.
        Value held;
        set_series_value(&held, T_BINARY, make_series(COMPRESS_TRAILER_SIZE + 1, 1, false), 0);
        val_series(&held)->tail = 0;
        *local(&port, CL_OUTBUF) = held;
    }
    set_none(local(&port, CL_INBUF));
    inbuf(&port);
    set_integer(local(&port, CL_ALGORITHM), algorithm);
    // Counts the uncompressed bytes written so far; update_port puts the total in the trailer.
    set_integer(local(&port, CL_LENGTH), 0);
    *RESULT_VALUE = port;
    return RESULT_VALUE;
}

Value* open_port(Value* frame) {
    Value port = frame[0];
    bool compressing = is_type(local(&port, CL_DO_COMPRESS), T_LOGIC) && val_logic(local(&port, CL_DO_COMPRESS));
    // Opening an open port again drops its old stream first; once the state is overwritten nothing
    // would lead to that stream any more.
    if (Stream* old = stream_of(local(&port, CL_STATE))) release_stream(old);
    auto s = std::make_unique<Stream>();
    s->compressing = compressing;
    int code = compressing ? deflateInit(&s->z, Z_DEFAULT_COMPRESSION) : inflateInit(&s->z);
    if (code != Z_OK) raise_error_0(ERR_NO_MEMORY);
    s->ticket = next_generation++;
    // Takes the first free slot, so the table grows only when every slot is in use.
    uint32_t slot = 0;
    while (slot < streams.size() && streams[slot]) ++slot;
    uint32_t ticket = s->ticket;
    if (slot == streams.size()) streams.push_back(nullptr);
    streams[slot] = std::move(s);
    // Slot in bytes 0 to 3 and ticket in bytes 4 to 7, in the machine's byte order. stream_of
    // reads the same layout and insists on the length of 8.
    uint8_t record[8];
    std::memcpy(record, &slot, 4);
    std::memcpy(record + 4, &ticket, 4);
    Value state;
    set_string_value(&state, record, 8);
    set_val_type(&state, T_BINARY);
    *local(&port, CL_STATE) = state;
    set_port_flags(&port, port_flags(&port) | PORT_DIRECT | PORT_BINARY);
    set_port_state_int(&port, PS_TAIL, 0);
    return UNSET_VALUE;
}

Value* write_port(Value* frame) {
    Value port = frame[0];
    Value data = frame[1];
    if (!is_string_type(val_type(&data))) raise_error_1(ERR_INVALID_ARG, &data);
    GcProtectScope protect;
    push_gc_protect(&data);
    int64_t num = port_state_int(&port, PS_NUM);
    // The requested count is held between 0 and the data's length: 10 requested of 4 bytes gives
    // 4, a negative count gives 0. This is also the number returned to the caller.
    uint32_t n = num < 0 ? 0 : (uint32_t)std::min<int64_t>(num, val_length(&data));
    Stream* s = open_stream(&port);
    // The input is copied: output appended in between may run the collector.
    std::vector<uint8_t> bytes(val_bytes_at(&data), val_bytes_at(&data) + n);
    if (s->compressing) {
        feed(&port, s, bytes.data(), n, false);
        // The count is raised only after feed has returned, so input that raised an error is not
        // counted.
        set_integer(local(&port, CL_LENGTH), local_int(&port, CL_LENGTH) + (int32_t)n);
    } else if (local_int(&port, CL_ALGORITHM) == 1) {
        // A plain zlib stream has no trailer, so every byte goes to the inflater at once.
        feed(&port, s, bytes.data(), n, false);
    } else {
        // The last four bytes seen may be the length trailer: they are held
        // back in outbuf and never reach the inflater.
        Value* cell = local(&port, CL_OUTBUF);
        std::vector<uint8_t> all;
        if (is_string_type(val_type(cell))) all.assign(val_bytes_at(cell), val_bytes_at(cell) + val_length(cell));
        // The held bytes come before the new ones. With 4 held and 10 written, 14 are joined, the
        // first 10 are fed and the last 4 held again; a first write of 3 bytes is held whole and
        // feeds nothing.
        all.insert(all.end(), bytes.begin(), bytes.end());
        uint32_t keep = (uint32_t)std::min<size_t>(all.size(), COMPRESS_TRAILER_SIZE);
        Value held;
        set_string_value(&held, all.data() + all.size() - keep, keep);
        set_val_type(&held, T_BINARY);
        *local(&port, CL_OUTBUF) = held;
        feed(&port, s, all.data(), (uint32_t)(all.size() - keep), false);
    }
    set_integer(RESULT_VALUE, (int32_t)n);
    return RESULT_VALUE;
}

Value* read_port(Value* frame) {
    Value port = frame[0];
    Value destination = frame[1];
    if (!is_string_type(val_type(&destination))) raise_error_1(ERR_INVALID_ARG, &destination);
    Series* out = inbuf(&port);
    Value* cell = local(&port, CL_INBUF);
    // The index in the cell marks how far earlier reads got. It is capped at the tail, so a buffer
    // that has been shortened gives 0 available and not a wrapped count.
    uint32_t from = val_index(cell) < out->tail ? val_index(cell) : out->tail;
    uint32_t available = out->tail - from;
    Series* d = val_series(&destination);
    // One unit is kept free for the terminator written below: capacity 100 with 40 used leaves
    // room for 59. A destination without room gets nothing copied, and the result is then the
    // number of bytes waiting.
    int64_t room = (int64_t)ser_capacity(d) - d->tail - 1;
    if (room <= 0) {
        set_integer(RESULT_VALUE, (int32_t)available);
        return RESULT_VALUE;
    }
    int64_t k = std::min<int64_t>(available, room);
    int32_t num = port_state_int(&port, PS_NUM);
    // A negative count means no limit beyond the room and the bytes available.
    if (num >= 0) k = std::min<int64_t>(k, num);
    std::memcpy(ser_bytes(d) + d->tail, ser_bytes(out) + from, (size_t)k);
    d->tail += (uint32_t)k;
    terminate_series(d);
    from += (uint32_t)k;
    if (from >= out->tail) {
        // Once drained, a buffer that grew past INBUF_SIZE is dropped for a fresh small one, so
        // one large output does not keep its memory; a small one is rewound and reused.
        if (out->size > INBUF_SIZE) {
            set_none(local(&port, CL_INBUF));
            inbuf(&port);
        } else {
            out->tail = 0;
            set_val_index(local(&port, CL_INBUF), 0);
        }
    } else {
        set_val_index(local(&port, CL_INBUF), from);
    }
    set_integer(RESULT_VALUE, (int32_t)k);
    return RESULT_VALUE;
}

// Ends the compressed output, and must run before close_port, which releases the stream without
// flushing it. A second call, or one on a decompressing port, does nothing.
Value* update_port(Value* frame) {
    Value port = frame[0];
    Stream* s = open_stream(&port);
    if (!s->compressing || s->finished) return UNSET_VALUE;
    feed(&port, s, nullptr, 0, true);
    // The trailer follows the complete zlib stream, so it is appended after the finishing feed. It
    // is the length with the low byte first: 1000 is 0x3E8 and gives E8 03 00 00.
    if (local_int(&port, CL_ALGORITHM) == 0) {
        uint32_t length = (uint32_t)local_int(&port, CL_LENGTH);
        uint8_t trailer[COMPRESS_TRAILER_SIZE];
        for (uint32_t i = 0; i < COMPRESS_TRAILER_SIZE; ++i) trailer[i] = (uint8_t)(length >> (8 * i));
        append_output(&port, trailer, COMPRESS_TRAILER_SIZE);
    }
    return UNSET_VALUE;
}

Value* close_port(Value* frame) {
    Value port = frame[0];
    // Uses the lookup that can give null, so closing a port without usable locals does not raise.
    // A second close finds no stream and changes nothing; inbuf is left as it is.
    Value* cell = port_locals_cell_or_null(&port, CL_STATE);
    if (!cell) return UNSET_VALUE;
    if (Stream* s = stream_of(cell)) release_stream(s);
    set_none(cell);
    return UNSET_VALUE;
}

Value* compress_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: return init_port(frame);
    case A_OPEN: return open_port(frame);
    case A_READ: return read_port(frame);
    case A_WRITE: return write_port(frame);
    case A_UPDATE: return update_port(frame);
    case A_CLOSE: return close_port(frame);
    default: raise_bad_port_action(action);
    }
}

}  // namespace

uint32_t compress_streams_in_use() {
    uint32_t n = 0;
    // Counts occupied slots and not the table's size, since slots emptied by release_stream remain
    // in it.
    for (auto& s : streams) n += s != nullptr;
    return n;
}

void register_compress_scheme() {
    compress_prototype = alloc_root_cell();
    *compress_prototype = *standard_object_cell(STD_COMPRESS);
    // The CompressLocal values index the frame directly, so the standard object must have at least
    // 7 slots, self and six fields. A smaller one stops the program here, before any port can be
    // made from it.
    if (!is_type(compress_prototype, T_OBJECT) || frame_length(frm(val_object_frame(compress_prototype))) < CL_COUNT)
        fatal_error(405);
    register_device(intern_word("compress"), compress_device, nullptr);
}
