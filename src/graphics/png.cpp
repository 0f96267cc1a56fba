// PNG files, our own reader and writer; zlib only inflates and deflates.
// The reader takes every colour type and depth, the five filters, Adam7 and
// palette or tRNS transparency; the writer makes 8-bit RGB or RGBA. zlib
// never calls back into us, so its streams are ended by RAII holders and the
// 516 is raised after the library has returned.
#include "core/load.h"
#include "graphics/codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// Turns a PNG held in a binary into an image, and an image back into PNG bytes. Decoding checks
// the header before it allocates the image; png_decode then gathers palette and transparency,
// inflates each pass into one work buffer, undoes the filters row by row and converts samples to
// pixels. PngState carries the header values, the palette and the transparency flag through these
// steps. Encoding deflates the rows into a list of buffers, adds up the exact size and writes the
// chunks into one string. Pixels hold transparency, not opacity, in their top byte, so both
// directions invert alpha.
uint32_t png_crc32(const uint8_t* data, size_t length, uint32_t crc) {
    static uint32_t table[256];
    static bool built = false;
    if (!built) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        built = true;
    }
    // Complementing on the way in and on the way out lets a result be passed back as `crc` to
    // continue over more data; a fresh run starts from 0.
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct Chunk {
    // One byte more than a type needs, so the name stays zero-terminated; `is` compares the first
    // four.
    char type[5] = {};
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The next chunk the decoder uses; ancillary ones it does not know are skipped.
Chunk png_read_chunk(ByteReader& r) {
    for (;;) {
        // The least a chunk can take: 4 bytes of length, 4 of type and 4 of CRC.
        if (r.left() < 12) raise_bad_image();
        uint32_t length = r.be32();
        const uint8_t* type = r.take(4);
        for (int i = 0; i < 4; ++i)
            if (!is_letter(type[i])) raise_bad_image();
        // Widened to 64 bits, because a length near 4 GB plus the CRC's 4 bytes would wrap in 32
        // bits and pass the test.
        if ((uint64_t)length + 4 > r.left()) raise_bad_image();
        Chunk c;
        std::memcpy(c.type, type, 4);
        c.data = r.take(length);
        c.length = length;
        r.skip(4);  // the CRC is not checked
        if (c.is("IHDR") || c.is("IDAT") || c.is("PLTE") || c.is("IEND") || c.is("tRNS")) return c;
        if (type[0] >= 'A' && type[0] <= 'Z') raise_bad_image();  // a critical chunk we do not know
    }
}

uint32_t be32_at(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16_at(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

struct PngState {
    uint32_t width = 0, height = 0;
    int depth = 0, colour_type = 0, interlace = 0;
    int samples = 0;
    // filter_distance is a pixel's size in whole bytes, rounded up, and so at least 1: 1-bit grey
    // gives 1, 16-bit RGBA gives 8.
    uint32_t bits_per_pixel = 0, filter_distance = 0;
    uint32_t palette[256] = {};
    // Has no initial value here; png_decode sets it all to opaque before it reads a chunk.
    uint16_t palette_alpha[256];
    uint32_t palette_count = 0;
    // -1 means no transparent colour. A sample is at most 65535, so it can never match.
    int transparent_grey = -1;
    int transparent_rgb[3] = {-1, -1, -1};
    bool palette_seen = false, transparency_seen = false;

    // Bytes in a row without its filter byte, a partly filled last byte counting whole: 10 pixels
    // of 1 bit take (10 + 7) / 8 = 2.
    uint64_t row_bytes(uint64_t pixels) const { return (bits_per_pixel * pixels + 7) / 8; }
};

void png_check_header(ByteReader& r, PngState& s) {
    // 45 bytes are the signature (8), a complete IHDR chunk (25) and an empty IEND (12).
    if (r.length < 45) raise_bad_image();
    r.seek(8);
    Chunk ihdr = png_read_chunk(r);
    if (!ihdr.is("IHDR") || ihdr.length != 13) raise_bad_image();
    const uint8_t* d = ihdr.data;
    s.width = be32_at(d);
    s.height = be32_at(d + 4);
    s.depth = d[8];
    s.colour_type = d[9];
    s.interlace = d[12];
    // The depths of a type are or-ed into a mask, which works because they are powers of two. The
    // loop also demands a single set bit: a depth of 24 would meet the mask 8 | 16, but 24 & 23 is
    // 16, so it is refused.
    static const struct { int type, samples, depths; } allowed[] = {
        {0, 1, 1 | 2 | 4 | 8 | 16}, {2, 3, 8 | 16}, {3, 1, 1 | 2 | 4 | 8}, {4, 2, 8 | 16}, {6, 4, 8 | 16}};
    bool ok = false;
    for (auto& a : allowed)
        if (a.type == s.colour_type && (a.depths & s.depth) && (s.depth & (s.depth - 1)) == 0) {
            ok = true;
            s.samples = a.samples;
        }
    if (!ok || d[10] != 0 || d[11] != 0 || s.interlace > 1) raise_bad_image();
    if (s.width == 0 || s.height == 0 || s.width > 0x7FFFFFFF || s.height > 0x7FFFFFFF) raise_bad_image();
    s.bits_per_pixel = (uint32_t)(s.samples * s.depth);
    s.filter_distance = (s.bits_per_pixel + 7) / 8;
}

// A colour with a 16-bit alpha (8-bit ones as alpha x 257): opaque, fully
// transparent (colour dropped), or its transparency scaled to the A byte.
// Dividing by 257 maps 8-bit alphas to exactly 255 - alpha and keeps every
// 16-bit one inside the byte.
uint32_t with_alpha(PngState& s, uint32_t colour, uint32_t alpha) {
    // Full opacity returns before the flag is set, so an alpha channel alone does not make an
    // image transparent.
    if (alpha == 0xFFFF) return colour;
    s.transparency_seen = true;
    if (alpha == 0) return 0xFF000000u;
    // Alpha 0x8080 gives (65535 - 32896) / 257 = 127 in the top byte.
    return colour | ((0xFFFF - alpha) / 257) << 24;
}

uint32_t sample_at(const uint8_t* row, uint32_t i, int depth) {
    switch (depth) {
    case 16: return be16_at(row + 2 * i);
    case 8: return row[i];
    default: {
        // Samples are packed from the high bit down. For depth 2 and i = 5, bit is 10: byte 1,
        // shifted right by 8 - 2 - 2 = 4 and masked with 3.
        uint32_t bit = i * depth;
        return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
    }
    }
}

// One row of a pass into pixels x0, x0 + dx, ... of image row y.
void convert_row(PngState& s, const uint8_t* row, uint32_t count, uint32_t* out, uint32_t x0, uint32_t dx) {
    const int depth = s.depth;
    // Pixels take the high byte of a 16-bit sample, while the comparisons with the transparent
    // colour use the uncut one.
    auto high = [depth](uint32_t v) { return depth == 16 ? v >> 8 : v; };
    for (uint32_t i = 0; i < count; ++i) {
        // `out` is the start of an image row, so a pass with x0 = 1 and dx = 2 fills pixels 1, 3,
        // 5 and so on, and leaves the rest to other passes.
        uint32_t& p = out[x0 + (size_t)i * dx];
        switch (s.colour_type) {
        case 0: {
            uint32_t v = sample_at(row, i, depth);
            // Low depths are stretched over the whole byte: the 2-bit value 2 becomes 2 * 255 / 3
            // = 170, and the highest value becomes 255.
            uint32_t level = depth == 16 ? v >> 8 : depth == 8 ? v : v * 255 / ((1u << depth) - 1);
            p = level * 0x010101u;
            // Matched on the raw sample: two 16-bit greys with the same high byte look alike in
            // the pixel, yet just one of them is transparent.
            if ((int)v == s.transparent_grey) {
                p = 0xFF000000u;
                s.transparency_seen = true;
            }
            break;
        }
        case 2: {
            uint32_t r = sample_at(row, 3 * i, depth), g = sample_at(row, 3 * i + 1, depth), b = sample_at(row, 3 * i + 2, depth);
            p = rgb_word((uint8_t)high(r), (uint8_t)high(g), (uint8_t)high(b));
            if ((int)r == s.transparent_rgb[0] && (int)g == s.transparent_rgb[1] && (int)b == s.transparent_rgb[2]) {
                p = 0xFF000000u;
                s.transparency_seen = true;
            }
            break;
        }
        case 3: {
            uint32_t index = sample_at(row, i, depth);
            // The array has 256 entries whatever the file defines, so an index past the palette
            // that was read has to be caught here.
            if (index >= s.palette_count) raise_bad_image();
            p = with_alpha(s, s.palette[index], s.palette_alpha[index]);
            break;
        }
        case 4: {
            uint32_t grey = sample_at(row, 2 * i, depth), alpha = sample_at(row, 2 * i + 1, depth);
            // An 8-bit alpha times 257 fills 16 bits (255 gives 65535), so with_alpha works on one
            // scale.
            p = with_alpha(s, high(grey) * 0x010101u, depth == 16 ? alpha : alpha * 257);
            break;
        }
        default: {  // 6
            uint32_t r = sample_at(row, 4 * i, depth), g = sample_at(row, 4 * i + 1, depth);
            uint32_t b = sample_at(row, 4 * i + 2, depth), alpha = sample_at(row, 4 * i + 3, depth);
            p = with_alpha(s, rgb_word((uint8_t)high(r), (uint8_t)high(g), (uint8_t)high(b)), depth == 16 ? alpha : alpha * 257);
            break;
        }
        }
    }
}

// Picks whichever of left, above and upper left lies nearest to a + b - c. Ties go to a, then to
// b; another order would decode wrong bytes. For 10, 20 and 15 the estimate is 15, so c wins with
// distance 0.
int paeth_predictor(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Row `n` (1-based) of the work buffer: its filter byte stands just before it,
// the e bytes left of it become 0, and row 0 is all 0.
void unfilter_row(uint8_t* buffer, size_t stride, uint32_t e, uint32_t n, size_t length) {
    // Rows must be undone from the top down, since `above` has to hold finished bytes and a
    // cleared margin.
    uint8_t* row = buffer + n * stride + e;
    const uint8_t* above = row - stride;
    // The filter byte lies in the margin that the memset clears, so it is read first.
    uint8_t filter = row[-1];
    // With a zero margin, row[x - e] needs no special case for the first pixel.
    std::memset(row - e, 0, e);
    switch (filter) {
    case 0: break;
    // The filters add modulo 256, hence the cut to a byte: 200 + 100 is stored as 44.
    case 1: for (size_t x = 0; x < length; ++x) row[x] = (uint8_t)(row[x] + row[x - e]); break;
    case 2: for (size_t x = 0; x < length; ++x) row[x] = (uint8_t)(row[x] + above[x]); break;
    // The sum is made as an int and keeps its ninth bit: (200 + 100) >> 1 is 150.
    case 3: for (size_t x = 0; x < length; ++x) row[x] = (uint8_t)(row[x] + ((row[x - e] + above[x]) >> 1)); break;
    case 4:
        for (size_t x = 0; x < length; ++x) row[x] = (uint8_t)(row[x] + paeth_predictor(row[x - e], above[x], above[x - e]));
        break;
    default: raise_bad_image();  // no such filter
    }
}

// The zlib stream, ended on every way out.
struct Inflater {
    // Zeroed so that zlib finds no custom allocator and no input when inflateInit runs.
    z_stream z{};
    bool started = false;
    Inflater() {
        if (inflateInit(&z) != Z_OK) raise_bad_image();
        started = true;
    }
    ~Inflater() {
        if (started) inflateEnd(&z);
    }
};

// Inflates exactly `length` bytes to `out`, moving on to the next IDAT chunk
// whenever the current one is used up.
void inflate_exactly(Inflater& in, ByteReader& r, uint8_t* out, size_t length) {
    // Just the output is set. Input left over from the previous call stays in the stream, so a
    // chunk can span rows and a row can span chunks.
    in.z.next_out = out;
    in.z.avail_out = (uInt)length;
    while (in.z.avail_out > 0) {
        // An empty IDAT chunk goes round again; any other chunk returned here means the data ended
        // too early.
        if (in.z.avail_in == 0) {
            Chunk c = png_read_chunk(r);
            if (!c.is("IDAT")) raise_bad_image();
            in.z.next_in = const_cast<Bytef*>(c.data);
            in.z.avail_in = c.length;
            continue;
        }
        int status = inflate(&in.z, Z_NO_FLUSH);
        if (status == Z_STREAM_END && in.z.avail_out > 0) raise_bad_image();
        if (status != Z_OK && status != Z_STREAM_END) raise_bad_image();
    }
}

// Pixel i of row n in a pass, both counted from 0, lands at x0 + i * dx, y0 + n * dy of the image.
struct Pass { uint32_t x0, dx, y0, dy; };

void png_decode(ByteReader& r, PngState& s, uint32_t* pixels) {
    // Skips the 8-byte signature and the 25-byte IHDR chunk that png_check_header has read.
    r.seek(33);
    for (auto& a : s.palette_alpha) a = 0xFFFF;
    Chunk c;
    for (;;) {
        // The loop ends with the first IDAT chunk in `c`. Its bytes are already taken from `r`, so
        // below they are counted and handed to zlib separately.
        c = png_read_chunk(r);
        if (c.is("IDAT")) break;
        if (c.is("IEND")) raise_bad_image();
        if (c.is("PLTE")) {
            if (c.length % 3 || c.length > 768) raise_bad_image();
            s.palette_count = c.length / 3;
            for (uint32_t i = 0; i < s.palette_count; ++i) {
                s.palette[i] = rgb_word(c.data[3 * i], c.data[3 * i + 1], c.data[3 * i + 2]);
                // Makes the entries it defines opaque again, so a tRNS chunk takes effect when it
                // follows the palette.
                s.palette_alpha[i] = 0xFFFF;
            }
            s.palette_seen = true;
        } else if (c.is("tRNS")) {
            // A chunk shorter than its colour type needs is ignored.
            if (s.colour_type == 0 && c.length >= 2) s.transparent_grey = be16_at(c.data);
            if (s.colour_type == 2 && c.length >= 6)
                for (int k = 0; k < 3; ++k) s.transparent_rgb[k] = be16_at(c.data + 2 * k);
            // A tRNS chunk may be shorter than the palette; entries past its end stay opaque.
            if (s.colour_type == 3)
                for (uint32_t i = 0; i < std::min<uint32_t>(c.length, 256); ++i) s.palette_alpha[i] = (uint16_t)(c.data[i] * 257);
        }
    }
    if (s.colour_type == 3 && !s.palette_seen) raise_bad_image();

    static const Pass adam7[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4}, {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    static const Pass whole[1] = {{0, 1, 0, 1}};
    const Pass* passes = s.interlace ? adam7 : whole;
    int pass_count = s.interlace ? 7 : 1;

    // Deflate expands at most 1032 to 1: data that cannot hold every row is
    // refused before the work buffer is allocated.
    uint64_t needed = 0;
    for (int p = 0; p < pass_count; ++p) {
        // The pixels a pass takes from a line, rounded up. Subtracting x0 cannot spoil the result,
        // as dx - 1 is at least x0. With x0 = 4 and dx = 8, width 5 gives (5 - 4 + 7) / 8 = 1 and
        // width 4 gives 0, a pass without data.
        uint64_t pw = (s.width - passes[p].x0 + passes[p].dx - 1) / passes[p].dx;
        uint64_t ph = (s.height - passes[p].y0 + passes[p].dy - 1) / passes[p].dy;
        if (pw && ph) needed += ph * (s.row_bytes(pw) + 1);
    }
    uint64_t compressed = c.length;
    {
        // A copy of the reader walks ahead to total the remaining IDAT chunks, so `r` stays just
        // after the first.
        ByteReader scan = r;
        while (scan.left() >= 12) {
            uint32_t length = scan.be32();
            const uint8_t* type = scan.take(4);
            if ((uint64_t)length + 4 > scan.left()) break;
            if (std::memcmp(type, "IDAT", 4) == 0) compressed += length;
            scan.skip((size_t)length + 4);
        }
    }
    if (needed > compressed * 1032 + 64) raise_bad_image();

    uint32_t e = s.filter_distance;
    size_t stride = e + (size_t)s.row_bytes(s.width);
    // One row more than the tallest pass, for the blank row 0. Interlaced passes take at most
    // every second row, rounded up: height 5 needs 3 + 1.
    size_t rows = s.interlace ? (s.height + 1) / 2 + 1 : (size_t)s.height + 1;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[rows * stride]);
    Inflater in;
    in.z.next_in = const_cast<Bytef*>(c.data);
    in.z.avail_in = c.length;
    for (int p = 0; p < pass_count; ++p) {
        const Pass& pass = passes[p];
        uint32_t pw = (s.width - pass.x0 + pass.dx - 1) / pass.dx;
        uint32_t ph = (s.height - pass.y0 + pass.dy - 1) / pass.dy;
        if (pw == 0 || ph == 0) continue;
        size_t length = (size_t)s.row_bytes(pw);
        // Row 0 stands for the missing row above. The buffer comes uninitialised, and filters 2 to
        // 4 read this row for the first row of a pass.
        std::memset(buffer.get(), 0, stride);
        // Starting one byte early puts the filter byte at the end of the margin and the pixel
        // bytes at offset e, where unfilter_row expects them.
        for (uint32_t n = 1; n <= ph; ++n) inflate_exactly(in, r, buffer.get() + n * stride + e - 1, length + 1);
        for (uint32_t n = 1; n <= ph; ++n) {
            unfilter_row(buffer.get(), stride, e, n, length);
            uint32_t y = pass.y0 + (n - 1) * pass.dy;
            convert_row(s, buffer.get() + n * stride + e, pw, pixels + (size_t)y * s.width, pass.x0, pass.dx);
        }
    }
}

// The output of deflate, in 64 KB buffers.
struct Deflater {
    z_stream z{};
    bool started = false;
    std::vector<std::vector<uint8_t>> buffers;
    Deflater() {
        if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) raise_error_0(ERR_NO_MEMORY);
        started = true;
        add_buffer();
    }
    ~Deflater() {
        if (started) deflateEnd(&z);
    }
    void add_buffer() {
        buffers.emplace_back(65536);
        z.next_out = buffers.back().data();
        z.avail_out = 65536;
    }
    // May be called many times; the last call passes `finish`, which makes deflate flush what it
    // holds and close the stream.
    void write(const uint8_t* data, size_t length, bool finish) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = (uInt)length;
        for (;;) {
            int status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_END) return;
            if (status != Z_OK && status != Z_BUF_ERROR) raise_error_0(ERR_NO_MEMORY);
            // Z_BUF_ERROR means no progress was possible. That is harmless when the output is
            // full, or when a call without `finish` has no input left; otherwise the loop would
            // not end.
            if (status == Z_BUF_ERROR && z.avail_out > 0 && (finish || z.avail_in > 0)) raise_error_0(ERR_NO_MEMORY);
            if (z.avail_out == 0) { add_buffer(); continue; }
            if (!finish && z.avail_in == 0) return;
        }
    }
    // A further buffer is added only when the current one is full, so all but the last hold 65536
    // bytes.
    size_t used(size_t i) const { return i + 1 < buffers.size() ? 65536 : 65536 - z.avail_out; }
};

uint8_t* put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
    return p + 4;
}

// Writes 12 bytes more than `length` and returns the position after them; the caller must have
// made room for both.
uint8_t* png_write_chunk(uint8_t* p, const char* type, const uint8_t* data, size_t length) {
    p = put32(p, (uint32_t)length);
    // The CRC covers type and data but not the length field.
    uint8_t* crc_from = p;
    std::memcpy(p, type, 4);
    p += 4;
    if (length) std::memcpy(p, data, length);
    p += length;
    return put32(p, png_crc32(crc_from, length + 4));
}

}  // namespace

Value* decode_png(const Value* binary) {
    ByteReader r(binary);
    PngState s;
    png_check_header(r, s);
    Value* image = make_decoded_image(s.width, s.height);
    png_decode(r, s, image_pixels(image));
    // Depends on the pixels, not the format: an RGBA file with no pixel below full opacity leaves
    // the flags alone.
    if (s.transparency_seen) image_header(image)->flags = IMAGE_TRANSPARENT;
    return image;
}

Value* png_encode(const Value* image) {
    const ImageHeader* h = image_header(image);
    uint32_t width = (uint32_t)std::max(h->width, 0), height = (uint32_t)std::max(h->height, 0);
    uint32_t count = image_pixel_count(image);
    // Keeps to the whole rows that the pixels can fill: 10 by 10 with 55 pixels becomes height 5.
    if ((uint64_t)width * height > count) height = width ? count / width : 0;
    bool alpha = image_has_alpha(image, false);
    uint32_t channels = alpha ? 4 : 3;
    const uint32_t* pixels = image_pixels(image);
    Deflater out;
    // One buffer serves all rows, since `write` returns after deflate has taken its input. Its
    // first byte is filter type 0.
    std::vector<uint8_t> row(1 + (size_t)width * channels);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* p = row.data();
        *p++ = 0;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t c = pixels[(size_t)y * width + x];
            *p++ = (uint8_t)(c >> 16);
            *p++ = (uint8_t)(c >> 8);
            *p++ = (uint8_t)c;
            if (alpha) *p++ = (uint8_t)(255 - (c >> 24));
        }
        out.write(row.data(), row.size(), y + 1 == height);
    }
    if (height == 0) out.write(nullptr, 0, true);  // an empty image still gets a finished stream
    // 76 is the signature (8) plus IHDR (12 + 13), tEXt (12 + 19) and IEND (12). Each deflate
    // buffer becomes an IDAT chunk with 12 bytes of its own.
    uint64_t total = 76;
    for (size_t i = 0; i < out.buffers.size(); ++i) total += out.used(i) + 12;
    if (total > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    Series* result = make_string(nullptr, (uint32_t)total);
    uint8_t* p = ser_bytes(result);
    std::memcpy(p, SIGNATURE, 8);
    p += 8;
    uint8_t ihdr[13];
    put32(ihdr, width);
    put32(ihdr + 4, height);
    ihdr[8] = 8;
    ihdr[9] = alpha ? 6 : 2;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    p = png_write_chunk(p, "IHDR", ihdr, 13);
    static const char text[] = "Software\0ZAVIL/Lumo";
    // 19 leaves out the literal's terminator; the zero inside it parts keyword and text, as tEXt
    // requires.
    p = png_write_chunk(p, "tEXt", reinterpret_cast<const uint8_t*>(text), 19);
    for (size_t i = 0; i < out.buffers.size(); ++i) p = png_write_chunk(p, "IDAT", out.buffers[i].data(), out.used(i));
    p = png_write_chunk(p, "IEND", nullptr, 0);
    result->tail = (uint32_t)total;
    terminate_series(result);
    set_series_value(RESULT_VALUE, T_BINARY, result, 0);
    return RESULT_VALUE;
}
