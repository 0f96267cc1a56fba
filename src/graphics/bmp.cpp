// BMP files: the decoder (1, 4, 8, 24 and 32 bits, uncompressed, RLE8 and
// RLE4) and the 24-bit encoder of save/bmp. All fields are little-endian.
// Every read goes through ByteReader; RLE runs are clipped to the image.
#include "core/load.h"
#include "graphics/codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// After decode_bmp has read the header, height is never negative: its sign has moved to top_down.
// The fields are 64-bit, so negating even the lowest 32-bit height cannot overflow.
struct BmpInfo {
    int64_t width = 0, height = 0;
    uint32_t bits = 0, compression = 0;
    bool top_down = false;
};

// Maps file rows to image rows and palette indexes to pixels for both decoders. It keeps
// references to the info and the table, so both must outlive it.
class IndexedRows {
public:
    IndexedRows(const Value* image, const BmpInfo& info, const std::vector<uint32_t>& table)
        : pixels_(image_pixels(image)), info_(info), table_(table) {}

    // Row `n` of the file (bottom-up unless the height was negative).
    uint32_t* row(int64_t n) const {
        // In a bottom-up image of 3 rows, file row 0 lands in image row 2 and file row 2 in image
        // row 0.
        int64_t y = info_.top_down ? n : info_.height - 1 - n;
        return pixels_ + y * info_.width;
    }
    uint32_t colour(uint32_t index) const {
        // The header may give a table shorter than the bit depth allows. With 16 entries at 8
        // bits, index 16 raises here instead of reading past the table.
        if (index >= table_.size()) raise_bad_image();
        return table_[index];
    }

private:
    uint32_t* pixels_;
    const BmpInfo& info_;
    const std::vector<uint32_t>& table_;
};

void decode_uncompressed(ByteReader& r, const BmpInfo& info, const IndexedRows& rows) {
    // Rows are padded to whole 32-bit words. Five pixels at 24 bits are 120 bits; (120 + 31) / 32
    // gives 4 words, so 16 bytes, the last one padding.
    uint64_t row_bytes = ((uint64_t)info.width * info.bits + 31) / 32 * 4;
    // The whole pixel data must be there: a short file is refused, not half-decoded.
    if (row_bytes * (uint64_t)info.height > r.left()) raise_bad_image();
    for (int64_t n = 0; n < info.height; ++n) {
        const uint8_t* p = r.take((size_t)row_bytes);
        uint32_t* out = rows.row(n);
        for (int64_t x = 0; x < info.width; ++x) {
            switch (info.bits) {
            // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 and shifts it right
            // by 7 - 2 = 5.
            case 1: out[x] = rows.colour((p[x >> 3] >> (7 - (x & 7))) & 1); break;
            case 4: out[x] = rows.colour((p[x >> 1] >> ((x & 1) ? 0 : 4)) & 15); break;
            case 8: out[x] = rows.colour(p[x]); break;
            case 24: out[x] = rgb_word(p[3 * x + 2], p[3 * x + 1], p[3 * x]); break;
            default: out[x] = rgb_word(p[4 * x + 2], p[4 * x + 1], p[4 * x]); break;  // 32: the fourth byte is unused
            }
        }
    }
}

// RLE8 (nibbles = false) and RLE4: each row runs until its end-of-line code;
// end-of-bitmap leaves the remaining rows 0.
void decode_rle(ByteReader& r, const BmpInfo& info, const IndexedRows& rows, bool nibbles) {
    for (int64_t n = 0; n < info.height; ++n) {
        uint32_t* out = rows.row(n);
        int64_t x = 0;
        // x keeps counting past the width, so the excess of a long run is dropped rather than
        // wrapped into the next row. The index is looked up before the clipping, so a bad one
        // raises even outside the image.
        auto put = [&](uint32_t index) {
            uint32_t c = rows.colour(index);
            if (x < info.width) out[x] = c;
            ++x;
        };
        for (;;) {
            uint8_t count = r.u8();
            uint8_t value = r.u8();
            if (count > 0) {
                // An RLE4 run alternates the two nibbles, high one first: count 5 with value 0x12
                // gives 1, 2, 1, 2, 1.
                for (int i = 0; i < count; ++i)
                    put(nibbles ? ((i & 1) ? value & 15 : value >> 4) : value);
                continue;
            }
            if (value == 0) break;      // end of line
            if (value == 1) return;     // end of bitmap
            if (value == 2) raise_bad_image();  // delta: not supported
            // Values from 3 up announce that many literal pixels, padded to an even number of
            // bytes. In RLE4, 5 pixels take 3 bytes, so one more is skipped after them.
            size_t bytes = nibbles ? (value + 1u) / 2 : value;
            const uint8_t* p = r.take(bytes);
            for (int i = 0; i < value; ++i) put(nibbles ? ((i & 1) ? p[i >> 1] & 15 : p[i >> 1] >> 4) : p[i]);
            if (bytes & 1) r.skip(1);
        }
    }
}

}  // namespace

Value* decode_bmp(const Value* binary) {
    ByteReader r(binary);
    if (r.u8() != 'B' || r.u8() != 'M') raise_bad_image();
    r.skip(8);  // file size, two reserved words
    uint32_t data_offset = r.le32();
    uint32_t header_size = r.le32();
    BmpInfo info;
    uint32_t entries = 0, entry_bytes;
    if (header_size >= 40) {
        info.width = (int32_t)r.le32();
        info.height = (int32_t)r.le32();
        r.skip(2);  // planes
        info.bits = r.le16();
        info.compression = r.le32();
        r.skip(12);  // image size, resolutions
        entries = r.le32();
        r.skip(4);  // colours important
        // A count of 0 means a full table, 256 entries at 8 bits. A nonzero count is kept for 24
        // and 32 bits too, and that table is read though no pixel uses it.
        if (entries == 0 && info.bits < 24) entries = 1u << info.bits;
        entry_bytes = 4;
    } else {
        if (header_size < 12) raise_bad_image();
        info.width = (int16_t)r.le16();
        info.height = (int16_t)r.le16();
        r.skip(2);
        info.bits = r.le16();
        if (info.bits < 24) entries = 1u << info.bits;
        entry_bytes = 3;
    }
    // The colour table follows the whole header (longer info headers included).
    r.seek(14 + (size_t)header_size);
    if (info.height < 0) {
        info.top_down = true;
        info.height = -info.height;
    }
    bool bits_ok = info.bits == 1 || info.bits == 4 || info.bits == 8 || info.bits == 24 || info.bits == 32;
    bool compression_ok = info.compression == 0 || (info.compression == 1 && info.bits == 8) ||
                          (info.compression == 2 && info.bits == 4);
    if (!bits_ok || !compression_ok || info.width <= 0) raise_bad_image();
    // Checked in 64 bits and before the table is allocated, so a huge count in a short file raises
    // instead of asking for the memory.
    if ((uint64_t)entries * entry_bytes > r.left()) raise_bad_image();
    std::vector<uint32_t> table(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = r.take(entry_bytes);
        table[i] = rgb_word(e[2], e[1], e[0]);
    }
    // The pixels need not follow the table directly; an offset beyond the input raises in seek.
    if (data_offset != r.pos) r.seek(data_offset);
    Value* image = make_decoded_image((uint64_t)info.width, (uint64_t)info.height);
    IndexedRows rows(image, info, table);
    if (info.compression == 0) decode_uncompressed(r, info, rows);
    else decode_rle(r, info, rows, info.compression == 2);
    return image;
}

Value* encode_bmp(const Value* image) {
    const ImageHeader* h = image_header(image);
    uint32_t width = (uint32_t)std::max(h->width, 0), height = (uint32_t)std::max(h->height, 0);
    uint32_t count = image_pixel_count(image);
    // When the header claims more pixels than are stored, only complete rows are written: width
    // 10, height 5 and 34 stored pixels give 3 rows.
    if ((uint64_t)width * height > count) height = width ? count / width : 0;
    uint64_t row_size = ((uint64_t)width * 3 + 3) / 4 * 4;
    uint64_t file_size = 54 + height * row_size;
    if (file_size > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    Series* out = make_string(nullptr, (uint32_t)file_size);
    uint8_t* p = ser_bytes(out);
    // The zeros serve as row padding and as the header fields not set below, compression among
    // them.
    std::memset(p, 0, (size_t)file_size);
    auto put16 = [](uint8_t* at, uint32_t v) { at[0] = (uint8_t)v; at[1] = (uint8_t)(v >> 8); };
    auto put32 = [&](uint8_t* at, uint32_t v) { put16(at, v); put16(at + 2, v >> 16); };
    p[0] = 'B';
    p[1] = 'M';
    put32(p + 2, (uint32_t)file_size);
    put32(p + 10, 54);
    put32(p + 14, 40);
    put32(p + 18, width);
    put32(p + 22, height);
    put16(p + 26, 1);
    put16(p + 28, 24);
    const uint32_t* pixels = image_pixels(image);
    uint8_t* row = p + 54;
    // The file starts with the bottom row, so y runs downwards while row moves forwards. The top
    // byte of each pixel is not written.
    for (uint32_t y = height; y-- > 0; row += row_size)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t c = pixels[(size_t)y * width + x];
            row[3 * x] = (uint8_t)c;
            row[3 * x + 1] = (uint8_t)(c >> 8);
            row[3 * x + 2] = (uint8_t)(c >> 16);
        }
    out->tail = (uint32_t)file_size;
    terminate_series(out);
    set_series_value(RESULT_VALUE, T_BINARY, out, 0);
    return RESULT_VALUE;
}
