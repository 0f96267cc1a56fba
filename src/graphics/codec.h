// Shared by the image decoders: a reader over the whole input that raises 516
// on any read past its end, so no decoder can overread hostile data. Decoders
// keep their buffers in RAII holders; the raise unwinds only our own frames.
#pragma once

#include "core/error.h"
#include "core/types/image.h"

#include <cstddef>
#include <cstdint>

[[noreturn]] inline void raise_bad_image() { raise_error_0(ERR_BAD_IMAGE); }

// The CRC of PNG chunks (type and data), continuing from `crc`.
uint32_t png_crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

struct ByteReader {
    const uint8_t* data;
    size_t length;
    size_t pos = 0;

    ByteReader(const uint8_t* d, size_t n) : data(d), length(n) {}
    explicit ByteReader(const Value* binary)
        : data(ser_bytes(val_series(binary))), length(val_series(binary)->tail) {}

    size_t left() const { return pos < length ? length - pos : 0; }
    bool at_end() const { return pos >= length; }
    const uint8_t* take(size_t n) {
        if (n > left()) raise_bad_image();
        const uint8_t* p = data + pos;
        pos += n;
        return p;
    }
    void skip(size_t n) { take(n); }
    void seek(size_t at) {
        if (at > length) raise_bad_image();
        pos = at;
    }
    uint8_t u8() { return *take(1); }
    uint16_t le16() { const uint8_t* p = take(2); return (uint16_t)(p[0] | p[1] << 8); }
    uint32_t le32() { const uint8_t* p = take(4); return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
    uint32_t be32() { const uint8_t* p = take(4); return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
};

inline uint32_t rgb_word(uint8_t r, uint8_t g, uint8_t b) { return (uint32_t)r << 16 | (uint32_t)g << 8 | b; }
