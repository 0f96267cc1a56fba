// The decoders on hand-made inputs: what each format's header rules accept,
// and the bad data (wrong depths, missing chunks, out-of-range indexes,
// truncation) that must raise 516 rather than crash or half-decode.
#include "core/load.h"
#include "core/types/image.h"
#include "graphics/codec.h"
#include "test_boot.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Groups the decoder tests around decode_code, which lets one expression state either success, as
// 0, or the exact error.
class ImageCodecs : public ::testing::Test {
protected:
    void SetUp() override { boot_full(); }

    // The decoder's answer, or the code of the error it raised.
    static int decode_code(Value* (*decoder)(const Value*), const Bytes& b, Value* out = nullptr) {
        // Set up before the try so that the handler can still use it to put the interpreter's
        // state back after a raise.
        CatchFrame frame;
        GcProtectScope scope;
        try {
            Value binary;
            set_series_value(&binary, T_BINARY, make_string(b.data(), (uint32_t)b.size()), 0);
            // The decoder allocates its image while it still reads from this binary, so the binary
            // has to survive a collection.
            push_gc_protect(&binary);
            Value* v = decoder(&binary);
            // The copy outlives this function's protect scope; on an error out keeps what the
            // caller put there, which is why the tests set it to none first.
            if (out) *out = *v;
            return 0;
        } catch (const RaisedError&) {
            frame.restore();
            return val_error_code(thrown_error);
        }
    }
};

// PNG stores its integers with the high byte first, whatever the order of the machine: 13 becomes
// 0, 0, 0, 13.
void put32be_at(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

// Sized up front and written in place (appending to an empty vector draws
// false overflow warnings from g++ 12).
Bytes chunk(const std::string& type, const Bytes& data) {
    // The 12 bytes around the data are length, type and checksum, four each, so an empty IEND is
    // exactly 12 bytes long.
    Bytes c(12 + data.size());
    put32be_at(c.data(), (uint32_t)data.size());
    std::memcpy(c.data() + 4, type.data(), 4);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(c.data() + 8, data.data(), data.size());
    // The checksum covers the type and the data but not the length, hence the start at 4 and the
    // size plus 4. With it right, a refused file is refused for the fault its case names.
    put32be_at(c.data() + 8 + data.size(), png_crc32(c.data() + 4, data.size() + 4, 0));
    return c;
}

// Two four-byte sizes and five single bytes make the 13 bytes of an IHDR. Nothing is checked, so
// tests can ask for depths and types that PNG forbids.
Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace = 0) {
    Bytes d(13);
    put32be_at(d.data(), w);
    put32be_at(d.data() + 4, h);
    d[8] = depth; d[9] = type; d[10] = d[11] = 0; d[12] = interlace;
    return d;
}

Bytes deflated(const Bytes& raw) {
    // n goes in as the room available, an upper bound, and comes back as the length really
    // written; the resize below drops the unused end.
    uLongf n = compressBound(raw.size());
    Bytes out(n);
    compress(out.data(), &n, raw.data(), raw.size());
    out.resize(n);
    return out;
}

// Chunks are joined in the order given, which lets a test put IEND before IDAT or leave a chunk
// out.
Bytes png(const std::vector<Bytes>& chunks) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}

Bytes rgba_1x1(Bytes pixel) {
    // Each PNG row starts with a filter byte; 0 means the samples follow unchanged.
    Bytes raw = {0};
    raw.insert(raw.end(), pixel.begin(), pixel.end());
    return png({chunk("IHDR", ihdr(1, 1, 8, 6)), chunk("IDAT", deflated(raw)), chunk("IEND", {})});
}

}  // namespace

TEST_F(ImageCodecs, PngAlphaBecomesTransparency) {
    Value v;
    set_none(&v);
    ASSERT_EQ(decode_code(decode_png, rgba_1x1({0xFF, 0, 0, 0x80}), &v), 0);
    // The image keeps transparency, not alpha, in its top byte: 0xFF - 0x80 is 0x7F, and the
    // opaque pixel below gives 0.
    EXPECT_EQ(image_pixels(&v)[0], 0x7FFF0000u);
    EXPECT_EQ(image_header(&v)->flags, IMAGE_TRANSPARENT);
    ASSERT_EQ(decode_code(decode_png, rgba_1x1({0xFF, 0, 0, 0xFF}), &v), 0);
    EXPECT_EQ(image_pixels(&v)[0], 0x00FF0000u);
    EXPECT_EQ(image_header(&v)->flags, IMAGE_FLAGS_UNKNOWN);
    ASSERT_EQ(decode_code(decode_png, rgba_1x1({0x10, 0x20, 0x30, 0}), &v), 0);
    // A fully transparent pixel loses its colour, so 0x102030 is not kept under the 0xFF.
    EXPECT_EQ(image_pixels(&v)[0], 0xFF000000u);
}

TEST_F(ImageCodecs, PngHeadersAndChunksThatAreRefused) {
    // One filter byte and one zero sample, a complete image for a 1x1 grey file of depth 8. The
    // cases reuse it so that the header or the chunks are what differs.
    Bytes row = deflated({0, 0});
    Bytes palette_idat = deflated({0, 0x00});
    // Code 0 means the file must decode. The case of a chunk type's first letter decides for
    // unknown chunks: abCd is ancillary and skipped, AbCd is critical and refused. In the rows
    // missing case a height of 2 needs four bytes of row data and gets two.
    struct Case { const char* what; Bytes file; int code; } cases[] = {
        {"grey depth 3", png({chunk("IHDR", ihdr(1, 1, 3, 0)), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"RGB depth 4", png({chunk("IHDR", ihdr(1, 1, 4, 2)), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"colour type 5", png({chunk("IHDR", ihdr(1, 1, 8, 5)), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"palette without PLTE", png({chunk("IHDR", ihdr(1, 1, 8, 3)), chunk("IDAT", palette_idat), chunk("IEND", {})}), 516},
        {"palette index past PLTE", png({chunk("IHDR", ihdr(1, 1, 8, 3)), chunk("PLTE", {1, 2, 3}),
                                         chunk("IDAT", deflated({0, 1})), chunk("IEND", {})}), 516},
        {"unknown ancillary chunk", png({chunk("IHDR", ihdr(1, 1, 8, 0)), chunk("abCd", {1}), chunk("IDAT", row), chunk("IEND", {})}), 0},
        {"unknown critical chunk", png({chunk("IHDR", ihdr(1, 1, 8, 0)), chunk("AbCd", {1}), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"digit in a chunk type", png({chunk("IHDR", ihdr(1, 1, 8, 0)), chunk("ab1d", {1}), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"filter type 5", png({chunk("IHDR", ihdr(1, 1, 8, 0)), chunk("IDAT", deflated({5, 0})), chunk("IEND", {})}), 516},
        {"rows missing", png({chunk("IHDR", ihdr(1, 2, 8, 0)), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"IEND before IDAT", png({chunk("IHDR", ihdr(1, 1, 8, 0)), chunk("IEND", {}), chunk("IDAT", row)}), 516},
        {"width 0", png({chunk("IHDR", ihdr(0, 1, 8, 0)), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"huge size from tiny data", png({chunk("IHDR", ihdr(60000, 60000, 8, 0)), chunk("IDAT", row), chunk("IEND", {})}), 516},
        {"interlaced 1x1", png({chunk("IHDR", ihdr(1, 1, 8, 0, 1)), chunk("IDAT", row), chunk("IEND", {})}), 0},
    };
    for (auto& c : cases) EXPECT_EQ(decode_code(decode_png, c.file), c.code) << c.what;
    // IDAT split over several chunks decodes as one.
    Bytes raw = {0, 1, 2, 3, 0, 4, 5, 6}, z = deflated(raw);
    Bytes whole = png({chunk("IHDR", ihdr(1, 2, 8, 2)), chunk("IDAT", z), chunk("IEND", {})});
    // The cut after three bytes falls inside the compressed stream, so the parts must be joined
    // before inflating; neither is a stream by itself.
    Bytes split = png({chunk("IHDR", ihdr(1, 2, 8, 2)), chunk("IDAT", Bytes(z.begin(), z.begin() + 3)),
                       chunk("IDAT", Bytes(z.begin() + 3, z.end())), chunk("IEND", {})});
    Value a, b;
    set_none(&a);
    set_none(&b);
    ASSERT_EQ(decode_code(decode_png, whole, &a), 0);
    push_gc_protect(&a);
    ASSERT_EQ(decode_code(decode_png, split, &b), 0);
    // Pixel 1 is the second row, whose samples 4, 5, 6 follow its own filter byte.
    EXPECT_EQ(image_pixels(&a)[1], 0x040506u);
    EXPECT_EQ(image_pixels(&b)[1], 0x040506u);
    // A palette tRNS alpha of 0 drops the colour.
    Value t;
    set_none(&t);
    ASSERT_EQ(decode_code(decode_png, png({chunk("IHDR", ihdr(2, 1, 8, 3)), chunk("PLTE", {1, 2, 3, 4, 5, 6}),
                                           chunk("tRNS", {0}), chunk("IDAT", deflated({0, 0, 1})), chunk("IEND", {})}), &t), 0);
    EXPECT_EQ(image_pixels(&t)[0], 0xFF000000u);
    // tRNS has one entry for two colours; a palette entry beyond its end stays opaque.
    EXPECT_EQ(image_pixels(&t)[1], 0x040506u);
}

TEST_F(ImageCodecs, BmpBitCountsIndexesAndTruncation) {
    // Builds a BMP one pixel wide, with a 14-byte file header, a 40-byte info header, then the
    // colour table and the rows.
    auto bmp = [](uint16_t bits, uint32_t colours, Bytes table, Bytes data, int32_t height = 1) {
        Bytes b = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
        // The pixel data starts after both headers, 14 + 40, and the table: two colours of four
        // bytes give 62.
        uint32_t offset = 54 + (uint32_t)table.size();
        auto le = [&b](uint32_t v, int n) { for (int i = 0; i < n; ++i) b.push_back((uint8_t)(v >> (8 * i))); };
        le(offset, 4);
        le(40, 4); le(1, 4); le((uint32_t)height, 4); le(1, 2); le(bits, 2); le(0, 4); le(0, 4); le(0, 4); le(0, 4);
        le(colours, 4); le(0, 4);
        b.insert(b.end(), table.begin(), table.end());
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    Value v;
    set_none(&v);
    // The row holds blue, green, red and one byte of padding to a multiple of four, so 0xFF in
    // third place is red.
    ASSERT_EQ(decode_code(decode_bmp, bmp(24, 0, {}, {0, 0, 0xFF, 0}), &v), 0);
    EXPECT_EQ(image_pixels(&v)[0], 0x00FF0000u);
    EXPECT_EQ(decode_code(decode_bmp, bmp(16, 0, {}, {0, 0, 0, 0})), 516);
    // The high four bits are the first pixel: 0x20 asks for colour 2 of a table that ends at 1,
    // while 0x10 below asks for colour 1 and passes.
    EXPECT_EQ(decode_code(decode_bmp, bmp(4, 2, {1, 1, 1, 0, 2, 2, 2, 0}, {0x20, 0, 0, 0})), 516);
    EXPECT_EQ(decode_code(decode_bmp, bmp(4, 2, {1, 1, 1, 0, 2, 2, 2, 0}, {0x10, 0, 0, 0}), &v), 0);
    EXPECT_EQ(image_pixels(&v)[0], 0x020202u);
    EXPECT_EQ(decode_code(decode_bmp, bmp(24, 0, {}, {0, 0, 0xFF, 0}, 2)), 516);  // a row missing
    EXPECT_EQ(decode_code(decode_bmp, Bytes{'B', 'M', 1, 2}), 516);
    EXPECT_EQ(decode_code(decode_bmp, Bytes{'B', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 516);
}

TEST_F(ImageCodecs, GifAndJpegBadData) {
    EXPECT_EQ(decode_code(decode_jpeg, Bytes{0xFF, 0xD8, 0xFF}), 516);
    EXPECT_EQ(decode_code(decode_jpeg, Bytes{}), 516);
    EXPECT_EQ(decode_code(decode_gif, Bytes{'G', 'I', 'F', '9', '9', 'a', 1, 0, 1, 0, 0, 0, 0}), 516);
    // A screen with no image descriptor.
    EXPECT_EQ(decode_code(decode_gif, Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}), 516);
    // One 1x1 frame, code size 2: clear, index 1, end.
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 9, 9, 9, 7, 7, 7,
                 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};
    Value v;
    set_none(&v);
    ASSERT_EQ(decode_code(decode_gif, gif, &v), 0);
    // Codes are three bits wide, read from the low end: 0x4C, 0x01 gives 4 (clear), 1, then 5
    // (end). Index 1 is the table's second colour, 7, 7, 7.
    EXPECT_EQ(image_pixels(&v)[0], 0x070707u);
    Bytes bad_index = gif;
    bad_index[31] = 0x54;  // clear, then index 2: past the two-entry colour table
    EXPECT_EQ(decode_code(decode_gif, bad_index), 516);
    // The first 31 bytes end just after the block length, which promises two bytes that are not
    // there.
    Bytes truncated(gif.begin(), gif.begin() + 31);
    EXPECT_EQ(decode_code(decode_gif, truncated), 516);
}
