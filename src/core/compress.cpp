// The compress format and the `compress` and `decompress` natives.
// zlib is called only between our own allocations: every zlib result becomes a
// plain code first and is raised after zlib has returned, so no exception ever
// crosses a zlib frame.
#include "compress.h"
#include "error.h"
#include "natives.h"

#include <zlib.h>
#include <algorithm>
#include <cstring>

// Deflate rarely expands text more than this, so a trailer within it is
// believed for the first allocation; output beyond it grows by doubling.
static constexpr uint64_t FIRST_GUESS_RATIO = 8;
static constexpr uint64_t FIRST_GUESS_MINIMUM = 64 * 1024;

static void put_length_trailer(uint8_t* at, uint32_t length) {
    for (uint32_t i = 0; i < COMPRESS_TRAILER_SIZE; ++i) at[i] = (uint8_t)(length >> (8 * i));
}

static uint32_t read_length_trailer(const uint8_t* at) {
    uint32_t length = 0;
    for (uint32_t i = 0; i < COMPRESS_TRAILER_SIZE; ++i) length |= (uint32_t)at[i] << (8 * i);
    return length;
}

[[noreturn]] static void raise_press_error(int code) {
    if (code == Z_MEM_ERROR || code == Z_BUF_ERROR) raise_error_0(ERR_NO_MEMORY);
    Value problem;
    set_integer(&problem, code);
    raise_error_1(ERR_BAD_PRESS, &problem);
}

Series* compress_buffer(const uint8_t* bytes, uint32_t length) {
    GcDisableScope nogc;
    uint64_t room = length <= 10000 ? length + 1024ull : length + length / 10ull;
    Series* scratch = make_series(room, 1, false);
    uLongf produced = (uLongf)room;
    int code = compress2(ser_bytes(scratch), &produced, bytes, length, Z_DEFAULT_COMPRESSION);
    if (code != Z_OK) {
        free_series(scratch);
        raise_press_error(code);
    }
    Series* packed = make_series(produced + COMPRESS_TRAILER_SIZE + 1, 1, false);
    std::memcpy(ser_bytes(packed), ser_bytes(scratch), produced);
    put_length_trailer(ser_bytes(packed) + produced, length);
    packed->tail = (uint32_t)(produced + COMPRESS_TRAILER_SIZE);
    terminate_series(packed);
    free_series(scratch);
    return packed;
}

// Owns the zlib stream and the output under construction until the text is
// handed out, so a raise from an allocation between zlib calls leaks neither.
namespace {
struct Inflation {
    z_stream stream{};
    bool open = false;
    Series* out = nullptr;
    ~Inflation() {
        if (open) inflateEnd(&stream);
        if (out) free_series(out);
    }
};
}  // namespace

int inflate_compressed(const uint8_t* bytes, uint32_t length, Series** text) {
    *text = nullptr;
    if (length < COMPRESS_TRAILER_SIZE) return Z_DATA_ERROR;
    // The output may never pass the trailer's claim, nor what a series holds.
    uint64_t claimed = read_length_trailer(bytes + length - COMPRESS_TRAILER_SIZE);
    uint64_t limit = std::min<uint64_t>(claimed, MAX_SERIES_BYTES - 1);

    GcDisableScope nogc;
    Inflation z;
    int code = inflateInit(&z.stream);
    if (code != Z_OK) return code;
    z.open = true;
    z.stream.next_in = const_cast<Bytef*>(bytes);  // zlib only reads it
    z.stream.avail_in = length - COMPRESS_TRAILER_SIZE;  // the trailer is never stream data

    uint64_t first = std::min(limit, std::max(FIRST_GUESS_MINIMUM, FIRST_GUESS_RATIO * length));
    z.out = make_series(first + 1, 1, false);
    uint64_t produced = 0;
    do {
        uint64_t room = std::min<uint64_t>(z.out->size - 1, limit);
        if (produced == room && room < limit) {
            Series* bigger = make_series(std::min(limit, 2 * room) + 1, 1, false);
            std::memcpy(ser_bytes(bigger), ser_bytes(z.out), produced);
            free_series(z.out);
            z.out = bigger;
            room = std::min<uint64_t>(z.out->size - 1, limit);
        }
        z.stream.next_out = ser_bytes(z.out) + produced;
        z.stream.avail_out = (uInt)(room - produced);
        code = inflate(&z.stream, Z_NO_FLUSH);
        produced = (uint64_t)(z.stream.next_out - ser_bytes(z.out));
    } while (code == Z_OK);

    if (code == Z_NEED_DICT) code = Z_DATA_ERROR;
    // No progress with all input consumed: the stream was cut short. With input
    // left, the output reached its limit: the trailer understates the data.
    if (code == Z_BUF_ERROR && z.stream.avail_in == 0) code = Z_DATA_ERROR;
    if (code != Z_STREAM_END) return code;

    Series* result = z.out;
    z.out = nullptr;
    result->tail = (uint32_t)produced;
    terminate_series(result);
    *text = result;
    return Z_OK;
}

Series* decompress_buffer(uint32_t length, const uint8_t* bytes) {
    Series* text;
    int code = inflate_compressed(bytes, length, &text);
    if (code != Z_OK) raise_press_error(code);
    return text;
}

// compress data [any-string!]: slot 0 the data.
ZV_NATIVE(compress) {
    (void)position;
    Value* data = arg(args, compress_args::data);
    Series* packed = compress_buffer(val_bytes_at(data), val_length(data));
    set_series_value(RESULT_VALUE, T_BINARY, packed);
    return RESULT_VALUE;
}

// decompress data [binary!]: slot 0 the data.
ZV_NATIVE(decompress) {
    (void)position;
    Value* data = arg(args, decompress_args::data);
    Series* text = decompress_buffer(val_length(data), val_bytes_at(data));
    set_series_value(RESULT_VALUE, T_STRING, text);
    return RESULT_VALUE;
}
