// Mold and form: cells built here and the texts they must give, as tables.
#include "core/context.h"
#include "core/diag.h"
#include "core/gc.h"
#include "core/mold.h"
#include "core/number.h"
#include "core/scan.h"
#include "core/symbols.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace {

// ---- cells ------------------------------------------------------------------------------

Value integer(int32_t n) { Value v; set_integer(&v, n); return v; }
Value decimal(double d) { Value v; set_decimal(&v, d); return v; }
// The code's length is taken with strlen, so it must be a NUL-terminated string. The amount goes
// in unrounded: 1234.567 becomes $1234.57 only when it is molded.
Value money(double d, const char* code = "") {
    Value v;
    set_money(&v, d, pack_currency_code(code, (uint32_t)std::strlen(code)));
    return v;
}
Value time_of(int32_t secs, int32_t nanos = 0) { Value v; set_time(&v, secs, nanos); return v; }
// The zone counts half hours: 16 molds as +8:00, 11 as +5:30 and -1 as -0:30. Leaving secs at
// DATE_NO_TIME gives a date whose text has neither time nor zone, while secs 0 is a real midnight
// and is written as 0:00. Note that pack_date takes the zone before the year.
Value date_of(uint32_t day, uint32_t month, uint32_t year, int32_t zone = 0, uint32_t secs = DATE_NO_TIME, int32_t nanos = 0) {
    Value v;
    set_date(&v, secs, nanos, pack_date(day, month, zone, year));
    return v;
}
Value character(uint32_t c) { Value v; set_char(&v, c); return v; }
Value pair(int32_t x, int32_t y) { Value v; set_pair(&v, x, y); return v; }
// The part count goes into the first byte of tuple_bytes, and the parts follow through val_tuple.
// Nothing checks the count against the room in the cell; the longest tuple used here has ten
// parts.
Value tuple(std::initializer_list<uint8_t> parts) {
    Value v;
    init_value(&v, T_TUPLE);
    tuple_bytes(&v)[0] = (uint8_t)parts.size();
    int i = 0;
    for (uint8_t p : parts) val_tuple(&v)[i++] = p;
    return v;
}
Value logic(bool b) { Value v; set_logic(&v, b); return v; }
Value none() { Value v; set_none(&v); return v; }
Value unset() { Value v; set_unset(&v); return v; }
Value datatype(int type) { Value v; make_datatype_value(&v, type); return v; }
// Sets up the cell for its type only and fills in no payload, so it suits just those checks where
// the text depends on the type alone.
Value typed(uint8_t type) { Value v; init_value(&v, type); return v; }
// The index counts from 0 and is not checked against the length, which lets tests build positions
// at or past the tail. The length comes from the std::string, so embedded NUL bytes are kept.
Value text(const std::string& s, uint8_t type = T_STRING, uint32_t index = 0) {
    Value v;
    set_series_value(&v, type, make_string(s.data(), (uint32_t)s.size()), index);
    return v;
}
Value word(const char* spelling, uint8_t type = T_WORD) { Value v; init_word_cell(&v, intern_word(spelling), type); return v; }
// As with text, the index is taken as given, so a position past the tail can be built on purpose.
// The cells pass through a vector because an initializer_list gives only const access to its
// elements.
Value block_of(std::initializer_list<Value> cells, uint8_t type = T_BLOCK, uint32_t index = 0) {
    std::vector<Value> c(cells);
    Value v;
    set_series_value(&v, type, make_block(c.data(), (uint32_t)c.size()), index);
    return v;
}
// Takes the cell by value, so only the returned copy carries the marker and the caller's cell
// stays as it was.
Value with_new_line(Value v) { set_val_new_line(&v, true); return v; }

// A list of the values, linked in order, positioned at entry `current`.
Value list_of(std::initializer_list<Value> cells, uint32_t current_value = 0) {
    Value v = block_of(cells, T_LIST);
    uint32_t n = (uint32_t)cells.size();
    // The links are a second series of 8-byte entries, each a pair of 32-bit numbers: next, then
    // previous. Entry 0 holds the first and last entries instead, entry 1 is kept for the free
    // chain, and the value in cell i belongs to entry i + 2. That is why there are n + 2 entries.
    Series* links = make_series(n + 2, 8, false);
    links->tail = n + 2;
    auto put = [&](uint32_t entry, uint32_t a, uint32_t b) {
        std::memcpy(ser_bytes(links) + entry * 8, &a, 4);
        std::memcpy(ser_bytes(links) + entry * 8 + 4, &b, 4);
    };
    // For three values this gives entry 0 {2, 4}, entry 2 {3, 0}, entry 3 {4, 2} and entry 4 {0,
    // 3}. Zero means no neighbour, which works because no value ever sits at entry 0. An empty
    // list has {0, 0} here.
    put(0, n ? 2 : 0, n ? n + 1 : 0);
    put(1, 0, 0);
    for (uint32_t e = 2; e < n + 2; ++e) put(e, e + 1 < n + 2 ? e + 1 : 0, e > 2 ? e - 1 : 0);
    set_val_series_aux(&v, ser_handle(links));
    // The index of a list is an entry number, not a cell number. A current_value of n or more
    // gives 0, the position after the last value.
    set_val_index(&v, current_value < n ? current_value + 2 : 0);
    return v;
}

// An object with the fields in order (self first, made here).
Value object_of(std::initializer_list<std::pair<const char*, Value>> fields, uint8_t type = T_OBJECT) {
    // One slot more than the fields, for self. The block starts without cells and the words are
    // appended, so the order of the keys is the order of the frame's slots.
    Series* keys = make_block(nullptr, (uint32_t)fields.size() + 1);
    Value self = word("self");
    append_value(keys, &self);
    for (auto& f : fields) {
        Value w = word(f.first);
        append_value(keys, &w);
    }
    Frame* frame = make_frame_from_words(nullptr, ser_cells(keys));
    Value obj;
    set_object_value(&obj, frame);
    // The type is changed before the cell is stored in slot 0, so the self of a port is itself a
    // port and not an object.
    set_val_type(&obj, type);
    *frame_value(frame, 0) = obj;
    // Slot 0 is taken by self, so the first field is at slot 1.
    uint32_t i = 1;
    for (auto& f : fields) *frame_value(frame, i++) = f.second;
    return obj;
}

// Each pixel is one 32-bit number with transparency in the top byte, then red, green and blue:
// 0x7F010203 molds as the colour 010203 and the transparency 7F. Width, height and flags live in a
// separate header series reached through the aux handle. The pixel count is not checked against
// width times height.
Value image_of(int32_t width, int32_t height, std::vector<uint32_t> pixels, int32_t flags = 0) {
    // The extra element keeps the requested size above zero for an image without pixels. The copy
    // below is skipped in that case, as the vector's data pointer may then be null.
    Series* data = make_series(pixels.size() + 1, 4, false);
    if (!pixels.empty()) std::memcpy(ser_data(data), pixels.data(), pixels.size() * 4);
    data->tail = (uint32_t)pixels.size();
    Series* header = make_series(16, 1, false);
    int32_t words[3] = {width, height, flags};
    std::memcpy(ser_bytes(header), words, 12);
    Value v;
    set_series_value(&v, T_IMAGE, data, 0);
    set_val_series_aux(&v, ser_handle(header));
    return v;
}

// Uses the tail as the length instead of looking for a terminator, so texts with NUL bytes come
// back whole.
std::string as_text(Series* s) { return std::string(ser_chars(s), s->tail); }
// The flags after the value choose form and then serialised output; the last argument is the
// length limit, where 0 means none.
std::string mold(const Value& v) { return as_text(mold_to_string(&v, false, false, 0)); }
std::string mold_all(const Value& v) { return as_text(mold_to_string(&v, false, true, 0)); }
std::string form(const Value& v) { return as_text(mold_to_string(&v, true, false, 0)); }

// The error code a call raises, or 0 when it raises none.
template <typename F>
int raised_code(F call) {
    // The frame is made before the call so that restore can go back to the state from before it.
    // The code is then read from thrown_error, not from the caught exception.
    CatchFrame frame;
    try {
        call();
    } catch (const RaisedError&) {
        frame.restore();
        // A raise leaves the mold half way through its nested blocks. Without this reset their
        // entries could stay on the recursion stack, and a later mold could take one of them for a
        // block that contains itself.
        reset_mold_stack();
        return val_error_code(thrown_error);
    }
    return 0;
}

class MoldTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { boot_minimal(); }
    // The tests keep their cells in plain C++ locals, which the collector is not told about, so it
    // has to stay off for as long as a test runs. As a fixture member this is made anew for each
    // test.
    GcDisableScope nogc;
};

// Raising an error needs the error catalog of the whole start-up.
class MoldErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before every test of this fixture, unlike the minimal boot above, which runs once
        // for the suite. Members are constructed before SetUp, so collection is already off during
        // the boot.
        boot_full();
    }
    GcDisableScope nogc;
};

// One row of a table: a value and its text in each of the three modes. The texts are C strings, so
// they end at the first NUL, and a row may point into a std::string only if that string outlives
// the table.
struct Case {
    Value value;
    const char* molded;
    const char* formed;      // null: same as molded
    const char* serialised;  // null: same as molded
};

void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same three checks.
        SCOPED_TRACE(c.molded);
        EXPECT_EQ(mold(c.value), c.molded);
        EXPECT_EQ(form(c.value), c.formed ? c.formed : c.molded);
        EXPECT_EQ(mold_all(c.value), c.serialised ? c.serialised : c.molded);
    }
}

// ---- scalars ---------------------------------------------------------------------------------

TEST_F(MoldTest, NumbersMoneyAndTheirTexts) {
    // Decimals carry at most 15 significant digits and switch to an exponent at 1E+15, so
    // 123456789012345.0 is still written out. Negative zero and NaN both give 0.0. Money rounds to
    // two places, with the carry running through: 999.999 becomes $1000.00. The lowest integer is
    // written as a subtraction because 2147483648 does not fit an int.
    check_cases({
        {integer(0), "0", nullptr, nullptr},
        {integer(-5), "-5", nullptr, nullptr},
        {integer(2147483647), "2147483647", nullptr, nullptr},
        {integer(-2147483647 - 1), "-2147483648", nullptr, nullptr},
        {decimal(1.0), "1.0", nullptr, nullptr},
        {decimal(0.1), "0.1", nullptr, nullptr},
        {decimal(-2.5), "-2.5", nullptr, nullptr},
        {decimal(1e20), "1E+20", nullptr, nullptr},
        {decimal(1.5e-7), "1.5E-7", nullptr, nullptr},
        {decimal(1e15), "1E+15", nullptr, nullptr},
        {decimal(123456789012345.0), "123456789012345.0", nullptr, nullptr},
        {decimal(1.0 / 3.0), "0.333333333333333", nullptr, nullptr},
        {decimal(0.0), "0.0", nullptr, nullptr},
        {decimal(-0.0), "0.0", nullptr, nullptr},
        {decimal(std::nan("")), "0.0", nullptr, nullptr},
        {money(1), "$1.00", nullptr, nullptr},
        {money(-0.5), "-$0.50", nullptr, nullptr},
        {money(1, "USD"), "USD$1.00", nullptr, nullptr},
        {money(1234.567), "$1234.57", nullptr, nullptr},
        {money(999.999), "$1000.00", nullptr, nullptr},
        {money(0.001), "$0.00", nullptr, nullptr},
        {money(1e-7), "$0.00", nullptr, nullptr},
        {money(0.0), "$0.00", nullptr, nullptr},
        {money(123456789012345.0), "$123456789012345.00", nullptr, nullptr},
    });
}

TEST_F(MoldErrorTest, InfiniteDecimalsAndHugeMoneyOverflow) {
    double inf = std::numeric_limits<double>::infinity();
    // Money has a tighter limit than decimals: 1e15 raises as money, though the same number molds
    // as a decimal. The largest amount in the table above, 123456789012345.0, has 15 digits before
    // the point and still fits.
    for (Value v : {decimal(inf), decimal(-inf), money(1e15), money(inf), money(-1e16)}) {
        EXPECT_EQ(raised_code([&] { mold(v); }), ERR_OVERFLOW);
    }
}

TEST_F(MoldTest, TimesAndDates) {
    // Seconds are left out only when both they and the nanoseconds are zero: 5400 gives 1:30, but
    // with 250000000 nanoseconds it gives 1:30:00.25. Hours do not wrap at 24, so 2147483647
    // seconds are 596523 hours, 14 minutes and 7 seconds. A negative time has both of its parts
    // negative. Fractions lose their trailing zeros, and years are padded to four digits.
    check_cases({
        {time_of(5400), "1:30", nullptr, nullptr},
        {time_of(5), "0:00:05", nullptr, nullptr},
        {time_of(3723, 500000000), "1:02:03.5", nullptr, nullptr},
        {time_of(5400, 250000000), "1:30:00.25", nullptr, nullptr},
        {time_of(0, 1), "0:00:00.000000001", nullptr, nullptr},
        {time_of(-5400), "-1:30", nullptr, nullptr},
        {time_of(-5, -500000000), "-0:00:05.5", nullptr, nullptr},
        {time_of(0), "0:00", nullptr, nullptr},
        {time_of(2147483647), "596523:14:07", nullptr, nullptr},
        {date_of(1, 1, 2000), "1-Jan-2000", nullptr, nullptr},
        {date_of(5, 3, 99), "5-Mar-0099", nullptr, nullptr},
        {date_of(31, 12, 16383), "31-Dec-16383", nullptr, nullptr},
        {date_of(1, 1, 2000, 16, 37800), "1-Jan-2000/10:30+8:00", nullptr, nullptr},
        {date_of(1, 2, 2000, -14, 0), "1-Feb-2000/0:00-7:00", nullptr, nullptr},
        {date_of(9, 6, 2010, 11, 3723, 5000), "9-Jun-2010/1:02:03.000005+5:30", nullptr, nullptr},
        {date_of(9, 6, 2010, -1, 60), "9-Jun-2010/0:01-0:30", nullptr, nullptr},
    });
}

TEST_F(MoldTest, OtherScalars) {
    // Tuples shorter than three parts are filled up with zeros. Characters are escaped by mold but
    // given raw by form; 0x1E is written ^! because ^^ already stands for the caret. None, logic,
    // unset and datatype values have a separate serialised text, as their plain molds look just
    // like words.
    check_cases({
        {pair(10, 20), "10x20", nullptr, nullptr},
        {pair(-1, -2), "-1x-2", nullptr, nullptr},
        {tuple({1, 2, 3, 4}), "1.2.3.4", nullptr, nullptr},
        {tuple({1, 2}), "1.2.0", nullptr, nullptr},
        {tuple({255}), "255.0.0", nullptr, nullptr},
        {tuple({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "1.2.3.4.5.6.7.8.9.10", nullptr, nullptr},
        {character('a'), "#\"a\"", "a", nullptr},
        {character('\t'), "#\"^-\"", "\t", nullptr},
        {character('\n'), "#\"^/\"", "\n", nullptr},
        {character(0x1B), "#\"^[\"", "\x1B", nullptr},
        {character(0x1E), "#\"^!\"", "\x1E", nullptr},
        {character('"'), "#\"^\"\"", "\"", nullptr},
        {character('^'), "#\"^^\"", "^", nullptr},
        {character(0x7F), "#\"^~\"", "\x7F", nullptr},
        {character(0xE9), "#\"\xE9\"", "\xE9", nullptr},
        {none(), "none", "none", "#[none]"},
        {logic(true), "true", "true", "#[true]"},
        {logic(false), "false", "false", "#[false]"},
        {unset(), "unset", "?unset?", "#[unset!]"},
        {datatype(T_INTEGER), "integer!", "integer", "#[datatype! integer!]"},
        {datatype(T_ANY_TYPE), "any-type!", "any-type", "#[datatype! any-type!]"},
        {typed(T_EVENT), "", "", ""},
        {typed(T_END), "end", "?end?", "end"},
        {typed(T_NATIVE), "native", "?native?", "native"},
        {typed(T_ERROR), "error", "?error?", "error"},
    });
}

TEST_F(MoldTest, NulCharMoldsEscapedAndFormsAsOneByte) {
    // Kept out of the tables because their expected texts are C strings: a lone NUL byte would
    // compare as an empty text.
    EXPECT_EQ(mold(character(0)), "#\"^@\"");
    EXPECT_EQ(form(character(0)), std::string(1, '\0'));
}

TEST_F(MoldTest, Words) {
    // Only mold shows the kind of word through its mark; form gives the bare spelling for all of
    // them. Case is kept as it was when the word was made.
    check_cases({
        {word("abc"), "abc", nullptr, nullptr},
        {word("MixedCase"), "MixedCase", nullptr, nullptr},
        {word("name", T_SET_WORD), "name:", "name", nullptr},
        {word("name", T_GET_WORD), ":name", "name", nullptr},
        {word("name", T_LIT_WORD), "'name", "name", nullptr},
        {word("only", T_REFINEMENT), "/only", "only", nullptr},
    });
}

// ---- strings -----------------------------------------------------------------------------------

TEST_F(MoldTest, StringsChooseQuotesOrBraces) {
    // Quotes are the default. Braces are chosen for more than 50 bytes, for a quote inside, or for
    // three tabs or line breaks. Within braces a balanced pair stays bare and only the unmatched
    // brace is escaped: "{}} keeps its first pair and gets ^} for the last. Tabs and carets are
    // escaped in both styles, while line breaks inside braces are written as they are.
    struct { std::string text; const char* molded; } cases[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"a\tb", "\"a^-b\""},
        {"{", "\"{\""},
        {"}", "\"}\""},
        {"^", "\"^^\""},
        {"\x7F", "\"^~\""},
        {std::string("a\0b", 3), "\"a^@b\""},
        {"\t\tx", "\"^-^-x\""},
        {"x\t\t\t", "\"x^-^-^-\""},  // the last character does not count
        {"\xE9t\xE9", "\"\xE9t\xE9\""},
        {std::string(50, 'a'), nullptr},
        {std::string(51, 'a'), nullptr},
        {"a\"b", "{a\"b}"},
        {"\t\t\tx", "{^-^-^-x}"},
        {"a\nb\nc\nd", "{a\nb\nc\nd}"},
        {"a\"{", "{a\"^{}"},
        {"a\"}", "{a\"^}}"},
        {"\"a{b}c", "{\"a{b}c}"},
        {"\"}{", "{\"^}^{}"},
        {"\"{}}", "{\"{}^}}"},
        {"\"^\t\r", "{\"^^^-^M}"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The two long rows leave the molded text null and have it built here from the length: 50
        // letters keep their quotes, 51 get braces.
        std::string expected = c.molded ? c.molded
                             : c.text.size() <= 50 ? "\"" + c.text + "\"" : "{" + c.text + "}";
        EXPECT_EQ(mold(text(c.text)), expected);
        EXPECT_EQ(form(text(c.text)), c.text);
    }
}

TEST_F(MoldTest, OtherStringTypes) {
    // Files and URLs escape bytes as % and two hex digits; an empty file needs %"" to be visible
    // at all. An issue cannot escape, so mold drops what it cannot hold and a b/c;d"e becomes
    // #abcde. A position other than the head makes the serialised form write the whole text and a
    // position counted from 1, so index 1 of abc gives 2 and the tail gives 4.
    check_cases({
        {text("a b", T_FILE), "%a%20b", "a b", nullptr},
        {text("", T_FILE), "%\"\"", "", nullptr},
        {text("dir/file.txt", T_FILE), "%dir/file.txt", "dir/file.txt", nullptr},
        {text("100%", T_FILE), "%100%25", "100%", nullptr},
        {text("a;b(c)[d]\"", T_FILE), "%a%3Bb%28c%29%5Bd%5D%22", "a;b(c)[d]\"", nullptr},
        {text("http://a.com/x y", T_URL), "http://a.com/x%20y", "http://a.com/x y", nullptr},
        {text("ftp://h/\x7F\xA0\xE9", T_URL), "ftp://h/%7F%A0\xE9", "ftp://h/\x7F\xA0\xE9", nullptr},
        {text("a@b.com", T_EMAIL), "a@b.com", nullptr, nullptr},
        {text("abc", T_ISSUE), "#abc", "abc", nullptr},
        {text("a b/c;d\"e", T_ISSUE), "#abcde", "a b/c;d\"e", nullptr},
        {text("b c='x'", T_TAG), "<b c='x'>", nullptr, nullptr},
        {text("abc", T_STRING, 1), "\"bc\"", "bc", "#[string! \"abc\" 2]"},
        {text("abc", T_FILE, 1), "%bc", "bc", "#[file! \"abc\" 2]"},
        {text("abc", T_STRING, 3), "\"\"", "", "#[string! \"abc\" 4]"},
    });
}

TEST_F(MoldErrorTest, TextPastItsTailRaisesPastEnd) {
    for (uint8_t type : {T_STRING, T_FILE, T_TAG, T_BINARY}) {
        // Index 3 lies one past the tail of a two-byte text. The tail itself is still a valid
        // position and molds as empty, as the table above shows with index 3 of abc.
        Value v = text("ab", type, 3);
        EXPECT_EQ(raised_code([&] { mold(v); }), ERR_PAST_END);
        EXPECT_EQ(raised_code([&] { form(v); }), ERR_PAST_END);
    }
}

// ---- binaries ---------------------------------------------------------------------------------

std::string hex_bytes(uint32_t n) {
    // Each byte is 0A because the data in the tests is made of line-break bytes.
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += "0A";
    return s;
}

TEST_F(MoldTest, BinariesInBase16) {
    // A line holds 32 bytes. With 31 everything stays between the braces; from 32 on, breaks are
    // put after the opening brace and before the closing one, and byte 33 starts a second line.
    std::string short_data = "#{" + hex_bytes(31) + "}";
    std::string one_line = "#{\n" + hex_bytes(32) + "\n}";
    std::string two_lines = "#{\n" + hex_bytes(32) + "\n" + hex_bytes(1) + "\n}";
    check_cases({
        {text("", T_BINARY), "#{}", nullptr, nullptr},
        {text(std::string("\x00\x01\xAB", 3), T_BINARY), "#{0001AB}", nullptr, nullptr},
        {text(std::string(31, '\n'), T_BINARY), short_data.c_str(), nullptr, nullptr},
        {text(std::string(32, '\n'), T_BINARY), one_line.c_str(), nullptr, nullptr},
        {text(std::string(33, '\n'), T_BINARY), two_lines.c_str(), nullptr, nullptr},
        {text("\x01\x02", T_BINARY, 1), "#{02}", nullptr, "#[binary! #{0102} 2]"},
    });
}

std::string written(void (*writer)(Series*, const uint8_t*, uint32_t, bool), const std::string& data, bool breaks) {
    // Starts out empty with a small capacity, so the longer results also exercise the growth of
    // the output.
    Series* out = make_string(nullptr, 8);
    writer(out, reinterpret_cast<const uint8_t*>(data.data()), (uint32_t)data.size(), breaks);
    return as_text(out);
}

TEST_F(MoldTest, BinaryWritersWithoutLineBreaks) {
    // Base 64 turns three bytes into four characters and pads the rest: one byte ends in ==, two
    // end in =. The bytes FB FF split into 62, 63 and 60, which are +, / and 8, so the last two
    // characters of the alphabet are covered as well.
    EXPECT_EQ(written(write_binary_base16, "abc", false), "616263");
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "61";
    EXPECT_EQ(written(write_binary_base16, std::string(40, 'a'), false), forty);
    EXPECT_EQ(written(write_binary_base2, "a", false), "01100001");
    EXPECT_EQ(written(write_binary_base2, std::string("\xFF\x00", 2), false), "1111111100000000");
    EXPECT_EQ(written(write_binary_base64, "", false), "");
    EXPECT_EQ(written(write_binary_base64, "a", false), "YQ==");
    EXPECT_EQ(written(write_binary_base64, "ab", false), "YWI=");
    EXPECT_EQ(written(write_binary_base64, "abc", false), "YWJj");
    EXPECT_EQ(written(write_binary_base64, std::string(1, '\0'), false), "AA==");
    EXPECT_EQ(written(write_binary_base64, "\xFB\xFF", false), "+/8=");
}

TEST_F(MoldTest, BinaryWritersLineBreaks) {
    // base 2: a leading break above 8 bytes, one after every 8, a final one above 9.
    std::string eight(8, 'a'), bits;
    for (int i = 0; i < 8; ++i) bits += "01100001";
    // Eight bytes get just the break that follows each full group of eight. The ninth brings the
    // leading break, and the tenth the final one.
    EXPECT_EQ(written(write_binary_base2, eight, true), bits + "\n");
    EXPECT_EQ(written(write_binary_base2, eight + "a", true), "\n" + bits + "\n01100001");
    EXPECT_EQ(written(write_binary_base2, eight + "aa", true), "\n" + bits + "\n0110000101100001\n");
    // base 64: 48 bytes a line; a leading break from 18 groups, a final one from 17.
    auto b64 = [](uint32_t n) { return written(write_binary_base64, std::string(n, '\0'), true); };
    EXPECT_EQ(b64(48), std::string(64, 'A') + "\n");
    // 50 bytes are 16 whole groups and two bytes left over. The padded group does not count as a
    // whole one, so there is no final break; at 51 bytes the 17th group is complete and the break
    // appears.
    EXPECT_EQ(b64(50), std::string(64, 'A') + "\nAAA=");
    EXPECT_EQ(b64(51), std::string(64, 'A') + "\nAAAA\n");
    EXPECT_EQ(b64(54), std::string("\n").append(64, 'A') + "\nAAAAAAAA\n");
    // base 16 never breaks below 32 bytes.
    EXPECT_EQ(written(write_binary_base16, std::string(31, '\0'), true), std::string(62, '0'));
}

TEST_F(MoldTest, Bitsets) {
    // The two bytes are written in order as hex; only the wrapper around them differs between mold
    // and serialised.
    Value bits = text(std::string("\x80\x01", 2), T_BITSET);
    check_cases({{bits, "make bitset! #{8001}", nullptr, "#[bitset! #{8001}]"}});
}

// ---- images ----------------------------------------------------------------------------------------

TEST_F(MoldTest, ImagesWritePixelsAndTransparency) {
    // With every top byte zero no transparency is written, only the colours. One pixel with a
    // nonzero top byte, as in the next image, adds a second binary with one byte for every pixel,
    // zeros included.
    Value opaque = image_of(2, 1, {0x00FF8000, 0x00000001});
    check_cases({{opaque, "make image! [2x1 #{\nFF8000000001\n}]", nullptr, "#[image! 2x1 #{\nFF8000000001\n}]"}});
    Value clear = image_of(2, 1, {0x7F010203, 0x00040506});
    EXPECT_EQ(mold(clear), "make image! [2x1 #{\n010203040506\n} #{\n7F00\n}]");
    // The flag wins over the pixels: the top byte is FF here, yet no second binary is written.
    Value flagged_opaque = image_of(1, 1, {0xFF000000}, 0x01000000);
    EXPECT_EQ(mold(flagged_opaque), "make image! [1x1 #{\n000000\n}]");
    // A line holds ten pixels, so the eleventh goes on a line of its own.
    std::vector<uint32_t> eleven(11, 0x00123456);
    std::string row;
    for (int i = 0; i < 10; ++i) row += "123456";
    EXPECT_EQ(mold(image_of(11, 1, eleven)), "make image! [11x1 #{\n" + row + "\n123456\n}]");
    EXPECT_EQ(mold(image_of(0, 0, {})), "make image! [0x0 #{\n}]");
}

// ---- blocks ----------------------------------------------------------------------------------------

TEST_F(MoldTest, BlocksParensAndPaths) {
    // Form drops the brackets of nested blocks and puts one space between neighbours, so an empty
    // block in the middle leaves two spaces in a row. Positions are serialised as for strings,
    // counted from 1 after the whole block, but without a space: index 2 of a two-cell block gives
    // 3. Serialising also reaches the cells inside, so none becomes #[none].
    check_cases({
        {block_of({}), "[]", "", nullptr},
        {block_of({integer(1), integer(2), integer(3)}), "[1 2 3]", "1 2 3", nullptr},
        {block_of({integer(1), block_of({integer(2), integer(3)}), text("a")}), "[1 [2 3] \"a\"]", "1 2 3 a", nullptr},
        {block_of({integer(1), block_of({}), integer(2)}), "[1 [] 2]", "1  2", nullptr},
        {block_of({integer(1), integer(2)}, T_PAREN), "(1 2)", "1 2", nullptr},
        {block_of({word("a"), word("b")}, T_PATH), "a/b", nullptr, nullptr},
        {block_of({word("a"), integer(1)}, T_SET_PATH), "a/1:", nullptr, nullptr},
        {block_of({word("a"), word("b")}, T_LIT_PATH), "'a/b", nullptr, nullptr},
        {block_of({word("a", T_GET_WORD), word("b")}, T_PATH), ":a/b", nullptr, nullptr},
        {block_of({integer(1), integer(2)}, T_BLOCK, 1), "[2]", "2", "#[block![1 2]2]"},
        {block_of({integer(1), integer(2)}, T_BLOCK, 2), "[]", "", "#[block![1 2]3]"},
        {block_of({integer(1), integer(2)}, T_PAREN, 1), "(2)", "2", "#[paren![1 2]2]"},
        {block_of({word("a"), word("b")}, T_PATH, 1), "b", nullptr, "#[path![a b]2]"},
        {block_of({word("a"), integer(1)}, T_HASH), "make hash! [a 1]", "a 1", "#[hash![a 1]]"},
        {block_of({word("a"), integer(1)}, T_HASH, 1), "make hash! [1]", "1", "#[hash![a 1]2]"},
        {block_of({none(), logic(true), unset()}), "[none true unset]", "none true ?unset?", "[#[none] #[true] #[unset!]]"},
    });
}

TEST_F(MoldTest, NewLineMarkersBreakAndIndent) {
    // The marker sits on a cell and means a break before it. The separating space has already been
    // written by then, hence the space ahead of the line break. Once a cell has broken the line,
    // the closing bracket also goes on its own line.
    Value lines = block_of({word("a"), with_new_line(word("b"))});
    EXPECT_EQ(mold(lines), "[a \n    b\n]");
    Value nested = block_of({word("x"), with_new_line(block_of({word("a"), with_new_line(word("b"))}))});
    EXPECT_EQ(mold(nested), "[x \n    [a \n        b\n    ]\n]");
    // The third argument removes the indent but keeps the breaks. The fourth removes the outer
    // brackets, and with them the indent and the break before the closing one.
    EXPECT_EQ(as_text(mold_with_options(&nested, false, true, false, 0)), "[x \n[a \nb\n]\n]");
    EXPECT_EQ(as_text(mold_with_options(&lines, false, false, true, 0)), "a \nb");
    Value first_line = block_of({with_new_line(word("a"))});
    EXPECT_EQ(mold(first_line), "[\n    a\n]");
    // The marker on the END cell puts the closing bracket on its own line.
    Value end_marked = block_of({word("a"), word("b")});
    set_val_new_line(ser_tail_cell(val_series(&end_marked)), true);
    EXPECT_EQ(mold(end_marked), "[a b\n]");
    // Forms ignore the markers.
    EXPECT_EQ(form(lines), "a b");
}

TEST_F(MoldTest, OnlyAppliesToTheOuterBlock) {
    // The option takes the brackets only off an outer block: the inner block keeps its own, and a
    // paren or a plain value is molded as usual.
    Value v = block_of({integer(1), block_of({integer(2)})});
    EXPECT_EQ(as_text(mold_with_options(&v, false, false, true, 0)), "1 [2]");
    Value p = block_of({integer(1)}, T_PAREN);
    EXPECT_EQ(as_text(mold_with_options(&p, false, false, true, 0)), "(1)");
    Value n = integer(7);
    EXPECT_EQ(as_text(mold_with_options(&n, false, false, true, 0)), "7");
}

TEST_F(MoldTest, SelfContainingBlocksStop) {
    // The copy put into cell 1 refers to the same series, so the block now contains itself.
    // Changes to that series show through every cell that refers to it.
    Value outer = block_of({integer(1), integer(2)});
    *ser_cell(val_series(&outer), 1) = outer;
    EXPECT_EQ(mold(outer), "[1 [...]]");
    EXPECT_EQ(form(outer), "1 ...");
    Value paren = block_of({integer(1)}, T_PAREN);
    append_value(val_series(&paren), &paren);
    EXPECT_EQ(mold(paren), "(1 (...))");
    // A nested occurrence at another index is still the same block.
    Value at = outer;
    set_val_index(&at, 1);
    *ser_cell(val_series(&outer), 1) = at;
    EXPECT_EQ(mold(outer), "[1 [...]]");
    // The same sub-block twice (not nested in itself) molds both times.
    Value shared = block_of({integer(9)});
    EXPECT_EQ(mold(block_of({shared, shared})), "[[9] [9]]");
}

// Nested deeper than the stack's directly searched part.
std::vector<Value> nested_chain(int depth) {
    // All blocks are made first and linked afterwards, each one getting the next as its only cell.
    // Appending goes into the shared series, so later changes through chain[i] are seen from the
    // outer blocks too. The innermost block stays empty.
    std::vector<Value> chain;
    for (int i = 0; i < depth; ++i) chain.push_back(block_of({}));
    for (int i = 0; i + 1 < depth; ++i) append_value(val_series(&chain[i]), &chain[i + 1]);
    return chain;
}

TEST_F(MoldTest, DeepSelfReferenceStops) {
    // The innermost block refers back to one block deep in the chain and to the outermost one, so
    // a match has to be found in both parts of the stack.
    std::vector<Value> chain = nested_chain(100);
    append_value(val_series(&chain[99]), &chain[50]);
    append_value(val_series(&chain[99]), &chain[0]);
    EXPECT_EQ(mold(chain[0]), std::string(100, '[') + "[...] [...]" + std::string(100, ']'));
    // Leaving a deep mold leaves nothing behind: from the innermost block,
    // only the block itself is met again.
    auto down_to_99 = [](int from) { return std::string(99 - from, '[') + "[...]" + std::string(99 - from, ']'); };
    // From block 99, the way through block 50 opens 49 brackets before block 99 is met again, and
    // the way through block 0 opens 99. The second way passes block 50 once more and must write it
    // in full, as it was already left.
    EXPECT_EQ(mold(chain[99]), std::string("[").append(down_to_99(50)) + " " + down_to_99(0) + "]");
}

TEST_F(MoldErrorTest, BlocksPastTheirTailRaisePastEnd) {
    for (uint8_t type : {T_BLOCK, T_PAREN, T_PATH, T_HASH}) {
        Value v = block_of({integer(1)}, type, 2);
        EXPECT_EQ(raised_code([&] { mold(v); }), ERR_PAST_END);
        EXPECT_EQ(raised_code([&] { form(v); }), ERR_PAST_END);
    }
    // Errors leave nothing on the recursion stack: the next mold is clean,
    // also after one raised deep inside.
    EXPECT_EQ(mold(block_of({integer(1)})), "[1]");
    // Sixty blocks around the bad one put the raise 61 levels deep. Setting the stored cell's
    // index back to 0 then makes the same structure valid, and its 61 brackets on either side show
    // that no level was taken for a repeat.
    std::vector<Value> chain = nested_chain(60);
    Value past = block_of({integer(1)}, T_BLOCK, 2);
    append_value(val_series(&chain[59]), &past);
    EXPECT_EQ(raised_code([&] { mold(chain[0]); }), ERR_PAST_END);
    set_val_index(ser_cell(val_series(&chain[59]), 0), 0);
    EXPECT_EQ(mold(chain[0]), std::string(61, '[') + "1" + std::string(61, ']'));
}

TEST_F(MoldTest, ListsFollowTheirLinks) {
    // A plain mold writes from the current entry onwards. Serialising writes the whole list and
    // then the position counted from 1, leaving it out at the first value; a two-value list at its
    // end gives 3.
    check_cases({
        {list_of({integer(1), integer(2), integer(3)}), "make list! [1 2 3]", "1 2 3", "#[list![1 2 3]]"},
        {list_of({integer(1), integer(2), integer(3)}, 1), "make list! [2 3]", "2 3", "#[list![1 2 3]2]"},
        {list_of({integer(1), integer(2)}, 2), "make list! []", "", "#[list![1 2]3]"},
        {list_of({}), "make list! []", "", "#[list![]]"},
    });
    // Links decide the order, not the cells.
    Value l = list_of({integer(1), integer(2), integer(3)});
    Series* links = ser(val_series_aux(&l));
    // The cells stay 1 2 3 while the links are turned round: first is entry 4, then 3, then 2.
    // Byte offsets are entry numbers times 8, so entry 2 starts at 16.
    uint32_t entry0[2] = {4, 2}, e2[2] = {0, 3}, e3[2] = {2, 4}, e4[2] = {3, 0};
    std::memcpy(ser_bytes(links), entry0, 8);
    std::memcpy(ser_bytes(links) + 16, e2, 8);
    std::memcpy(ser_bytes(links) + 24, e3, 8);
    std::memcpy(ser_bytes(links) + 32, e4, 8);
    // Entry 4 is the new first one. From the old index 2, now the last entry, only the value 1
    // would be left to write.
    set_val_index(&l, 4);
    EXPECT_EQ(mold(l), "make list! [3 2 1]");
}

TEST_F(MoldErrorTest, ListAtARemovedEntryIsPastTheEnd) {
    // The second value removed: unlinked, on the free chain, still the current entry.
    Value l = list_of({integer(1), integer(2)}, 1);
    uint8_t* links = ser_bytes(ser(val_series_aux(&l)));
    // Entry 3 held the second value. The ends now both name entry 2, entry 1 points to entry 3 as
    // free, and entry 3 has 0xFFFFFFFF as its previous entry, which no linked entry has. The
    // list's index still names entry 3.
    uint32_t ends[2] = {2, 2}, free_chain[2] = {3, 1}, first[2] = {0, 0}, freed[2] = {0, 0xFFFFFFFFu};
    std::memcpy(links, ends, 8);
    std::memcpy(links + 8, free_chain, 8);
    std::memcpy(links + 16, first, 8);
    std::memcpy(links + 24, freed, 8);
    EXPECT_EQ(raised_code([&] { mold(l); }), ERR_PAST_END);
    EXPECT_EQ(raised_code([&] { form(l); }), ERR_PAST_END);
    // Serialised, the values along the links are written and nothing is raised.
    EXPECT_EQ(mold_all(l), "#[list![1]2]");
}

// ---- objects, functions ----------------------------------------------------------------------------

TEST_F(MoldTest, ObjectsAndPorts) {
    Value inner = object_of({{"x", integer(1)}});
    // Self is a field of each object but is never written. A word as a value gets a quote mark in
    // the mold, so that reading it back gives the word and not what it stands for; the serialised
    // text needs no mark. Form ends every field with a line break and writes nested objects as
    // their molds.
    Value o = object_of({{"a", integer(1)}, {"b", word("none")}, {"c", inner}});
    EXPECT_EQ(mold(o), "make object! [\n    a: 1\n    b: 'none\n    c: make object! [\n        x: 1\n    ]\n]");
    EXPECT_EQ(mold_all(o), "#[object! [\n    a: 1\n    b: none\n    c: #[object! [\n        x: 1\n    ]]\n]]");
    EXPECT_EQ(form(o), "a: 1\nb: none\nc: make object! [\n    x: 1\n]\n");
    EXPECT_EQ(as_text(mold_with_options(&o, false, true, false, 0)),
              "make object! [\na: 1\nb: 'none\nc: make object! [\nx: 1\n]\n]");
    EXPECT_EQ(mold(object_of({})), "make object! [\n]");
    Value port = object_of({{"scheme", word("file")}}, T_PORT);
    EXPECT_EQ(mold(port), "make port! [\n    scheme: 'file\n]");
    EXPECT_EQ(mold_all(port), "#[port! [\n    scheme: file\n]]");
    // A block of objects: form keeps no space after a line break.
    EXPECT_EQ(form(block_of({inner, inner})), "x: 1\nx: 1\n");
}

TEST_F(MoldTest, SelfContainingObjectsStop) {
    // The field is at slot 1, after self. Even the shortened form keeps its wrapper, so the text
    // still tells what kind of value was cut.
    Value o = object_of({{"me", none()}});
    *frame_value(frm(val_object_frame(&o)), 1) = o;
    EXPECT_EQ(mold(o), "make object! [\n    me: make object! [...]\n]");
    EXPECT_EQ(mold_all(o), "#[object! [\n    me: #[object! [...]]\n]]");
    EXPECT_EQ(form(o), "me: make object! [...]\n");
}

TEST_F(MoldTest, Functions) {
    Value spec = block_of({word("x")});
    Value body = block_of({word("x"), word("+"), integer(1)});
    // The cell is copied out of what make_function returns. Mold writes the spec and the body as
    // two blocks, while form gives only the type name.
    Value f = *make_function(&spec, &body, global_frame);
    check_cases({{f, "func [x][x + 1]", "?function?", "#[function! [x][x + 1]]"}});
}

TEST_F(MoldTest, StructsWithoutTheirDatatypeMoldAsTheName) {
    EXPECT_EQ(mold(typed(T_STRUCT)), "struct");
}

// ---- round trips through the scanner -----------------------------------------------------------

Value scanned(const std::string& source) {
    // The scanner returns a block of all values in the source, even when there is just one, so
    // callers look inside it.
    return *scan_source(source.data(), (uint32_t)source.size());
}
// Leaves off the brackets of that outer block, which were never in the source, so the result can
// be compared with the scanned text.
std::string mold_only(const Value& block) {
    return as_text(mold_with_options(&block, false, false, true, 0));
}

TEST_F(MoldTest, ScannedTextMoldsBack) {
    // The right column is the normal form, not always the source: base 2 and base 64 binaries come
    // back as base 16, date spellings become one, and {a{b}c} returns in quotes as it holds no
    // quote itself. A line break in the source becomes a marker on the next value, which is how
    // the indent arises.
    struct { const char* source; const char* molded; } cases[] = {
        {"1 -2 1.5 1e20 0.1 -0.0 1.5e-7", "1 -2 1.5 1E+20 0.1 0.0 1.5E-7"},
        {"$1 USD$1.50 -$0.5 $1234.567", "$1.00 USD$1.50 -$0.50 $1234.57"},
        {"1:30:00 1:30:00.25 0:0:5 -1:30", "1:30 1:30:00.25 0:00:05 -1:30"},
        {"1-Jan-2000 1/1/2000 2000-01-31 1-Jan-2000/10:30:00+8:00 5-Mar-0099",
         "1-Jan-2000 1-Jan-2000 31-Jan-2000 1-Jan-2000/10:30+8:00 5-Mar-0099"},
        {"1.2.3 1.2.3.4 1x2 -3x4", "1.2.3 1.2.3.4 1x2 -3x4"},
        {"#\"a\" #\"^(esc)\" #\"^@\" #\"^\"\"", "#\"a\" #\"^[\" #\"^@\" #\"^\"\""},
        {"\"a^-b\" {a\"b} \"^(41)\" {a{b}c}", "\"a^-b\" {a\"b} \"A\" \"a{b}c\""},
        {"%\"a b\" %a/b %\"\" %a%25b", "%a%20b %a/b %\"\" %a%25b"},
        {"http://a.com/x%20y a@b.com #abc <b c>", "http://a.com/x%20y a@b.com #abc <b c>"},
        {"#{0001} 2#{00000001} 64#{AAE=}", "#{0001} #{01} #{0001}"},
        {"a b: :c 'd /e a/b/c a/b: 'a/b :a/b", "a b: :c 'd /e a/b/c a/b: 'a/b :a/b"},
        {"[a [b (c)]] ()", "[a [b (c)]] ()"},
        {"[a\nb]", "[a \n    b\n]"},
        {"[\n  a [\n b]]", "[\n    a [\n        b\n    ]\n]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(mold_only(scanned(c.source)), c.molded);
    }
}

// Molded text scans back to a value that molds the same.
void expect_round_trip(const Value& v) {
    std::string once = mold(v);
    SCOPED_TRACE(once);
    Value back = scanned(once);
    // An assert, because the lines below read the first cell. It leaves only this helper, so the
    // calling test goes on with its next value.
    ASSERT_EQ(val_length(&back), 1u);
    EXPECT_EQ(val_type(val_block_at(&back)), val_type(&v));
    // Compares texts and not values, so precision lost in the first mold goes unnoticed here.
    EXPECT_EQ(mold(*val_block_at(&back)), once);
}

TEST_F(MoldTest, EveryCharacterRoundTrips) {
    for (uint32_t c = 0; c < 256; ++c) {
        expect_round_trip(character(c));
        if (c == 0) continue;  // a NUL ends the text being scanned
        std::string one(1, (char)c);
        expect_round_trip(text(one));
        // Three in a row pass the count at which tabs and line breaks switch to braces. The 60
        // letters in the next check force braces by length, so every character is tried in both
        // styles.
        expect_round_trip(text("x" + one + one + one + "y"));
        expect_round_trip(text(std::string(60, 'a') + one));
        // Control characters, the space and 0x7F are left out for files and URLs.
        if (c > ' ' && c != 0x7F) expect_round_trip(text("a" + one + "b", T_FILE));
        if (c > ' ' && c != 0x7F) expect_round_trip(text("h://a" + one + "b", T_URL));
    }
}

TEST_F(MoldTest, BracesAndQuotesRoundTrip) {
    // The strings with a quote are forced into braces, where an unmatched brace left bare would
    // end the text too early or not at all.
    for (const char* s : {"{", "}", "}{", "{{}", "{}}", "\"{", "\"}", "\"{}", "\"}{", "\"{{}}}",
                          "\"a\nb", "^\"{", "\"\t\t\t"}) {
        expect_round_trip(text(s));
    }
}

TEST_F(MoldTest, NumbersRoundTrip) {
    // Covers the smallest denormal and values near the top of the range, where the 15 written
    // digits must still scan as a finite number.
    for (double d : {1.0, 0.1, 1e20, 1e-20, 123456.789, -1e300, 5e-324, 1.5e308, 2.5e15}) {
        expect_round_trip(decimal(d));
    }
    for (double m : {0.0, 1.0, 0.5, 99.995, 123456789.12, -3.25}) expect_round_trip(money(m));
    for (int32_t s : {0, 59, 60, 3599, 3600, 86399, 359999}) {
        expect_round_trip(time_of(s));
        expect_round_trip(time_of(s, 120000000));
    }
}

// ---- entry points and limits ----------------------------------------------------------------------------

TEST_F(MoldTest, LimitsCutTheText) {
    // The limit cuts at that exact length, even inside a value: four characters of the mold are [1
    // 2, with the 22 broken off.
    Value v = block_of({integer(1), integer(22), integer(333)});
    EXPECT_EQ(as_text(mold_to_string(&v, false, false, 4)), "[1 2");
    EXPECT_EQ(as_text(mold_to_string(&v, true, false, 100)), "1 22 333");
    char buffer[6];
    // The buffer size includes the terminator, so six bytes hold five characters, and the result
    // counts those without the NUL. With size 1 only the terminator fits.
    EXPECT_EQ(mold_into_buffer(&v, false, buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "[1 22");
    EXPECT_EQ(mold_into_buffer(&v, true, buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");
    // The text here is the form without brackets, eight characters long. A limit of 5 leaves two
    // for the text and three for the dots; 8 needs no cut, and 0 means no limit.
    Value* near = mold_near_text(&v, 5);  // the dots count in the limit
    EXPECT_EQ(as_text(val_series(near)), "1 ...");
    near = mold_near_text(&v, 8);  // fits whole
    EXPECT_EQ(as_text(val_series(near)), "1 22 333");
    near = mold_near_text(&v, 7);
    EXPECT_EQ(as_text(val_series(near)), "1 22...");
    near = mold_near_text(&v, 0);
    EXPECT_EQ(as_text(val_series(near)), "1 22 333");
}

TEST_F(MoldTest, LimitsStopHugeOutputEarly) {
    // Twenty levels of a block holding its child twice would be millions of characters.
    Value v = block_of({integer(1)});
    // Both cells refer to the same child, so memory stays small while the text doubles at each
    // level, up to 2^20 innermost blocks. The repeats are side by side and not nested, so only the
    // limit can stop the work.
    for (int i = 0; i < 20; ++i) v = block_of({v, v});
    Series* s = mold_to_string(&v, false, false, 50);
    EXPECT_EQ(s->tail, 50u);
}

TEST_F(MoldTest, FormValueAppendsToAGivenString) {
    // The text is added after what the string already holds, and the same series is returned.
    Series* out = make_string("x=", 2);
    Value v = block_of({integer(1), text("a")});
    EXPECT_EQ(form_value(&v, out), out);
    EXPECT_EQ(as_text(out), "x=1 a");
}

TEST_F(MoldTest, PrintCutsWithDotsAndSkipsNul) {
    std::string captured;
    // A lambda without captures can become a plain function pointer, so it reaches the local
    // string through this static.
    static std::string* sink;
    sink = &captured;
    OutputHook saved = console_output;
    console_output = [](const char* bytes, size_t n) { sink->append(bytes, n); };
    Value with_nul = text(std::string("a\0b", 3));
    print_value_line(&with_nul, 0, false);
    Value v = block_of({integer(1), integer(22), integer(333)});
    // Unlike in mold_near_text, the dots come on top of the limit: four characters and then three
    // dots. The next call adds no line break, which is why the last two outputs run together in
    // the expected text.
    print_value_line(&v, 4, true);
    print_value(&v, 0, false);
    print_molded_line(&v, 0);
    // Put back before the check, as the hook writes through a pointer to a local string that is
    // gone after this test.
    console_output = saved;
    EXPECT_EQ(captured, "ab\n[1 2...\n1 22 3331 22 333\n");
}

TEST_F(MoldTest, MoldingSurvivesCollectionsWhileTheOutputGrows) {
    Value v = block_of({});
    // Collections do run in this test, so the block must be known to the collector; the strings
    // appended to it are then kept through it.
    push_gc_protect(&v);
    // 200 strings of 40 letters make a text of over 8000 characters, so the output has to grow
    // many times. Changing the letter makes a lost or swapped string visible.
    for (int i = 0; i < 200; ++i) {
        Value s = text(std::string(40, (char)('a' + i % 26)));
        append_value(val_series(&v), &s);
    }
    std::string expected = mold(v);
    // Lifts the block on collection that the fixture holds, but only after the expected text was
    // made without any. The matching increment below restores the count before the fixture's own
    // scope ends.
    --gc_disabled;
    set_torture_mode(true);
    // The text is copied into a std::string at once, since nothing protects the result series from
    // a later collection.
    std::string molded = as_text(mold_to_string(&v, false, false, 0));
    set_torture_mode(false);
    ++gc_disabled;
    EXPECT_EQ(molded, expected);
}

}  // namespace
