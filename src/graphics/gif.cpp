// GIF files: every image descriptor becomes one image (a block of them when
// there are several), LZW-decoded with the local or global colour table,
// interlaced rows put in place, and the graphic control's transparent index
// applied from where it appears to the end of the file.
#include "core/load.h"
#include "graphics/codec.h"

#include <cstring>
#include <vector>

namespace {

// The colour table of a frame: 3 x 2^(n+1) bytes R, G, B.
std::vector<uint32_t> read_colour_table(ByteReader& r, uint8_t packed) {
    uint32_t entries = 2u << (packed & 7);
    const uint8_t* p = r.take((size_t)entries * 3);
    std::vector<uint32_t> table(entries);
    for (uint32_t i = 0; i < entries; ++i) table[i] = rgb_word(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    return table;
}

// Data sub-blocks (a length byte, that many bytes; 0 ends them) as a stream
// of codes read least significant bit first.
class CodeReader {
public:
    explicit CodeReader(ByteReader& r) : r_(r) {}
    // Next code of `size` bits, or -1 when the sub-blocks have ended.
    int next(int size) {
        while (bits_ < size) {
            if (block_left_ == 0) {
                if (ended_) return -1;
                block_left_ = r_.u8();
                if (block_left_ == 0) { ended_ = true; return -1; }
            }
            buffer_ |= (uint32_t)r_.u8() << bits_;
            bits_ += 8;
            --block_left_;
        }
        int code = (int)(buffer_ & ((1u << size) - 1));
        buffer_ >>= size;
        bits_ -= size;
        return code;
    }
    // Reading goes on after the terminator of the image's sub-blocks.
    void skip_rest() {
        if (ended_) return;
        r_.skip(block_left_);
        for (uint8_t n; (n = r_.u8()) != 0;) r_.skip(n);
        ended_ = true;
    }

private:
    ByteReader& r_;
    uint32_t buffer_ = 0;
    int bits_ = 0;
    uint32_t block_left_ = 0;
    bool ended_ = false;
};

// Where each decoded pixel goes: rows top to bottom, or the four interlace passes.
class RowOrder {
public:
    RowOrder(uint32_t width, uint32_t height, bool interlaced)
        : width_(width), height_(height), interlaced_(interlaced) {}
    bool done() const { return y_ >= height_; }
    // The pixel index of the next pixel.
    size_t take() {
        size_t at = (size_t)y_ * width_ + x_;
        if (++x_ == width_) {
            x_ = 0;
            advance_row();
        }
        return at;
    }

private:
    void advance_row() {
        if (!interlaced_) { ++y_; return; }
        static const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        y_ += step[pass_];
        while (y_ >= height_ && pass_ < 3) {  // a pass that starts below the last row is skipped
            ++pass_;
            y_ = start[pass_];
        }
    }
    uint32_t width_, height_, x_ = 0, y_ = 0;
    int pass_ = 0;
    bool interlaced_;
};

void decode_lzw(ByteReader& r, uint32_t* pixels, uint32_t width, uint32_t height, bool interlaced,
                const std::vector<uint32_t>& table) {
    int min_size = r.u8();
    if (min_size < 1 || min_size > 11) raise_bad_image();
    const int clear = 1 << min_size, end = clear + 1;
    std::vector<uint16_t> prefix(4096);
    std::vector<uint8_t> suffix(4096), stack(4097);
    for (int i = 0; i < clear; ++i) suffix[i] = (uint8_t)i;
    CodeReader codes(r);
    RowOrder order(width, height, interlaced);
    int size = min_size + 1, next = clear + 2, previous = -1;
    uint8_t first = 0;
    auto emit = [&](uint8_t index) {
        if (index >= table.size()) raise_bad_image();
        if (!order.done()) pixels[order.take()] = table[index];
    };
    for (;;) {
        int code = codes.next(size);
        if (code < 0 || code == end) break;
        if (code == clear) {
            size = min_size + 1;
            next = clear + 2;
            previous = -1;
            continue;
        }
        if (previous < 0) {
            if (code >= clear) raise_bad_image();
            first = suffix[code];
            emit(first);
            previous = code;
            continue;
        }
        // A code past the next free one, or the full table's missing entry, is corrupt.
        if (code > next || code == 4096) raise_bad_image();
        int depth = 0, c = code;
        if (code == next) {
            stack[depth++] = first;
            c = previous;
        }
        while (c >= clear) {
            stack[depth++] = suffix[c];
            c = prefix[c];
        }
        stack[depth++] = suffix[c];
        first = suffix[c];
        while (depth > 0) emit(stack[--depth]);
        // A full table without a clear code keeps decoding with the table as it is.
        if (next < 4096) {
            prefix[next] = (uint16_t)previous;
            suffix[next] = first;
            ++next;
            if (next == (1 << size) && size < 12) ++size;
        }
        previous = code;
    }
    codes.skip_rest();
}

}  // namespace

Value* decode_gif(const Value* binary) {
    ByteReader r(binary);
    const uint8_t* signature = r.take(6);
    if (std::memcmp(signature, "GIF87", 5) != 0 && std::memcmp(signature, "GIF89", 5) != 0) raise_bad_image();
    r.skip(4);  // screen width and height
    uint8_t screen_packed = r.u8();
    r.skip(2);  // background index, aspect
    std::vector<uint32_t> global;
    if (screen_packed & 0x80) global = read_colour_table(r, screen_packed);
    GcProtectScope scope;
    Series* frames = make_block(nullptr, 4);
    protect_series(frames);
    int transparent = -1;
    while (!r.at_end()) {
        uint8_t kind = r.u8();
        if (kind == 0x3B) break;
        if (kind == 0x21) {
            uint8_t label = r.u8();
            for (uint8_t n; (n = r.u8()) != 0;) {
                const uint8_t* data = r.take(n);
                if (label == 0xF9 && n >= 4 && (data[0] & 1)) transparent = data[3];
                label = 0;  // only the first sub-block is the control block
            }
            continue;
        }
        if (kind != 0x2C) continue;
        r.skip(4);  // left, top
        uint32_t width = r.le16(), height = r.le16();
        uint8_t packed = r.u8();
        std::vector<uint32_t> local;
        if (packed & 0x80) local = read_colour_table(r, packed);
        const std::vector<uint32_t>& table = (packed & 0x80) ? local : global;
        if (table.empty()) raise_bad_image();
        Value* image = make_decoded_image(width, height);
        Value* frame = append_value(frames, image);
        decode_lzw(r, image_pixels(frame), width, height, packed & 0x40, table);
        if (transparent >= 0 && (size_t)transparent < table.size()) {
            uint32_t colour = table[(size_t)transparent];
            uint32_t* p = image_pixels(frame);
            bool any = false;
            for (size_t i = 0, n = (size_t)width * height; i < n; ++i)
                if (p[i] == colour) {
                    p[i] = colour | 0xFF000000u;
                    any = true;
                }
            if (any) image_header(frame)->flags = IMAGE_TRANSPARENT;
        }
    }
    if (frames->tail == 0) raise_bad_image();
    if (frames->tail == 1) *RESULT_VALUE = *ser_cell(frames, 0);
    else set_series_value(RESULT_VALUE, T_BLOCK, frames, 0);
    return RESULT_VALUE;
}
