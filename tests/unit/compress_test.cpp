// The compress format (zlib stream + 4-byte little-endian length), the
// decompressor's handling of damaged or lying data, and the embedded scripts.
#include "core/compress.h"
#include "core/embedded.h"
#include "core/natives.h"
#include "test_boot.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed seed gives the same bytes on each run, so a failing case can be repeated.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = (uint8_t)gen();
    return b;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Stops at the tail, so the zero terminator behind it is left out.
Bytes series_bytes(const Series* s) { return Bytes(ser_bytes(s), ser_bytes(s) + ser_tail(s)); }

// The bytes of a series this test made, which it then frees (no collector runs here).
Bytes take_bytes(Series* s) {
    // The copy has to come before the free, since the bytes belong to the series.
    Bytes b = series_bytes(s);
    free_series(s);
    return b;
}

Bytes packed(const Bytes& input) { return take_bytes(compress_buffer(input.data(), (uint32_t)input.size())); }

// What zlib itself makes of the input at the default level.
Bytes reference_stream(const Bytes& input) {
    // compressBound gives the worst-case size. compress2 takes n as the room available and sets it
    // to the length written, to which the buffer is then cut.
    uLongf n = compressBound(input.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, input.data(), input.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(n);
    return out;
}

// Low byte first: 1000, or 0x3E8, becomes E8 03 00 00.
void put_trailer(Bytes* b, uint32_t length) {
    for (int i = 0; i < 4; ++i) b->push_back((uint8_t)(length >> (8 * i)));
}

// Keeps the text for the test to look at, and frees it afterwards.
struct Unpacked {
    int code;
    Series* text;
    // The text pointer starts as a non-null dummy, so a check for null passes only if
    // inflate_compressed really stored null on failure.
    Unpacked(const Bytes& data) : text(reinterpret_cast<Series*>(1)) {
        code = inflate_compressed(data.data(), (uint32_t)data.size(), &text);
    }
    // A failed call leaves no series to free, so the code is looked at before the pointer.
    ~Unpacked() {
        if (code == Z_OK && text) free_series(text);
    }
    // A copy would hold the same series and free it a second time.
    Unpacked(const Unpacked&) = delete;
    Unpacked& operator=(const Unpacked&) = delete;
};

class CompressTest : public ::testing::Test {
protected:
    // These tests call the C++ functions directly; those that run script text use the fixture
    // further down, which boots fully.
    void SetUp() override { boot_minimal(); }
};

// ---- the format ----------------------------------------------------------------

TEST_F(CompressTest, RoundTripsAndMatchesTheFormat) {
    // 200000 rounds of five bytes make 1000000 bytes.
    Bytes repetitive;
    for (int i = 0; i < 200000; ++i) repetitive.insert(repetitive.end(), {'a', 'b', 'c', 'd', 'e'});
    // Random bytes do not compress, so their stream is slightly longer than the input, while zeros
    // and repeats shrink to a tiny part of it. Together they test output sizing in both
    // directions, and the texts with zero bytes show that lengths, not terminators, mark the end.
    const struct { const char* what; Bytes input; } cases[] = {
        {"empty", {}},
        {"small", text_bytes("abc")},
        {"one byte", {0}},
        {"text with zero bytes", text_bytes(std::string("a\0b\0\0c", 6))},
        {"exactly 10000 bytes", random_bytes(10000, 7)},
        {"10001 bytes", random_bytes(10001, 8)},
        {"1 MB random", random_bytes(1 << 20, 1)},
        {"1 MB repetitive", repetitive},
        {"4 MB of zeros", Bytes(4 << 20, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out = packed(c.input);
        // Nothing precedes the stream; the stream is zlib's own at the default
        // level; the length follows it.
        Bytes expected = reference_stream(c.input);
        // The whole output is compared, so an extra byte before, between or after the two parts
        // would fail.
        put_trailer(&expected, (uint32_t)c.input.size());
        EXPECT_EQ(out, expected);

        Unpacked u(out);
        ASSERT_EQ(u.code, Z_OK);
        ASSERT_NE(u.text, nullptr);
        EXPECT_EQ(series_bytes(u.text), c.input);
        EXPECT_EQ(ser_width(u.text), 1);
        EXPECT_EQ(ser_bytes(u.text)[ser_tail(u.text)], 0) << "zero terminator";
        // The second decompressor takes the length before the data, the reverse of
        // compress_buffer, and returns the series itself instead of a code.
        EXPECT_EQ(take_bytes(decompress_buffer((uint32_t)out.size(), out.data())), c.input);
    }
}

TEST_F(CompressTest, TrailerIsTheLengthLittleEndian) {
    Bytes abc = packed(text_bytes("abc"));
    // Stops here if the output is too short, because end() - 4 would otherwise point before the
    // beginning.
    ASSERT_GE(abc.size(), 4u);
    EXPECT_EQ(Bytes(abc.end() - 4, abc.end()), (Bytes{3, 0, 0, 0}));

    // 0x012345 is 74565, whose three low bytes all differ, so any mix-up in their order shows.
    Bytes big = packed(Bytes(0x012345, 'x'));
    EXPECT_EQ(Bytes(big.end() - 4, big.end()), (Bytes{0x45, 0x23, 0x01, 0x00}));

    Bytes empty = packed({});
    EXPECT_EQ(Bytes(empty.end() - 4, empty.end()), (Bytes{0, 0, 0, 0}));
    Bytes stream(empty.begin(), empty.end() - 4);
    // The output is empty, but zlib still gets one real byte to point at. n goes in as that room
    // and comes back as the length written, 0.
    uLongf n = 1;
    uint8_t sink[1];
    EXPECT_EQ(uncompress(sink, &n, stream.data(), stream.size()), Z_OK) << "a complete zlib stream";
    EXPECT_EQ(n, 0u);
}

// ---- damaged and lying data --------------------------------------------------------

TEST_F(CompressTest, BadDataGivesTheZlibCode) {
    const Bytes good_text = text_bytes("The quick brown fox jumps over the lazy dog, twice: "
                                       "the quick brown fox jumps over the lazy dog.");
    const Bytes good_stream = reference_stream(good_text);
    const uint32_t good_length = (uint32_t)good_text.size();

    // Half the stream lacks the later data and the checksum, so even a true trailer cannot make it
    // complete.
    Bytes cut_with_trailer(good_stream.begin(), good_stream.begin() + good_stream.size() / 2);
    put_trailer(&cut_with_trailer, good_length);
    Bytes cut_claiming_4gb(good_stream.begin(), good_stream.begin() + good_stream.size() / 2);
    put_trailer(&cut_claiming_4gb, 0xFFFFFFFFu);
    // Here the stream is whole and only the length is wrong: the output limit is reached one byte
    // before the text ends.
    Bytes short_trailer = good_stream;
    put_trailer(&short_trailer, good_length - 1);
    Bytes zero_trailer = good_stream;
    put_trailer(&zero_trailer, 0);
    Bytes bad_checksum = good_stream;
    // The last stream byte belongs to the Adler-32 checksum. XOR with a non-zero value always
    // changes it, so all the text decodes and the fault shows only at the end.
    bad_checksum.back() ^= 0x55;
    put_trailer(&bad_checksum, good_length);
    Bytes random_claiming_4gb = random_bytes(5000, 3);
    put_trailer(&random_claiming_4gb, 0xFFFFFFFFu);
    Bytes bad_header = good_stream;
    // The low four bits of the first byte name the method, 8 for deflate. 0x79 makes that 9, so
    // the header is refused before any data is read.
    bad_header[0] = 0x79;
    put_trailer(&bad_header, good_length);

    // Damaged or incomplete input gives Z_DATA_ERROR, even with a huge claimed length; a good
    // stream that holds more than its trailer allows gives Z_BUF_ERROR. Under four bytes there is
    // no trailer to read, and with exactly four there is no stream.
    const struct { const char* what; Bytes data; int code; } cases[] = {
        {"no bytes", {}, Z_DATA_ERROR},
        {"shorter than the trailer", {0x78, 0x9C, 3}, Z_DATA_ERROR},
        {"only a trailer", {3, 0, 0, 0}, Z_DATA_ERROR},
        {"stream cut short, true trailer", cut_with_trailer, Z_DATA_ERROR},
        {"stream cut short, trailer claims 4 GB", cut_claiming_4gb, Z_DATA_ERROR},
        {"random bytes, trailer claims 4 GB", random_claiming_4gb, Z_DATA_ERROR},
        {"bad header", bad_header, Z_DATA_ERROR},
        {"bad checksum", bad_checksum, Z_DATA_ERROR},
        {"trailer one byte short of the data", short_trailer, Z_BUF_ERROR},
        {"trailer zero for non-empty data", zero_trailer, Z_BUF_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Unpacked u(c.data);
        EXPECT_EQ(u.code, c.code);
        // On each failure the caller must get a null text as well as the code.
        EXPECT_EQ(u.text, nullptr);
    }
}

TEST_F(CompressTest, PresetDictionaryStreamIsBadData) {
    const Bytes input = text_bytes("dictionary words dictionary words");
    // Zeroing the struct sets the allocator fields to null, which deflateInit reads to choose its
    // default allocator.
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    const char dictionary[] = "dictionary words";
    // The dictionary has to be set after deflateInit and before the first deflate call. The size
    // leaves out the terminator of the literal.
    deflateSetDictionary(&z, (const Bytef*)dictionary, sizeof dictionary - 1);
    Bytes out(256);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = (uInt)input.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    // Z_STREAM_END from a single call proves that the whole stream fitted into the 256 bytes.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    put_trailer(&out, (uint32_t)input.size());
    // For such a stream zlib's inflate asks for the dictionary with Z_NEED_DICT; callers must see
    // plain bad data instead.
    EXPECT_EQ(Unpacked(out).code, Z_DATA_ERROR);
}

// The trailer bounds the output but is never believed for the allocation.
TEST_F(CompressTest, TrailerClaimingMoreThanTheDataIsHarmless) {
    const Bytes input = text_bytes("abc");
    // The claims run from one byte too many, 4 for a text of 3, to the largest signed and unsigned
    // 32-bit values, where careless arithmetic would overflow.
    for (uint32_t claim : {4u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(claim);
        Bytes data = reference_stream(input);
        put_trailer(&data, claim);
        Unpacked u(data);
        ASSERT_EQ(u.code, Z_OK);
        EXPECT_EQ(series_bytes(u.text), input);
        // The series stays within 1 MB even when the trailer claims 4 GB, so its size must come
        // from the data that really arrives.
        EXPECT_LE(u.text->size, 1u << 20);
    }
}

// Data that inflates far past its first allocation still arrives whole, and
// stops exactly at the trailer's limit.
TEST_F(CompressTest, OutputGrowsUpToTheTrailer) {
    // 16 MB of zeros deflate to roughly a thousandth of that, so the size of the stream says
    // little about the room its output needs.
    const Bytes zeros(16 << 20, 0);
    Bytes data = reference_stream(zeros);
    Bytes honest = data;
    put_trailer(&honest, (uint32_t)zeros.size());
    Unpacked u(honest);
    ASSERT_EQ(u.code, Z_OK);
    EXPECT_EQ(ser_tail(u.text), zeros.size());
    EXPECT_EQ(series_bytes(u.text), zeros);

    Bytes understated = data;
    // With a limit of 16777215 bytes the failure comes at the very last byte, after all the
    // growing has been done.
    put_trailer(&understated, (uint32_t)zeros.size() - 1);
    EXPECT_EQ(Unpacked(understated).code, Z_BUF_ERROR);
}

TEST_F(CompressTest, EveryPrefixAndDamageIsRefusedOrDecodedWithinTheTrailer) {
    const Bytes input = text_bytes(std::string(300, 'z') + "some text to make the stream less trivial " +
                                   std::string(200, 'q'));
    const Bytes good = packed(input);
    const size_t stream_size = good.size() - 4;
    // The last four bytes of each prefix are taken as its trailer, whatever they are: with 10
    // bytes, bytes 6 to 9 become the length and 0 to 5 the stream. The claimed length is thus
    // arbitrary, and either error code is accepted.
    for (size_t n = 0; n < stream_size; ++n) {
        SCOPED_TRACE(n);
        Unpacked u(Bytes(good.begin(), good.begin() + (long)n));
        EXPECT_TRUE(u.code == Z_DATA_ERROR || u.code == Z_BUF_ERROR) << u.code;
        EXPECT_EQ(u.text, nullptr);
    }
    std::mt19937 gen(11);
    for (int round = 0; round < 2000; ++round) {
        Bytes damaged = good;
        int flips = 1 + (int)(gen() % 4);
        // The mask lies between 1 and 255, so each flip changes its byte, though two flips may hit
        // the same one.
        for (int i = 0; i < flips; ++i) damaged[gen() % damaged.size()] ^= (uint8_t)(1 + gen() % 255);
        Unpacked u(damaged);
        // Success is allowed here, because damage may touch only the trailer and raise the limit.
        // What must hold is that the output stays within the length the damaged trailer states.
        if (u.code == Z_OK) {
            uint32_t claimed = 0;
            for (int i = 0; i < 4; ++i) claimed |= (uint32_t)damaged[damaged.size() - 4 + i] << (8 * i);
            EXPECT_LE(ser_tail(u.text), claimed);
        } else {
            EXPECT_TRUE(u.code == Z_DATA_ERROR || u.code == Z_BUF_ERROR) << u.code;
        }
    }
    // Seeds 100 to 399 give lengths of 104 to 403 bytes, each with its own content, so a failure
    // names the seed that repeats it.
    for (uint32_t seed = 100; seed < 400; ++seed) {
        Unpacked u(random_bytes(4 + seed % 700, seed));
        EXPECT_NE(u.code, Z_OK) << seed;
    }
}

// ---- the natives and their errors ------------------------------------------------

class CompressNativeTest : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
    }
    // As a member it is in force before SetUp and until the fixture is destroyed. The tests keep
    // series only in C++ locals and Outcome values, which a collection could otherwise free.
    GcDisableScope no_collections;
};

struct Outcome {
    int code = 0;     // the error raised, 0 for none
    Value problem{};  // its first argument
    Value result{};
};

// Calls the native directly with one series argument at the given index, and turns a raised error
// into data the test can compare.
Outcome call_native(NativeFn fn, uint8_t type, const Bytes& data, uint32_t index = 0) {
    Value args[1];
    set_series_value(&args[0], type, make_string(data.data(), (uint32_t)data.size()), index);
    Value* position = nullptr;
    Outcome out;
    CatchFrame frame;
    try {
        // The result cell is copied at once, so a later native call cannot change what the test
        // holds.
        out.result = *fn(args, &position);
    } catch (const RaisedError&) {
        // The frame is restored before the error's code and first argument are copied out.
        frame.restore();
        out.code = val_error_code(thrown_error);
        out.problem = *error_slot(thrown_error, ES_ARG1);
    }
    return out;
}

Bytes value_bytes(const Value& v) { return Bytes(val_bytes_at(&v), val_bytes_at(&v) + val_length(&v)); }

TEST_F(CompressNativeTest, CompressReadsFromTheIndexAndDecompressGivesAString) {
    // Index 2 skips "xy", so the result must equal the packed form of "abc" alone.
    Outcome packed_abc = call_native(native_compress, T_STRING, text_bytes("xyabc"), 2);
    ASSERT_EQ(packed_abc.code, 0);
    EXPECT_EQ(val_type(&packed_abc.result), T_BINARY);
    EXPECT_EQ(value_bytes(packed_abc.result), packed(text_bytes("abc")));

    // The four types pack alike and the type is not kept: whatever went in, decompress gives a
    // string.
    for (uint8_t type : {T_STRING, T_BINARY, T_FILE, T_TAG}) {
        Outcome c = call_native(native_compress, type, text_bytes("abc"));
        ASSERT_EQ(c.code, 0) << (int)type;
        Outcome d = call_native(native_decompress, T_BINARY, value_bytes(c.result));
        ASSERT_EQ(d.code, 0);
        EXPECT_EQ(val_type(&d.result), T_STRING);
        EXPECT_EQ(value_bytes(d.result), text_bytes("abc"));
    }

    Bytes at_index = packed(text_bytes("hello"));
    // The two bytes in front are not part of the stream; index 2 steps over them, while reading
    // from the head would meet a bad header.
    at_index.insert(at_index.begin(), {0xDE, 0xAD});
    Outcome d = call_native(native_decompress, T_BINARY, at_index, 2);
    ASSERT_EQ(d.code, 0);
    EXPECT_EQ(value_bytes(d.result), text_bytes("hello"));
}

TEST_F(CompressNativeTest, BadDataRaisesBadPressOrNoMemory) {
    Bytes good = packed(text_bytes("some text, some text, some text"));
    // Eight bytes hold the two-byte zlib header and a little of the data. The trailer added is the
    // true length, 31, so only the missing data is at fault.
    Bytes cut(good.begin(), good.begin() + 8);
    put_trailer(&cut, 31);
    Bytes understated(good.begin(), good.end() - 4);
    // The text has 31 bytes and the limit is 5, which makes the decompressor run out of room.
    put_trailer(&understated, 5);
    Bytes lying(good.begin(), good.end() - 4);
    put_trailer(&lying, 0xFFFFFFFFu);

    // Bad data raises the press error with the zlib code as its argument, while a limit that is
    // too small is reported as lack of memory. The last column counts only for the press error,
    // and is 0 elsewhere. An index at the tail leaves no bytes at all.
    const struct { const char* what; Bytes data; uint32_t index; int code; int problem; } cases[] = {
        {"random bytes", random_bytes(300, 5), 0, ERR_BAD_PRESS, Z_DATA_ERROR},
        {"three bytes", {0x78, 0x9C, 0}, 0, ERR_BAD_PRESS, Z_DATA_ERROR},
        {"index at the tail", good, (uint32_t)good.size(), ERR_BAD_PRESS, Z_DATA_ERROR},
        {"stream cut short", cut, 0, ERR_BAD_PRESS, Z_DATA_ERROR},
        {"trailer smaller than the data", understated, 0, ERR_NO_MEMORY, 0},
        {"trailer claiming 4 GB", lying, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome d = call_native(native_decompress, T_BINARY, c.data, c.index);
        EXPECT_EQ(d.code, c.code);
        if (c.code == ERR_BAD_PRESS) {
            ASSERT_EQ(val_type(&d.problem), T_INTEGER);
            EXPECT_EQ(val_int(&d.problem), c.problem);
        }
        if (c.code == 0) {
            EXPECT_EQ(value_bytes(d.result), text_bytes("some text, some text, some text"));
        }
    }
}

TEST_F(CompressNativeTest, ScriptsSeeTheRoundTrip) {
    // The inner compress runs first and its binary becomes the argument of decompress.
    Value* r = do_string_global("decompress compress \"abc\"");
    ASSERT_EQ(val_type(r), T_STRING);
    EXPECT_EQ(value_bytes(*r), text_bytes("abc"));
    r = do_string_global("compress \"abc\"");
    ASSERT_EQ(val_type(r), T_BINARY);
    Bytes b = value_bytes(*r);
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{3, 0, 0, 0}));
}

// ---- embedded scripts ----------------------------------------------------------

// The boot block is a comment line and one outer block holding, in file name
// order, each section file of scripts/boot/ as a block on lines of its own.
TEST_F(CompressTest, EmbeddedBootBlockIsOneBlockOfSections) {
    EXPECT_EQ(find_embedded_script("no such script"), nullptr);
    EXPECT_EQ(unpack_embedded_script("no such script"), nullptr);
    namespace fs = std::filesystem;
    // The folder is found from the path the compiler recorded for this source. If that path is
    // relative, it holds only for a matching working directory; elsewhere the test is skipped.
    const fs::path boot_dir = fs::path(__FILE__).parent_path() / "../../scripts/boot";
    std::vector<fs::path> files;
    if (fs::is_directory(boot_dir))
        for (const auto& f : fs::directory_iterator(boot_dir))
            if (f.path().extension() == ".zv") files.push_back(f.path());
    if (files.empty()) GTEST_SKIP() << "no boot sections in " << boot_dir;
    // directory_iterator promises no order, but the sections are stored by file name.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files.size(), 8u);

    std::string expected = "[\n";
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration; binary mode
        // leaves the line ends as stored.
        std::string section((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Without a final line end the closing bracket would join the last line, and be lost if
        // that line is a comment. An empty file stays empty and gives just the two brackets.
        if (!section.empty() && section.back() != '\n') section += '\n';
        expected += "[\n" + section + "]\n";
    }
    expected += "]\n";

    ASSERT_NE(find_embedded_script("boot"), nullptr);
    Series* text = unpack_embedded_script("boot");
    ASSERT_NE(text, nullptr);
    std::string s(ser_chars(text), ser_tail(text));
    // The comment line is checked for its first character only; everything after its line end must
    // match exactly.
    ASSERT_EQ(s.compare(0, 1, ";"), 0) << "starts with a comment line";
    size_t line_end = s.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(s.substr(line_end + 1), expected);
    free_series(text);
}

TEST_F(CompressTest, EveryEmbeddedScriptUnpacksToItsStoredLength) {
    // An entry with a null name ends the list.
    for (const EmbeddedScript* e = embedded_scripts; e->name; ++e) {
        SCOPED_TRACE(e->name);
        ASSERT_GE(e->size, 4u);
        uint32_t claimed = 0;
        for (int i = 0; i < 4; ++i) claimed |= (uint32_t)e->data[e->size - 4 + i] << (8 * i);
        Series* text = unpack_embedded_script(e->name);
        ASSERT_NE(text, nullptr);
        // The decompressor accepts a trailer that claims too much, so only this comparison would
        // notice an overstated length.
        EXPECT_EQ(ser_tail(text), claimed);
        free_series(text);
    }
}

}  // namespace
