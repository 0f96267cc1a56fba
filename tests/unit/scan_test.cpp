// The scanner: source texts and the values they give (type, payload, new-line
// markers), the syntax errors they raise, the literal builders' contracts and
// the shared tables. Values are described by a small writer of this test's
// own, so these tables do not depend on mold.
#include "core/context.h"
#include "core/gc.h"
#include "core/scan.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// ---- describing values ----------------------------------------------------------------------

std::string quoted_bytes(const uint8_t* p, uint32_t n) {
    // Works by length, so NUL bytes are shown too. Quotes and backslashes get a backslash, a line
    // feed becomes \n, and other bytes outside printable ASCII become \x and two upper-case
    // digits, which is the form the expected texts use.
    std::string out = "\"";
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        char buf[8];
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') { out += '\\'; out += (char)c; }
        else if (c >= 0x20 && c < 0x7F) out += (char)c;
        else { std::snprintf(buf, sizeof buf, "\\x%02X", c); out += buf; }
    }
    return out + "\"";
}

// Declared early because describe and describe_cells call each other: a block is described through
// its cells, and a cell may be another block.
std::string describe_cells(const Value* first);

std::string describe(const Value* v) {
    char buf[96];
    switch (val_type(v)) {
    case T_INTEGER: return "integer:" + std::to_string(val_int(v));
    case T_DECIMAL: std::snprintf(buf, sizeof buf, "decimal:%.15g", val_decimal(v)); return buf;
    case T_MONEY: {
        // The currency is held as letters packed in an integer. The last byte is forced to zero to
        // end the text after three letters; an amount without a currency prints as money:$1.
        char code[4];
        uint32_t currency = val_currency(v);
        std::memcpy(code, &currency, 4);
        code[3] = 0;
        std::snprintf(buf, sizeof buf, "money:%s$%.15g", code, val_decimal(v));
        return buf;
    }
    case T_TIME:
        // The nanoseconds carry their own sign: -0:0:1.123456789 reads time:-1s-123456789ns.
        // Printing the plus sign as well keeps the two numbers apart.
        if (val_time_nanos(v)) std::snprintf(buf, sizeof buf, "time:%ds%+dns", val_time_secs(v), val_time_nanos(v));
        else std::snprintf(buf, sizeof buf, "time:%ds", val_time_secs(v));
        return buf;
    case T_DATE: {
        uint32_t p = val_date_packed(v);
        int n = std::snprintf(buf, sizeof buf, "date:%u-%u-%u", date_day(p), date_month(p), date_year(p));
        // Midnight and no time at all are different dates: 1-Jan-2000/0:00 prints /0s, a bare date
        // nothing.
        if (val_date_secs(v) != DATE_NO_TIME) {
            n += std::snprintf(buf + n, sizeof buf - n, "/%us", val_date_secs(v));
            if (val_date_nanos(v)) n += std::snprintf(buf + n, sizeof buf - n, "%+dns", val_date_nanos(v));
        }
        // Zones count half hours, so +8:00 prints z16 and -5:30 prints z-11. A zero zone is not
        // printed.
        if (date_zone(p)) std::snprintf(buf + n, sizeof buf - n, "/z%d", date_zone(p));
        return buf;
    }
    case T_CHAR: return "char:" + std::to_string(val_char(v));
    case T_PAIR: return "pair:" + std::to_string(val_pair_x(v)) + "x" + std::to_string(val_pair_y(v));
    case T_TUPLE: {
        std::string out = "tuple:";
        for (int i = 0; i < val_tuple_len(v); ++i) out += (i ? "." : "") + std::to_string(val_tuple(v)[i]);
        // The elements beyond the tuple's length must be zero. A leftover there makes the text
        // differ from the expected one, though the visible elements agree.
        for (int i = val_tuple_len(v); i < MAX_TUPLE; ++i)
            if (val_tuple(v)[i]) out += "!nonzero-tail";
        return out;
    }
    case T_BINARY: {
        std::string out = "binary:#";
        for (uint32_t i = 0; i < val_length(v); ++i) {
            std::snprintf(buf, sizeof buf, "%02X", val_bytes_at(v)[i]);
            out += buf;
        }
        return out;
    }
    case T_STRING: case T_FILE: case T_EMAIL: case T_URL: case T_ISSUE: case T_TAG: {
        // Indexed by the distance from T_STRING, so the order must follow the type constants. The
        // binary entry only holds its place, as T_BINARY has its own case above; the words below
        // use the same scheme.
        static const char* const names[] = {"string", "issue", "binary", "file", "email", "url", "tag"};
        return std::string(names[val_type(v) - T_STRING]) + ":" + quoted_bytes(val_bytes_at(v), val_length(v));
    }
    case T_WORD: case T_SET_WORD: case T_GET_WORD: case T_LIT_WORD: case T_REFINEMENT: {
        static const char* const names[] = {"word", "set-word", "get-word", "lit-word", "refinement"};
        std::string out = std::string(names[val_type(v) - T_WORD]) + ":" +
                          std::string(symbol_text(val_word_sym(v)), symbol_length(val_word_sym(v)));
        // The scanner must leave words unbound, so no expected text holds this mark, and a bound
        // word fails whichever table it turns up in.
        if (is_word_bound(v)) out += "!bound";
        return out;
    }
    case T_BLOCK: return "[" + describe_cells(val_block_at(v)) + "]";
    case T_PAREN: return "(" + describe_cells(val_block_at(v)) + ")";
    case T_PATH: return "path:[" + describe_cells(val_block_at(v)) + "]";
    case T_SET_PATH: return "set-path:[" + describe_cells(val_block_at(v)) + "]";
    case T_LIT_PATH: return "lit-path:[" + describe_cells(val_block_at(v)) + "]";
    case T_NONE: return "none";
    case T_LOGIC: return val_logic(v) ? "true" : "false";
    default: return "type" + std::to_string(val_type(v));
    }
}

// Values separated by spaces; "¶" marks a new-line marker (before a value, or
// before the end of the block).
std::string describe_cells(const Value* first) {
    std::string out;
    const Value* v = first;
    for (; !is_end(v); ++v) {
        if (!out.empty()) out += " ";
        if (val_new_line(v)) out += "¶";
        out += describe(v);
    }
    // The loop leaves v on the end cell, which can carry a marker of its own. For "a b" with a
    // line feed after it this adds the final ¶.
    if (val_new_line(v)) out += out.empty() ? "¶" : " ¶";
    return out;
}

std::string scan_text(const std::string& text) {
    Value* r = scan_source(text.data(), (uint32_t)text.size());
    return describe_cells(val_block_at(r));
}

// ---- raised errors -----------------------------------------------------------------------------

struct Raised {
    int code = -1;
    std::string arg1, arg2, near;
};

// An error slot that does not hold a string is shown as its type number, so a wrong slot gives a
// readable mismatch instead of bytes read from another kind of value.
std::string string_slot(const Value* v) {
    if (val_type(v) != T_STRING) return "(type " + std::to_string(val_type(v)) + ")";
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// The error a scan raises (code -1 when it raises none).
Raised scan_error(const std::string& text) {
    Raised r;
    CatchFrame frame;
    try {
        scan_source(text.data(), (uint32_t)text.size());
    } catch (const RaisedError&) {
        // The frame was made before the try and is restored first, before the error is looked at.
        // The slots are then copied into strings, so the result does not depend on thrown_error,
        // which a later error may replace.
        frame.restore();
        r.code = val_error_code(thrown_error);
        r.arg1 = string_slot(error_slot(thrown_error, ES_ARG1));
        r.arg2 = string_slot(error_slot(thrown_error, ES_ARG2));
        r.near = string_slot(error_slot(thrown_error, ES_NEAR));
    }
    return r;
}

class ScanTest : public ::testing::Test {
protected:
    // Runs once, before the first test of this suite, so its tests share one booted interpreter.
    // They must not rely on starting from a fresh state.
    static void SetUpTestSuite() { boot_minimal(); }
};

// Raising an error needs the error catalog of the System object; a start-up
// that stops later than that is enough.
class ScanErrorTest : public ::testing::Test {
protected:
    // Unlike the suite set-up above, this runs before each test, so boot_full has to bear being
    // called repeatedly in one process.
    void SetUp() override {
        boot_full();
    }
};

struct Case {
    const char* source;
    const char* values;  // the top-level block, described
};

// The trace adds the source text to a failure message. The sources are C strings and so stop at a
// NUL, which is why texts holding one have a test of their own.
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(scan_text(c.source), c.values);
    }
}

// ---- values ----------------------------------------------------------------------------------

TEST_F(ScanTest, Integers) {
    // Apostrophes between digits are dropped. It is the value and not the number of digits that
    // decides the type: twenty digits ending in 5 are still the integer 5, while 2147483648, one
    // past the 32-bit maximum, becomes a decimal.
    check_cases({
        {"0 1 -1 +7 42", "integer:0 integer:1 integer:-1 integer:7 integer:42"},
        {"1'000 1'000'000 007 -0", "integer:1000 integer:1000000 integer:7 integer:0"},
        {"2147483647 -2147483648", "integer:2147483647 integer:-2147483648"},
        // Beyond 32 bits the number becomes a decimal!.
        {"2147483648 -2147483649 12345678901", "decimal:2147483648 decimal:-2147483649 decimal:12345678901"},
        {"4294967296 00000000000000000005", "decimal:4294967296 integer:5"},
        {"1'2'3'4'5'6'7'8'9'0", "integer:1234567890"},
    });
}

// A comma works as a decimal point. An exponent that is too small gives zero quietly, whereas one
// that is too large is an error, tested further down. Currency codes become upper case, and a sign
// before the code belongs to the amount, so -CHF$3 is -3.
TEST_F(ScanTest, DecimalsAndMoney) {
    check_cases({
        {"1.5 1,5 .5 ,25 -1.5 +2.0", "decimal:1.5 decimal:1.5 decimal:0.5 decimal:0.25 decimal:-1.5 decimal:2"},
        {"1e3 1E-2 -2.5e+2 1.e2 1'000.5", "decimal:1000 decimal:0.01 decimal:-250 decimal:100 decimal:1000.5"},
        {"1e-400", "decimal:0"},
        {"$1 -$1.50 $1,25 +$2", "money:$1 money:$-1.5 money:$1.25 money:$2"},
        {"USD$12.50 usd$1 eur$0.5 -CHF$3", "money:USD$12.5 money:USD$1 money:EUR$0.5 money:CHF$-3"},
        {"$1'000", "money:$1000"},
    });
}

// Two fields are hours and minutes, so 1:30 is 5400 seconds and 1:99 is 3600 + 5940 = 9540. 12 AM
// is hour 0 and 12:30PM is 45000. 596522 hours make 2147479200 seconds; the next hour is refused
// in the error table, since with 59 minutes it would not fit 32 bits.
TEST_F(ScanTest, Times) {
    check_cases({
        {"1:30 10:30:15 0:0:1", "time:5400s time:37815s time:1s"},
        {"-1:30 +1:00", "time:-5400s time:3600s"},
        {"1:30:45.5 1:02:03,25", "time:5445s+500000000ns time:3723s+250000000ns"},
        // A fraction without a seconds part: minutes and seconds.
        {"1:30.5", "time:90s+500000000ns"},
        {"-0:0:1.123456789123", "time:-1s-123456789ns"},
        {"12:00AM 12:30PM 1:00pm 11:59:59am", "time:0s time:45000s time:46800s time:43199s"},
        {":30 1:99", "time:1800s time:9540s"},
        {"596522:0", "time:2147479200s"},
    });
}

// Month names may be cut short, as in janu. The zone is stored beside the time and does not shift
// it: 10:30+8:00 keeps 37800 seconds. Zones become half hours with the rest dropped, so +0815
// gives 16 just as +0800 does.
TEST_F(ScanTest, Dates) {
    check_cases({
        {"1-Jan-2000 31-dec-1999 2000-01-31 1/1/2000", "date:1-1-2000 date:31-12-1999 date:31-1-2000 date:1-1-2000"},
        {"1-January-2000 1-janu-2000 1-Mar-2000 1-May-2000", "date:1-1-2000 date:1-1-2000 date:1-3-2000 date:1-5-2000"},
        {"29-Feb-2000 29-Feb-2400 16383-12-31", "date:29-2-2000 date:29-2-2400 date:31-12-16383"},
        {"1-Jan-2000/10:30", "date:1-1-2000/37800s"},
        {"1-Jan-2000/10:30:00+8:00 1-Jan-2000/0:00-5:30", "date:1-1-2000/37800s/z16 date:1-1-2000/0s/z-11"},
        {"1-Jan-2000/10:00+0800 1-Jan-2000/10:00-0930 1-Jan-2000/10:00+0815",
         "date:1-1-2000/36000s/z16 date:1-1-2000/36000s/z-19 date:1-1-2000/36000s/z16"},
        {"1-Jan-2000/1:2:3.5", "date:1-1-2000/3723s+500000000ns"},
        {"1/1/2000/10:00", "date:1-1-2000/36000s"},
        // What follows a valid date inside the token is ignored.
        {"1-Jan-2000abc", "date:1-1-2000"},
        {"31-Jan-0999", "date:31-1-999"},
    });
}

TEST_F(ScanTest, TwoDigitYearsFallInTheWindowAroundToday) {
    Value* r = scan_source("1-Jan-00 1-Jan-99", 17);
    Value* v = val_block_at(r);
    std::time_t now = std::time(nullptr);
    // tm_year counts from 1900. The window is computed from the clock, so the test does not go
    // stale as years pass.
    int year = std::localtime(&now)->tm_year + 1900;
    for (int i = 0; i < 2; ++i) {
        int y = (int)date_year(val_date_packed(v + i));
        // From 50 years back to 49 ahead is exactly 100 years, so each two-digit year has one
        // match in it. The remainder checks that the digits were kept: 0 for the first date, 99
        // for the second.
        EXPECT_GE(y, year - 50);
        EXPECT_LE(y, year + 49);
        EXPECT_EQ(y % 100, i ? 99 : 0);
    }
}

// A number in ^( ) is hexadecimal, so ^(41) is 65. A caret with a letter gives its control code:
// ^q is 17. In strings a malformed ^( loses only its caret and the rest stays as text. Braces
// nest, and both CR LF and a lone CR become one line feed. Base-64 data may contain spaces and
// line breaks, even between padding signs.
TEST_F(ScanTest, CharsStringsBinaries) {
    check_cases({
        {"#\"a\" #\"\" #\"^(esc)\" #\"^(41)\" #\"^-\" #\"^@\" #\"^a\" #\"^[\" #\"^_\"",
         "char:97 char:0 char:27 char:65 char:9 char:0 char:1 char:27 char:31"},
        {"#\"^\"\" #\"^{\" #\"^~\" #\"^!\" #\"^/\" #\"^^\"", "char:34 char:123 char:127 char:30 char:10 char:94"},
        {"\"plain\" \"\" {}", "string:\"plain\" string:\"\" string:\"\""},
        {"\"^(41)^(tab)^(line)^(page)^(back)^(del)^(null)\"", "string:\"A\\x09\\n\\x0C\\x08\\x7F\\x00\""},
        {"\"^(TAB)^(Escape)^(0041)^(7)\"", "string:\"\\x09\\x1BA\\x07\""},
        {"\"^(xyz\" \"^(12345)\" \"^(tab\"", "string:\"(xyz\" string:\"(12345)\" string:\"(tab\""},
        {"\"^/^-^!^^^q\"", "string:\"\\n\\x09\\x1E^\\x11\""},
        {"{a {nested} ^{ ^} b}", "string:\"a {nested} { } b\""},
        {"{two\r\nlines\rand\nmore}", "string:\"two\\nlines\\nand\\nmore\""},
        {"\"{\" \"}\"", "string:\"{\" string:\"}\""},
        {"#{} #{00FF} #{0f 0E\n 10} 16#{AB}", "binary:# binary:#00FF binary:#0F0E10 binary:#AB"},
        {"2#{01000001} 2#{0000000111111111}", "binary:#41 binary:#01FF"},
        {"64#{QUJD} 64#{QUI=} 64#{QQ==} 64#{QQ= =} 64#{QU JD\n} 64#{}",
         "binary:#414243 binary:#4142 binary:#41 binary:#41 binary:#414243 binary:#"},
    });
}

// An empty tuple field counts as 0, so 1..2 is 1.0.2 and a final dot adds a zero element. Ten
// elements are accepted; the error table shows eleven refused.
TEST_F(ScanTest, PairsAndTuples) {
    check_cases({
        {"1x2 -1x-2 10X20 +3x+4", "pair:1x2 pair:-1x-2 pair:10x20 pair:3x4"},
        {"1.2.3 255.255.255.0 1.2.3.4.5.6.7.8.9.10", "tuple:1.2.3 tuple:255.255.255.0 tuple:1.2.3.4.5.6.7.8.9.10"},
        {"1..2 1.2.3.", "tuple:1.0.2 tuple:1.2.3.0"},
    });
}

// Percent escapes are decoded in files, emails and URLs, so %40@x has two at signs. A backslash in
// an unquoted file name becomes a slash. In a tag a > inside quotes does not close it, and a bare
// # is an issue with empty text.
TEST_F(ScanTest, FilesEmailsUrlsIssuesTags) {
    check_cases({
        {"%file.txt %/abs/path %dir/ %a%20b %a\\b\\c", "file:\"file.txt\" file:\"/abs/path\" file:\"dir/\" file:\"a b\" file:\"a/b/c\""},
        {"%\"with space\" %\"^(41)\" %/", "file:\"with space\" file:\"A\" file:\"/\""},
        {"a@b.com user.name@host %40@x", "email:\"a@b.com\" email:\"user.name@host\" email:\"@@x\""},
        {"a:b http://x.y/z?q=1 ftp://u@h/p mailto:a@b", "url:\"a:b\" url:\"http://x.y/z?q=1\" url:\"ftp://u@h/p\" url:\"mailto:a@b\""},
        {"http://a/b%20c", "url:\"http://a/b c\""},
        {"#issue #123-456 ## #", "issue:\"issue\" issue:\"123-456\" issue:\"#\" issue:\"\""},
        {"<tag> </close> <a href=\"x>y\"> <a\nb>", "tag:\"tag\" tag:\"/close\" tag:\"a href=\\\"x>y\\\"\" tag:\"a\\nb\""},
    });
}

// A < can begin a tag or be an operator. Before a closing bracket or at the end of the text it is
// the operator, so [a <] holds two words, while a<b> gives a word and a tag. Bytes from 0x80 up
// count as word characters one by one, which lets UTF-8 names through unchanged. In :a: the
// leading mark decides the type.
TEST_F(ScanTest, Words) {
    check_cases({
        {"a Word a-b a+b a*b a? a! a_b a|b a~b a`b a^b a&b a=b", "word:a word:Word word:a-b word:a+b word:a*b word:a? "
         "word:a! word:a_b word:a|b word:a~b word:a`b word:a^b word:a&b word:a=b"},
        {"a: :a 'a", "set-word:a get-word:a lit-word:a"},
        {"+ - -- ++ -abc +a", "word:+ word:- word:-- word:++ word:-abc word:+a"},
        {"< <= <> << > >= >>", "word:< word:<= word:<> word:<< word:> word:>= word:>>"},
        {"/ // /ref //a /1", "word:/ word:// refinement:ref refinement:/a refinement:1"},
        {"a<b>", "word:a tag:\"b\""},
        // the operator words close a block or paren and end the text
        {"[<] (<) [>] (>)", "[word:<] (word:<) [word:>] (word:>)"},
        {"[<=] (>=) [<>] (<>) [<<] (>>)", "[word:<=] (word:>=) [word:<>] (word:<>) [word:<<] (word:>>)"},
        {"[a <] (1 <)", "[word:a word:<] (integer:1 word:<)"},
        {"<", "word:<"}, {">", "word:>"}, {"<=", "word:<="}, {">=", "word:>="}, {"<>", "word:<>"},
        {"\xE9t\xE9 caf\xC3\xA9 \x80", "word:\xE9t\xE9 word:caf\xC3\xA9 word:\x80"},
        {":a: 'a:", "get-word:a lit-word:a"},
    });
}

// The three spellings have one canonical symbol but keep their own text, so val_word_canon agrees
// where val_word_sym differs. Interning the same spelling again must return the same symbol.
TEST_F(ScanTest, WordsAreInternedAndUnbound) {
    Value* r = scan_source("Abc abc ABC", 11);
    Value* v = val_block_at(r);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(is_word_bound(v + i));
    EXPECT_EQ(val_word_sym(v), intern_word("Abc"));
    EXPECT_EQ(val_word_canon(v), val_word_canon(v + 1));
    EXPECT_EQ(val_word_canon(v + 1), val_word_canon(v + 2));
    EXPECT_NE(val_word_sym(v), val_word_sym(v + 2));
}

// A final colon turns the whole path into a set-path and is not part of the last element. A
// leading tick also moves to the path, but a leading colon stays on the first word. A colon
// followed by more text belongs to the element: a/1:30 ends in a time and a/b:c in a URL.
TEST_F(ScanTest, Paths) {
    check_cases({
        {"a/b/c", "path:[word:a word:b word:c]"},
        {"a/b:", "set-path:[word:a word:b]"},
        {"'a/b", "lit-path:[word:a word:b]"},
        {":a/b", "path:[get-word:a word:b]"},
        {"a/1:", "set-path:[word:a integer:1]"},
        {"a/1/2 a/1:30", "path:[word:a integer:1 integer:2] path:[word:a time:5400s]"},
        {"a/(1 + 2)/b", "path:[word:a (integer:1 word:+ integer:2) word:b]"},
        {"a/:b a/'b", "path:[word:a get-word:b] path:[word:a lit-word:b]"},
        {"a/b:c", "path:[word:a url:\"b:c\"]"},
        {"[a/b]", "[path:[word:a word:b]]"},
    });
}

// A line break is recorded on the value that follows it, or on the end of the block if none does.
// Several breaks in a row leave one mark, and a comment counts as a break even when the text ends
// with it. Before a path the mark goes on the path, not on its first word.
TEST_F(ScanTest, BlocksParensAndNewLines) {
    check_cases({
        {"[] () [a [b (c)]]", "[] () [word:a [word:b (word:c)]]"},
        {"a b\n", "word:a word:b ¶"},
        {"[\na]", "[¶word:a]"},
        {"[a\n]", "[word:a ¶]"},
        {"a\n\n\nb", "word:a ¶word:b"},
        {"a ; comment\nb", "word:a ¶word:b"},
        {"a ; comment at the end", "word:a ¶"},
        {"a\r\nb\rc", "word:a ¶word:b ¶word:c"},
        {"\n[a]", "¶[word:a]"},
        {"x\n  y/z", "word:x ¶path:[word:y word:z]"},
        {"", ""},
        {"  \t ", ""},
    });
}

TEST_F(ScanTest, NulEndsTheText) {
    // The length of 7 covers the bytes after the NUL, so it is the NUL at index 3 and not the
    // length that stops the scan.
    std::string text("a b\0c d", 7);
    EXPECT_EQ(scan_text(text), "word:a word:b");
}

TEST_F(ScanTest, LengthEndsTheTextWithoutATerminator) {
    // The bytes after the length are not part of the text.
    const char text[] = "abc def";
    Value* r = scan_source(text, 5);
    EXPECT_EQ(describe_cells(val_block_at(r)), "word:abc word:d");
    const char quote[] = "\"abc\"";
    ScanState s;
    // Four bytes leave the closing quote just outside the text. The scanner must not see it, so
    // the string is unterminated and classify_token gives the negated type.
    init_scan_state(&s, reinterpret_cast<const uint8_t*>(quote), 4);
    EXPECT_EQ(classify_token(&s), -TOKEN_STRING);
}

TEST_F(ScanTest, OneValueModeStopsAfterTheFirstValue) {
    const char text[] = "\n\n[a b] c";
    ScanState s;
    init_scan_state(&s, reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    s.mode = SCAN_ONE_VALUE;
    Value* r = scan_top_level(&s, 0);
    EXPECT_EQ(describe_cells(val_block_at(r)), "¶[word:a word:b]");
    // Two line feeds and the five characters of [a b] make 7, so begin stands right after the
    // bracket and the caller can go on from there. The line count is 3 for the same two line
    // feeds, and the marker they cause is kept on the block.
    EXPECT_EQ(s.begin - reinterpret_cast<const uint8_t*>(text), 7);
    EXPECT_EQ(s.line, 3u);
}

TEST_F(ScanTest, BodyEndingAtAnEnclosingBracket) {
    const char text[] = "a b] c";
    ScanState s;
    init_scan_state(&s, reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    // Naming the closing character lets a caller scan the inside of a block that is already open.
    // The scan ends at the bracket, so c is not part of the result.
    Value* r = scan_top_level(&s, ']');
    EXPECT_EQ(describe_cells(val_block_at(r)), "word:a word:b");
}

TEST_F(ScanTest, ManyValuesGrowTheScanStack) {
    std::string text;
    // A block follows each multiple of 7, so 5715 values are pending at the top level before the
    // result is made. The nested blocks are scanned while the others wait, and the numbers must
    // still come out in order.
    for (int i = 0; i < 5000; ++i) text += std::to_string(i) + (i % 7 ? " " : " [x] ");
    Value* r = scan_source(text.data(), (uint32_t)text.size());
    Value* v = val_block_at(r);
    int n = 0;
    for (; !is_end(v); ++v) {
        if (val_type(v) == T_BLOCK) continue;
        ASSERT_EQ(val_type(v), T_INTEGER);
        EXPECT_EQ(val_int(v), n++);
    }
    EXPECT_EQ(n, 5000);
}

TEST_F(ScanTest, ValuesSurviveCollectionsDuringTheScan) {
    const std::string text =
        "a [b \"str\" [c {braced} #{0102}] (d %file)] x/y/z 'p/q \"long string here\" <tag> "
        "http://u.rl a@b.c #iss [[[[deep]]]] /ref 1.2.3 $5";
    // Taken with torture mode off, as the reference. The text mixes strings, binaries, nested
    // blocks and paths, so that many allocations happen while earlier values are still unfinished.
    std::string expected = scan_text(text);
    uint64_t collections = gc_stats.collections;
    set_torture_mode(true);
    std::string tortured;
    for (int i = 0; i < 3; ++i) tortured = scan_text(text);
    // Switched off before the checks, so that a failed one does not leave the following tests in
    // this mode.
    set_torture_mode(false);
    // Shows that collections really ran during the scans; without it the comparison would also
    // pass if torture mode did nothing.
    EXPECT_GT(gc_stats.collections, collections + 10);
    EXPECT_EQ(tortured, expected);
}

TEST_F(ScanTest, TheResultIsANewBlockEachScan) {
    // The value is copied out of the returned cell before the second scan. The first block must
    // then still hold a and b, which shows that the second scan built a series of its own.
    Value first = *scan_source("a b", 3);
    Value second = *scan_source("c", 1);
    EXPECT_NE(val_series_handle(&first), val_series_handle(&second));
    EXPECT_EQ(describe_cells(val_block_at(&first)), "word:a word:b");
    EXPECT_EQ(val_index(&second), 0u);
    EXPECT_EQ(val_type(scan_result_cell()), T_BLOCK);
}

// ---- classification ---------------------------------------------------------------------------

TEST_F(ScanTest, ClassifiesTokens) {
    struct TokenCase { const char* text; int type; int length; };
    // A negated type means a malformed token of that kind, with the length covering the part to be
    // reported. Some tokens are only a beginning: a/b gives just the word a, and #[none] gives the
    // two characters #[. A comment and its line end form one line token, so "; x" with CR LF is 5
    // long.
    const TokenCase cases[] = {
        {"", TOKEN_END, 0}, {"\n", TOKEN_LINE, 1}, {"\r\n", TOKEN_LINE, 2}, {"; x\r\ny", TOKEN_LINE, 5},
        {"]", TOKEN_BLOCK_END, 1}, {")", TOKEN_PAREN_END, 1}, {"[", TOKEN_BLOCK, 1}, {"(", TOKEN_PAREN, 1},
        {"word", TOKEN_WORD, 4}, {"w:", TOKEN_SET, 2}, {":w", TOKEN_GET, 2}, {"'w", TOKEN_LIT, 2},
        {"12", TOKEN_INTEGER, 2}, {"1.5", TOKEN_DECIMAL, 3}, {"$1", TOKEN_MONEY, 2}, {"1:00", TOKEN_TIME, 4},
        {"1-Jan-2000", TOKEN_DATE, 10}, {"#\"a\"", TOKEN_CHAR, 4}, {"\"s\" x", TOKEN_STRING, 3},
        {"#{00}", TOKEN_BINARY, 5}, {"1x2", TOKEN_PAIR, 3}, {"1.2.3", TOKEN_TUPLE, 5}, {"%f/g", TOKEN_FILE, 4},
        {"a@b", TOKEN_EMAIL, 3}, {"a:b/c", TOKEN_URL, 5}, {"#x", TOKEN_ISSUE, 2}, {"<t a>", TOKEN_TAG, 5},
        {"/r", TOKEN_REFINE, 2}, {"#[none]", TOKEN_CONSTRUCT, 2}, {"   w", TOKEN_WORD, 1},
        {"a/b", TOKEN_WORD, 1}, {"12/1", TOKEN_INTEGER, 2},
        {".", -TOKEN_WORD, 1}, {"a>b", -TOKEN_WORD, 3}, {"'1", -TOKEN_LIT, 2}, {"@x", -TOKEN_EMAIL, 2},
        {"12a", -TOKEN_INTEGER, 3}, {"}", -TOKEN_STRING, 1}, {"\"abc\ndef", -TOKEN_STRING, 4},
        {"<abc", -TOKEN_TAG, 4}, {"#\"abc", -TOKEN_CHAR, 5}, {"#{ab", -TOKEN_BINARY, 4},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The state is new for each case, because classify_token moves begin past leading spaces.
        // That is why "   w" has length 1.
        ScanState s;
        init_scan_state(&s, reinterpret_cast<const uint8_t*>(c.text), (uint32_t)std::strlen(c.text));
        EXPECT_EQ(classify_token(&s), c.type);
        EXPECT_EQ(s.end - s.begin, c.length);
    }
}

TEST_F(ScanTest, CountsLinesInStringsAndComments) {
    const char text[] = "{a\nb\r\nc} ; x\n\"q\" <t\nu>";
    ScanState s;
    init_scan_state(&s, reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    int types[6];
    // classify_token sets begin and end but does not consume the token; moving begin to end is the
    // caller's part. Five tokens fit the text, so the sixth call happens at its end.
    for (int& t : types) { t = classify_token(&s); s.begin = s.end; }
    EXPECT_EQ(types[0], TOKEN_STRING);
    EXPECT_EQ(types[1], TOKEN_LINE);
    EXPECT_EQ(types[2], TOKEN_STRING);
    EXPECT_EQ(types[3], TOKEN_TAG);
    EXPECT_EQ(types[4], TOKEN_END);
    EXPECT_EQ(s.line, 5u);
}

// ---- syntax errors ----------------------------------------------------------------------------

TEST_F(ScanErrorTest, InvalidTokens) {
    struct ErrorCase { const char* source; const char* arg1; const char* arg2; const char* near; };
    const ErrorCase cases[] = {
        {"1e", "decimal", "1e", "(line 1) 1e"},
        {"a b\n  c 29-Feb-1900 d", "date", "29-Feb-1900", "(line 2) c 29-Feb-1900 d"},
        {"1-Jan-2000/25:00", "date", "1-Jan-2000/25:00", "(line 1) 1-Jan-2000/25:00"},
        {"1/2", "date", "1/2", "(line 1) 1/2"},
        {"1.2.3.4.5.6.7.8.9.10.11", "tuple", "1.2.3.4.5.6.7.8.9.10.11", "(line 1) 1.2.3.4.5.6.7.8.9.10.11"},
        {"255.256.0", "tuple", "255.256.0", "(line 1) 255.256.0"},
        {"#\"^(escape)\"", "char", "#\"^(escape)\"", "(line 1) #\"^(escape)\""},
        {"#\"ab\"", "char", "#\"ab\"", "(line 1) #\"ab\""},
        {"x \"abc\ny", "string", "\"abc", "(line 1) x \"abc"},
        {"x }", "string", "}", "(line 1) x }"},
        {"#{0F0}", "binary", "#{0F0}", "(line 1) #{0F0}"},
        {"2#{0101}", "binary", "2#{0101}", "(line 1) 2#{0101}"},
        {"64#{QQ=}", "binary", "64#{QQ=}", "(line 1) 64#{QQ=}"},
        {"64#{Q===}", "binary", "64#{Q===}", "(line 1) 64#{Q===}"},
        {"8#{00}", "binary", "8#{00}", "(line 1) 8#{00}"},
        {"#{zz}", "binary", "#{zz}", "(line 1) #{zz}"},
        {".", "word", ".", "(line 1) ."},
        {"a.b", "word", "a.b", "(line 1) a.b"},
        {"a>b", "word", "a>b", "(line 1) a>b"},
        {"a%b", "word", "a%b", "(line 1) a%b"},
        {"\\a", "word", "\\a", "(line 1) \\a"},
        {"'1", "word-lit", "'1", "(line 1) '1"},
        {"'+1", "word", "'+1", "(line 1) '+1"},
        {"''a", "word", "''a", "(line 1) ''a"},
        {":'a", "word", ":'a", "(line 1) :'a"},
        {":", "word-get", ":", "(line 1) :"},
        {"'", "word-lit", "'", "(line 1) '"},
        {"a.b:", "word", "a.b:", "(line 1) a.b:"},
        {"@x", "email", "@x", "(line 1) @x"},
        {"a@b@c", "email", "a@b@c", "(line 1) a@b@c"},
        {"%", "file", "%", "(line 1) %"},
        {"%a%00b", "file", "%a%00b", "(line 1) %a%00b"},
        {"%a:b", "file", "%a:b", "(line 1) %a:b"},
        {"http://a%zz", "url", "http://a%zz", "(line 1) http://a%zz"},
        {"12a", "integer", "12a", "(line 1) 12a"},
        {"13:00PM", "time", "13:00PM", "(line 1) 13:00PM"},
        {"1:30.5AM", "time", "1:30.5AM", "(line 1) 1:30.5AM"},
        {"596523:0", "time", "596523:0", "(line 1) 596523:0"},
        {"1:", "time", "1:", "(line 1) 1:"},
        {"1x", "pair", "1x", "(line 1) 1x"},
        {"USDX$1", "money", "USDX$1", "(line 1) USDX$1"},
        {"$", "money", "$", "(line 1) $"},
        {"<abc", "tag", "<abc", "(line 1) <abc"},
        {"<=a", "word", "<=a", "(line 1) <=a"},
        {"a/ b", "path", "a", "(line 1) a/ b"},
        {"a/b/", "path", "b", "(line 1) a/b/"},
        {"1-Jan-2000/10:00+13:15", "date", "1-Jan-2000/10:00+13:15", "(line 1) 1-Jan-2000/10:00+13:15"},
        {"1-Jan-2000/10:00+1230", "date", "1-Jan-2000/10:00+1230", "(line 1) 1-Jan-2000/10:00+1230"},
        {"31-Apr-2000", "date", "31-Apr-2000", "(line 1) 31-Apr-2000"},
        {"1-Ja-2000", "date", "1-Ja-2000", "(line 1) 1-Ja-2000"},
        {"1-Jan/2000", "date", "1-Jan/2000", "(line 1) 1-Jan/2000"},
        {"1-13-2000", "date", "1-13-2000", "(line 1) 1-13-2000"},
        {"1-Jan-16384", "date", "1-Jan-16384", "(line 1) 1-Jan-16384"},
        {"#[integer! 1]", "construct", "#[integer! 1]", "(line 1) #[integer! 1]"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.source);
        // The expected near texts depend on the token's whole line, so adding words to a source
        // means changing the last column too. For a path that ends in a slash, arg2 is the last
        // element read: a/b/ reports b.
        Raised r = scan_error(c.source);
        EXPECT_EQ(r.code, ERR_INVALID_SYNTAX);
        EXPECT_EQ(r.arg1, c.arg1);
        EXPECT_EQ(r.arg2, c.arg2);
        EXPECT_EQ(r.near, c.near);
    }
}

TEST_F(ScanErrorTest, MissingClosingCharacters) {
    // arg1 says what was met and arg2 which character was missing. In [a) the paren end is met
    // while ] is still wanted. A closing character with nothing open, as in a lone ), reports its
    // opening partner instead.
    struct ErrorCase { const char* source; const char* arg1; const char* arg2; const char* near; };
    const ErrorCase cases[] = {
        {"[a", "end-of-script", "]", "(line 1) [a"},
        // Reported at the line where the block began.
        {"x\n  [a\nb c", "end-of-script", "]", "(line 2) [a"},
        {"(a [b]", "end-of-script", ")", "(line 1) (a [b]"},
        {"a\n]", "end-of-block", "[", "(line 2) ]"},
        {")", "end-of-paren", "(", "(line 1) )"},
        {"[a)", "end-of-paren", "]", "(line 1) [a)"},
        {"(a]", "end-of-block", ")", "(line 1) (a]"},
        {"a/(b", "end-of-script", ")", "(line 1) a/(b"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.source);
        Raised r = scan_error(c.source);
        EXPECT_EQ(r.code, ERR_MISSING);
        EXPECT_EQ(r.arg1, c.arg1);
        EXPECT_EQ(r.arg2, c.arg2);
        EXPECT_EQ(r.near, c.near);
    }
}

TEST_F(ScanErrorTest, InfiniteNumbersOverflow) {
    for (const char* text : {"1e400", "-1.5e999", "$1e5"}) {
        SCOPED_TRACE(text);
        Raised r = scan_error(text);
        // The first two have a valid form but a value too large for a double, so they overflow.
        // The third already fails as a token.
        if (std::strcmp(text, "$1e5") == 0) {
            EXPECT_EQ(r.code, ERR_INVALID_SYNTAX);  // money has no exponent
        } else {
            EXPECT_EQ(r.code, ERR_OVERFLOW);
        }
    }
}

TEST_F(ScanErrorTest, DeepNestingRaisesStackOverflow) {
    // Four kinds of nesting are tried, as each could descend by its own route: blocks, parens, a
    // paren inside a path, and constructs. 100000 open levels must end in a raised error and not
    // in a crash of the process.
    for (const char* open : {"[", "(", "a/(", "#[block! "}) {
        SCOPED_TRACE(open);
        std::string text;
        for (int i = 0; i < 100000; ++i) text += open;
        EXPECT_EQ(scan_error(text).code, ERR_STACK_OVERFLOW);
    }
    // Still fine after an overflow, and moderate nesting loads.
    std::string nested = std::string(500, '[') + std::string(500, ']');
    // A code of -1 means that nothing was raised. Running this after the overflows also shows that
    // the restored state can scan again.
    EXPECT_EQ(scan_error(nested).code, -1);
}

TEST_F(ScanErrorTest, EveryTruncationOfLiteralsScansOrRaises) {
    const std::string texts[] = {
        "[a b/c: 'd/e :f/g (1 + 2) #[none] \"str^(41)\" {br{ac}es} #{0A0B} 64#{QUJD} 2#{01010101}]",
        "1-Jan-2000/10:30:00.5+8:00 $1'000.50 USD$1 1:30:45.5PM 1.2.3 10x20 #\"^(esc)\" <a \"b>\" c>",
        "%\"f i\" %a/b%20c http://x.y/z a@b.c #issue /ref ;comment\r\n1e10 -2147483648",
    };
    for (const std::string& text : texts) {
        // The range includes 0 and the full length, so both the empty text and the whole literal
        // line are tried. The other cuts fall inside tokens, escapes and brackets.
        for (size_t n = 0; n <= text.size(); ++n) {
            // Exactly n bytes, no terminator after them.
            std::vector<char> bytes(text.begin(), text.begin() + (long)n);
            CatchFrame frame;
            try {
                // The vector holds no byte beyond n, so a memory checker can catch a read past the
                // length. At n = 0 data() may be null, and scan_source must not read through it.
                scan_source(bytes.data(), (uint32_t)n);
            } catch (const RaisedError&) {
                frame.restore();
                int code = val_error_code(thrown_error);
                // A cut literal may scan as something shorter or raise one of these two codes. An
                // overflow or another kind of error would mean that the scanner misread the
                // shortened text.
                EXPECT_TRUE(code == ERR_INVALID_SYNTAX || code == ERR_MISSING) << text.substr(0, n);
            }
        }
    }
}

// ---- literal builders -------------------------------------------------------------------------

using Builder = const uint8_t* (*)(const uint8_t*, uint32_t, Value*);

// A builder returns the position after the last character it used, or null for text that is not
// its literal. This allows partial reads: scan_time takes 5 characters of 10:30+8:00 and leaves
// the zone, and scan_date takes 10 of 1-Jan-2000xyz. Elsewhere, leftover characters make the
// literal invalid, as in scan_decimal with 1.5x.
struct BuilderCase {
    Builder builder;
    const char* text;
    const char* value;  // null: not a valid literal
    int consumed;       // characters read when valid (-1: all)
};

TEST_F(ScanTest, LiteralBuildersKeepTheirContracts) {
    const BuilderCase cases[] = {
        {scan_integer, "12", "integer:12", -1},
        {scan_integer, "-0012", "integer:-12", -1},
        {scan_integer, "1.5", nullptr, 0},
        {scan_integer, "", nullptr, 0},
        {scan_integer, "-", nullptr, 0},
        {scan_integer, "99999999999", "decimal:99999999999", -1},
        {scan_integer, "11111111111111111111111111111111111111111111111111111111111111111", nullptr, 0},
        {scan_decimal, "1", "decimal:1", -1},
        {scan_decimal, "-.5E2", "decimal:-50", -1},
        {scan_decimal, ".", nullptr, 0},
        {scan_decimal, "1e+", nullptr, 0},
        {scan_decimal, "1.5x", nullptr, 0},
        {scan_money, "$1", "money:$1", -1},
        {scan_money, "1", nullptr, 0},
        {scan_money, "$", nullptr, 0},
        {scan_money, "ab$.5", "money:AB$0.5", -1},
        {scan_time, "1:30xyz", "time:5400s", 4},
        {scan_time, "10:30+8:00", "time:37800s", 5},
        {scan_time, "1", nullptr, 0},
        {scan_time, "1:", nullptr, 0},
        {scan_time, "1:2:", nullptr, 0},
        {scan_time, "99999999999999999999:1", nullptr, 0},
        {scan_time, "0:99999999999999999999", nullptr, 0},
        {scan_date, "1-Jan-2000xyz", "date:1-1-2000", 10},
        {scan_date, "1-Jan-2000 rest", nullptr, 0},
        {scan_date, "1 Jan 2000 10:30", "date:1-1-2000/37800s", -1},
        {scan_date, "1.1.2000", "date:1-1-2000", -1},
        {scan_date, "2000/2/29", "date:29-2-2000", -1},
        {scan_date, "2000/2/30", nullptr, 0},
        {scan_date, "1-Jan-2000/10:00/+1:00", "date:1-1-2000/36000s/z2", -1},
        {scan_date, "-1-Jan-2000", nullptr, 0},
        {scan_date, "1-Jan", nullptr, 0},
        {scan_date, "1-Jan-2000/-1:00", nullptr, 0},
        {scan_date, "1-Jan-2000/10:00+", nullptr, 0},
        {scan_date, "1-Jan-2000/10:00+1:15", nullptr, 0},
        {scan_char_token, "#\"x\"", "char:120", -1},
        {scan_char_token, "x", nullptr, 0},
        {scan_string_token, "\"a\" b", nullptr, 0},
        {scan_string_token, "{a}", "string:\"a\"", -1},
        {scan_binary_token, "#{0102}", "binary:#0102", -1},
        {scan_binary_token, "#{01}02}", nullptr, 0},
        {scan_binary_token, "99999999999999999999#{}", nullptr, 0},
        {scan_pair_token, "1x2", "pair:1x2", -1},
        {scan_pair_token, "x2", "pair:0x2", -1},
        {scan_pair_token, "2147483648x1", nullptr, 0},
        {scan_pair_token, "-2147483648x2147483647", "pair:-2147483648x2147483647", -1},
        {scan_pair_token, "1x2x3", nullptr, 0},
        {scan_tuple_token, "1", "tuple:1", -1},
        {scan_tuple_token, "1.-2.3", nullptr, 0},
        {scan_tuple_token, "1.2.a", nullptr, 0},
        {scan_file_token, "%a(b", nullptr, 0},
        {scan_file_token, "%\"a\"b", nullptr, 0},
        {scan_email_token, "ab", nullptr, 0},
        {scan_url_token, "a%4", nullptr, 0},
        {scan_url_token, "a%41", "url:\"aA\"", -1},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t n = (uint32_t)std::strlen(c.text);
        const uint8_t* text = reinterpret_cast<const uint8_t*>(c.text);
        Value out;
        // Gives the cell a defined value first, so if a builder returned a position but stored
        // nothing, the text would be none and the comparison would fail.
        set_none(&out);
        const uint8_t* end = c.builder(text, n, &out);
        if (!c.value) {
            EXPECT_EQ(end, nullptr);
            // For a refused text only the null result is checked. The content of out is left open,
            // so callers should not read it after a null.
            continue;
        }
        ASSERT_NE(end, nullptr);
        // -1 stands for the whole text, and n is then used in its place.
        EXPECT_EQ(end - text, c.consumed < 0 ? (long)n : c.consumed);
        EXPECT_EQ(describe(&out), c.value);
    }
}

TEST_F(ScanTest, BinaryDecoderForDebase) {
    struct DecodeCase { const char* text; int base; const char* value; };
    // In base 64 the characters must make whole groups of four, padding included, so QQ alone
    // fails where QUI= succeeds. The byte 0xA0 is skipped like a space, but 0x80 is an error.
    const DecodeCase cases[] = {
        {"QUJD", 64, "binary:#414243"}, {"QUI=", 64, "binary:#4142"}, {"QQ", 64, nullptr},
        {"QQ=x", 64, nullptr}, {"QU\xA0JD", 64, "binary:#414243"}, {"QU\x80JD", 64, nullptr},
        {"ff 00", 16, "binary:#FF00"}, {"f", 16, nullptr}, {"0000000011111111", 2, "binary:#00FF"},
        {"01", 8, nullptr}, {"", 16, "binary:#"}, {"AB}CD", 16, "binary:#AB"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.text);
        Series* s = nullptr;
        // The fourth argument is a character that ends the data early, or -1 for none. It is given
        // only for base 16 here, so AB}CD yields the single byte AB.
        bool ok = decode_binary_base(reinterpret_cast<const uint8_t*>(c.text), (uint32_t)std::strlen(c.text),
                                     c.base, c.base == 16 ? '}' : -1, &s);
        if (!c.value) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        // The decoder delivers a bare series; it is wrapped as a binary from index 0 so that
        // describe can print it.
        Value v;
        set_series_value(&v, T_BINARY, s, 0);
        EXPECT_EQ(describe(&v), c.value);
    }
}

// ---- the shared tables and text helpers ----------------------------------------------------------

TEST_F(ScanTest, CharacterClasses) {
    struct ClassCase { int c; uint8_t cls; uint8_t value; };
    // What the second number means depends on the class: which delimiter or special character it
    // is, or the value of a digit. Letters carry their hexadecimal value, so A gives 10 and f
    // gives 15. The value 0 marks a word character that is not a hex digit, as with g.
    const ClassCase cases[] = {
        {0, CLASS_DELIMIT, DELIMIT_END}, {' ', CLASS_DELIMIT, DELIMIT_SPACE}, {'\t', CLASS_DELIMIT, DELIMIT_SPACE},
        {0x7F, CLASS_DELIMIT, DELIMIT_SPACE}, {0xA0, CLASS_DELIMIT, DELIMIT_SPACE}, {'\n', CLASS_DELIMIT, DELIMIT_LF},
        {'\r', CLASS_DELIMIT, DELIMIT_CR}, {'(', CLASS_DELIMIT, 4}, {')', CLASS_DELIMIT, 5}, {'[', CLASS_DELIMIT, 6},
        {']', CLASS_DELIMIT, 7}, {'{', CLASS_DELIMIT, 8}, {'}', CLASS_DELIMIT, 9}, {'"', CLASS_DELIMIT, 10},
        {'/', CLASS_DELIMIT, 11}, {';', CLASS_DELIMIT, 12}, {'@', CLASS_SPECIAL, 0}, {'%', CLASS_SPECIAL, 1},
        {'\\', CLASS_SPECIAL, 2}, {':', CLASS_SPECIAL, 3}, {'\'', CLASS_SPECIAL, 4}, {'<', CLASS_SPECIAL, 5},
        {'>', CLASS_SPECIAL, 6}, {'+', CLASS_SPECIAL, 7}, {'-', CLASS_SPECIAL, 8}, {'.', CLASS_SPECIAL, 10},
        {',', CLASS_SPECIAL, 11}, {'#', CLASS_SPECIAL, 12}, {'$', CLASS_SPECIAL, 13}, {'A', CLASS_WORD, 10},
        {'f', CLASS_WORD, 15}, {'g', CLASS_WORD, 0}, {'!', CLASS_WORD, 0}, {'^', CLASS_WORD, 0},
        {'~', CLASS_WORD, 0}, {0x80, CLASS_WORD, 0}, {0xFF, CLASS_WORD, 0}, {'0', CLASS_NUMBER, 0},
        {'9', CLASS_NUMBER, 9},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(char_class((uint8_t)c.c), c.cls);
        EXPECT_EQ(char_class_value((uint8_t)c.c), c.value);
    }
}

TEST_F(ScanTest, CaseMapsAreInverse) {
    const int pairs[][2] = {{'a', 'A'}, {'z', 'Z'}, {0xE0, 0xC0}, {0xFE, 0xDE}, {0x9A, 0x8A}, {0x9D, 0x8D},
                            {0x9E, 0x8E}, {0xFF, 0x9F}};
    // Checked in both directions, since the two maps are separate tables. The pairs go beyond
    // ASCII, where the distance is not constant: 0xE0 and 0xC0 are 32 apart, 0xFF and 0x9F are 96.
    for (const auto& p : pairs) {
        SCOPED_TRACE(p[0]);
        EXPECT_EQ(upper_case_map[p[0]], p[1]);
        EXPECT_EQ(lower_case_map[p[1]], p[0]);
    }
    // These have no partner, so both maps must return them unchanged, although 0xF7 and 0xD7 lie
    // in the middle of the accented letters, 32 apart like a pair.
    for (int c : {0xF7, 0xD7, 0x9C, 0x8C, (int)'1', (int)'@', (int)'[', 0xA0}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(upper_case_map[c], c);
        EXPECT_EQ(lower_case_map[c], c);
    }
    // Wherever one map changes a character, the other must lead back to it. This rules out two
    // characters folding to the same partner; those that a map leaves alone are passed over.
    for (int c = 0; c < 256; ++c) {
        if (upper_case_map[c] != c) {
            EXPECT_EQ(lower_case_map[upper_case_map[c]], c) << c;
        }
        if (lower_case_map[c] != c) {
            EXPECT_EQ(upper_case_map[lower_case_map[c]], c) << c;
        }
    }
}

TEST_F(ScanTest, Base64Map) {
    EXPECT_EQ(base64_decode_map['A'], 0);
    EXPECT_EQ(base64_decode_map['a'], 26);
    EXPECT_EQ(base64_decode_map['0'], 52);
    EXPECT_EQ(base64_decode_map['+'], 62);
    EXPECT_EQ(base64_decode_map['/'], 63);
    // The padding sign maps to 0, the same as A, so a decoder cannot recognise padding from this
    // table and must look at the character itself.
    EXPECT_EQ(base64_decode_map['='], 0);
    // Skipped characters are ignored within the data, while invalid ones make it fail. Both marks
    // must differ from the values 0 to 63.
    for (int c : {'\b', '\t', '\n', '\f', '\r', ' ', '\''}) EXPECT_EQ(base64_decode_map[c], BASE64_SKIP) << c;
    for (int c : {0, (int)'!', (int)'-', (int)'_', (int)'~', 0x7F}) EXPECT_EQ(base64_decode_map[c], BASE64_INVALID) << c;
}

TEST_F(ScanTest, TextComparison) {
    EXPECT_EQ(compare_nocase("Hello", "hELLO"), 0);
    EXPECT_LT(compare_nocase("abc", "abd"), 0);
    // When one text is the beginning of the other, the longer one is greater. The next case checks
    // that accented letters fold through the case maps, not just A to Z.
    EXPECT_GT(compare_nocase("abc", "AB"), 0);
    EXPECT_EQ(compare_nocase("\xC9t\xC9", "\xE9T\xE9"), 0);
    EXPECT_EQ(compare_nocase_n("abcX", "ABCy", 3), 0);
    EXPECT_NE(compare_nocase_n("abcX", "ABCy", 4), 0);
    const uint8_t text[] = "ZAVIL [x]";
    // A match returns the place after the prefix, so the caller can go on reading from there; a
    // mismatch returns null.
    EXPECT_EQ(match_prefix_nocase(text, "zavil"), text + 5);
    EXPECT_EQ(match_prefix_nocase(text, "zavilx"), nullptr);
    EXPECT_TRUE(match_month_name("January", reinterpret_cast<const uint8_t*>("JAN-"), 3));
    // The given length must not exceed the name's: Mayo is refused for May, while the first three
    // letters of JAN- are enough for January.
    EXPECT_FALSE(match_month_name("May", reinterpret_cast<const uint8_t*>("Mayo"), 4));
}

TEST_F(ScanTest, HexDigitsAndUrlEscapes) {
    uint32_t v = 0;
    const uint8_t* hex = reinterpret_cast<const uint8_t*>("1aF9g");
    // The last two arguments are the least and greatest number of digits. The text has four before
    // the g, and the result points at the g.
    EXPECT_EQ(scan_hex_digits(hex, &v, 1, 8), hex + 4);
    EXPECT_EQ(v, 0x1AF9u);
    // A run longer than the maximum fails and is not cut to fit, and one shorter than the minimum
    // fails as well. A maximum of 9 is refused outright, since 8 digits already fill the 32-bit
    // result.
    EXPECT_EQ(scan_hex_digits(hex, &v, 1, 3), nullptr);
    EXPECT_EQ(scan_hex_digits(hex, &v, 5, 8), nullptr);
    EXPECT_EQ(scan_hex_digits(hex, &v, 1, 9), nullptr);

    const uint8_t url[] = "a%41%4%00";
    const uint8_t* p = url;
    const uint8_t* end = url + sizeof url - 1;
    EXPECT_EQ(decode_url_char(&p, end), 'a');
    EXPECT_EQ(decode_url_char(&p, end), 'A');
    // Zero is the sign of a bad escape, which is why %00 cannot be a valid one. After the failure
    // p has moved past the percent sign only, from index 4 to 5.
    EXPECT_EQ(decode_url_char(&p, end), 0u);  // %4 is malformed
    EXPECT_EQ(p, url + 5);
    // Set by hand to the start of %00, since the failed call left p on the digit 4.
    p = url + 6;
    EXPECT_EQ(decode_url_char(&p, end), 0u);  // %00
    const uint8_t* short_escape = url + 1;
    // The end lies before the second digit, although the byte there is a valid one. The escape
    // must be judged by the end given, not by what follows it.
    EXPECT_EQ(decode_url_char(&short_escape, url + 3), 0u);  // %4 cut by the end
}

// These texts reach users as the first argument of syntax errors, as the tables above show. The
// array is indexed by token type, so a new type needs its name at the matching place.
TEST_F(ScanTest, TokenTypeNames) {
    EXPECT_STREQ(token_type_names[TOKEN_END], "end-of-script");
    EXPECT_STREQ(token_type_names[TOKEN_SET], "word-set");
    EXPECT_STREQ(token_type_names[TOKEN_PATH], "path");
    EXPECT_STREQ(token_type_names[TOKEN_REFINE], "refine");
    EXPECT_STREQ(token_type_names[TOKEN_CONSTRUCT], "construct");
}

}  // namespace
