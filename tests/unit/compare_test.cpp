// Value order, the searches and the sort engine: stability, the comparator
// forms, and what a comparator that raises or changes the series leaves behind.
#include "core/compare.h"
#include "core/find.h"
#include "core/natives.h"
#include "core/symbols.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

Value integer(int32_t n) { Value v; set_integer(&v, n); return v; }
Value decimal(double d) { Value v; set_decimal(&v, d); return v; }
Value none() { Value v; set_none(&v); return v; }
Value logic(bool b) { Value v; set_logic(&v, b); return v; }
Value character(uint32_t c) { Value v; set_char(&v, c); return v; }
// The length comes from strlen, so the text ends at the first zero byte. The type is a parameter
// because the same bytes can also make a T_FILE value.
Value text(const char* s, uint8_t type = T_STRING) {
    Value v;
    set_series_value(&v, type, make_string(s, (uint32_t)std::strlen(s)), 0);
    return v;
}
Value block(std::initializer_list<Value> cells) {
    std::vector<Value> c(cells);
    Value v;
    set_series_value(&v, T_BLOCK, make_block(c.data(), (uint32_t)c.size()), 0);
    return v;
}
Value word(const char* spelling) { Value v; init_word_cell(&v, intern_word(spelling)); return v; }

// A value made by evaluating source text (functions, blocks with nesting).
Value evaluate(const char* source) { return *do_string_global(source); }

std::string string_of(const Value& v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(&v)), val_length(&v));
}
// A cell that is not an integer becomes -999 instead of being skipped, so positions in the vector
// still match positions in the block.
std::vector<int32_t> integers_of(const Value& v) {
    std::vector<int32_t> out;
    for (const Value* c = val_block_at(&v); !is_end(c); ++c) out.push_back(val_type(c) == T_INTEGER ? val_int(c) : -999);
    return out;
}

struct Outcome {
    bool raised = false;
    int code = 0;
};

// Calls `sort` through the series handler; the frame holds the refinements given.
struct SortCall {
    // Slot 0 is the series, 1 the case flag, 2 and 3 the skip flag and size, 4 and 5 the compare
    // flag and comparator, 8 the all flag and 9 the reverse flag. Slots 6 and 7 stay none here.
    Value frame[10];
    explicit SortCall(const Value& series) {
        for (Value& v : frame) set_none(&v);
        frame[0] = series;
    }
    SortCall& with_case() { frame[1] = logic(true); return *this; }
    SortCall& skip(int32_t n) { frame[2] = logic(true); frame[3] = integer(n); return *this; }
    SortCall& compare(const Value& c) { frame[4] = logic(true); frame[5] = c; return *this; }
    SortCall& all() { frame[8] = logic(true); return *this; }
    SortCall& reverse() { frame[9] = logic(true); return *this; }
    // The sort works in place on the series that frame[0] shares with the caller's value, so tests
    // read the result from their own value. The frame cells are protected because a comparator can
    // run code that allocates. A raise comes back as a RaisedError; the catcher is restored before
    // the code is read from thrown_error. Without a raise, the outcome keeps raised false and code
    // 0.
    Outcome run() {
        Outcome out;
        GcProtectScope scope;
        for (Value& v : frame) push_gc_protect(&v);
        CatchFrame catcher;
        try {
            series_actions(frame, A_SORT);
        } catch (const RaisedError&) {
            catcher.restore();
            out.raised = true;
            out.code = val_error_code(thrown_error);
        }
        return out;
    }
};

class Compare : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, since gtest builds a new fixture per test; evaluate needs the
        // booted system to run source text.
        boot_full();
    }
};

TEST_F(Compare, OrdersByTypeNumberButMixesIntegersAndDecimals) {
    // The difference does not fit 32 bits: 2147483647 - (-2) would wrap to -2147483647 and give
    // the wrong sign, so a comparison by plain 32-bit subtraction fails here.
    Value a = integer(2147483647), b = integer(-2);
    EXPECT_GT(compare_values(&a, &b, false), 0);
    Value one = integer(1), one_point_oh = decimal(1.0), two_five = decimal(2.5);
    EXPECT_EQ(compare_values(&one, &one_point_oh, false), 0);
    EXPECT_LT(compare_values(&one, &two_five, false), 0);
    Value s = text("a"), w = word("a");
    // For values of unlike types the exact result is checked, not just its sign: it is the
    // difference of the two type numbers, whatever the contents.
    EXPECT_EQ(compare_values(&s, &w, false), T_STRING - T_WORD);
    Value n1 = none(), n2 = none();
    EXPECT_EQ(compare_values(&n1, &n2, true), 0);
}

TEST_F(Compare, LetterCaseCountsOnlyWithTheCaseFlag) {
    Value upper = text("ABC"), lower = text("abc"), longer = text("abcd");
    EXPECT_EQ(compare_values(&upper, &lower, false), 0);
    // By byte value 'A' is 65 and 'a' is 97, so with the flag set the upper case text is the
    // smaller one.
    EXPECT_LT(compare_values(&upper, &lower, true), 0);
    EXPECT_LT(compare_values(&lower, &longer, false), 0);
    Value ca = character('a'), cA = character('A');
    EXPECT_EQ(compare_values(&ca, &cA, false), 0);
    EXPECT_GT(compare_values(&ca, &cA, true), 0);
}

TEST_F(Compare, ShorterBlockIsSmallerAndPastTailReadsAsEmpty) {
    Value shorter = block({integer(1), integer(2)});
    Value longer = block({integer(1), integer(2), integer(3)});
    EXPECT_LT(compare_blocks(&shorter, &longer, false), 0);
    EXPECT_GT(compare_blocks(&longer, &shorter, false), 0);
    // past is a copy of the cell on the same block, so moving its index leaves longer at its own
    // position.
    Value empty = block({}), past = longer;
    set_val_index(&past, 10);  // a position past the tail compares as an empty block
    EXPECT_EQ(compare_blocks(&past, &empty, false), 0);
}

TEST_F(Compare, DefaultSortIsStableForEqualKeys) {
    // Records [key tag]: equal keys keep their order, with and without /reverse.
    Value records = evaluate("[2 a 1 b 2 c 1 d 2 e]");
    // The skip size makes two cells one record, and without /all the key alone is compared. The
    // words are therefore free to show in which order equal keys came out.
    ASSERT_FALSE(SortCall(records).skip(2).run().raised);
    Value expected = evaluate("[1 b 1 d 2 a 2 c 2 e]");
    EXPECT_EQ(compare_values(&records, &expected, true), 0);

    Value again = evaluate("[2 a 1 b 2 c 1 d 2 e]");
    ASSERT_FALSE(SortCall(again).skip(2).reverse().run().raised);
    // Reversing flips the comparison, not the finished result: the 2s come first but still read a,
    // c, e. Turning the sorted block around would give e, c, a.
    Value reversed = evaluate("[2 a 2 c 2 e 1 b 1 d]");
    EXPECT_EQ(compare_values(&again, &reversed, true), 0);
}

TEST_F(Compare, ManyEqualKeysKeepTheirOriginalOrder) {
    // 1,000 records whose keys take three values; tags number the original order.
    std::string source = "[";
    // As 7 % 3 is 1, the key equals i % 3: records 0, 3 and 6 share key 0, records 1, 4 and 7
    // share key 1.
    for (int i = 0; i < 1000; ++i) source += std::to_string(i * 7 % 3) + " " + std::to_string(i) + " ";
    source += "]";
    Value records = evaluate(source.c_str());
    GcProtectScope scope;
    push_gc_protect(&records);
    ASSERT_FALSE(SortCall(records).skip(2).run().raised);
    std::vector<int32_t> v = integers_of(records);
    ASSERT_EQ(v.size(), 2000u);
    // Keys sit at even positions and tags at odd ones. At i = 2 the keys are v[0] and v[2] and
    // their tags v[1] and v[3]; tags must rise within a run of equal keys.
    for (size_t i = 2; i < v.size(); i += 2) {
        ASSERT_LE(v[i - 2], v[i]) << "keys out of order at " << i;
        if (v[i - 2] == v[i]) {
            ASSERT_LT(v[i - 1], v[i + 1]) << "equal keys swapped at " << i;
        }
    }
}

TEST_F(Compare, ComparatorThatRaisesLeavesTheSeriesAsItWas) {
    Value series = evaluate("[5 3 9 1 7]");
    // The division fails once 1 arrives as the first argument, which can be after other
    // comparisons have been answered. The series must still show its original order, not a
    // half-sorted one, and the comparator's own error must reach the caller.
    Value raising = evaluate("func [a b] [if a = 1 [1 / 0] a < b]");
    GcProtectScope scope;
    push_gc_protect(&series);
    push_gc_protect(&raising);
    Outcome out = SortCall(series).compare(raising).run();
    EXPECT_TRUE(out.raised);
    EXPECT_EQ(out.code, ERR_ZERO_DIVIDE);
    EXPECT_EQ(integers_of(series), (std::vector<int32_t>{5, 3, 9, 1, 7}));
}

TEST_F(Compare, ComparatorResultsOtherThanLogicOrIntegerRaise) {
    Value series = evaluate("[2 1]");
    // Two different misfits share one error code: a function whose answer is a string, and a
    // function that takes one argument where the sort has two records to pass.
    Value answers_text = evaluate("func [a b] [\"yes\"]");
    Value one_argument = evaluate("func [a] [true]");
    GcProtectScope scope;
    push_gc_protect(&series);
    push_gc_protect(&answers_text);
    push_gc_protect(&one_argument);
    EXPECT_EQ(SortCall(series).compare(answers_text).run().code, ERR_INVALID_ARG);
    EXPECT_EQ(SortCall(series).compare(one_argument).run().code, ERR_INVALID_ARG);
    EXPECT_EQ(integers_of(series), (std::vector<int32_t>{2, 1}));
}

TEST_F(Compare, ComparatorThatEmptiesTheSeriesRaisesInsteadOfReadingIt) {
    // The source also binds the word s to this series, which is how the comparator's clear reaches
    // the very cells being sorted.
    Value series = evaluate("s: [5 4 3 2 1 0]");
    Value clearing = evaluate("func [a b] [clear s  a < b]");
    GcProtectScope scope;
    push_gc_protect(&series);
    push_gc_protect(&clearing);
    Outcome out = SortCall(series).compare(clearing).run();
    EXPECT_TRUE(out.raised);
    EXPECT_EQ(out.code, ERR_PAST_END);
    // The comparator's own change stays: the series is left empty, and the sort must not write the
    // old cells back.
    EXPECT_EQ(val_tail(&series), 0u);
}

TEST_F(Compare, ComparatorThatGrowsTheSeriesStillSortsThePart) {
    // Appending moves the cells to a new allocation while the sort runs.
    Value series = evaluate("g: [5 4 3 2 1]");
    // Each call appends 50 zeros behind the five cells the sort began with. The zeros are smaller
    // than the sorted values, yet they must not move into the first five places.
    Value growing = evaluate("func [a b] [loop 50 [append g 0]  a < b]");
    GcProtectScope scope;
    push_gc_protect(&series);
    push_gc_protect(&growing);
    ASSERT_FALSE(SortCall(series).compare(growing).run().raised);
    std::vector<int32_t> v = integers_of(series);
    // Must be an ASSERT: with fewer than five values, begin() + 5 below would be an invalid
    // iterator.
    ASSERT_GT(v.size(), 5u);
    EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + 5), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(Compare, ComparatorFunctionWithAllGetsWholeRecords) {
    Value series = evaluate("[1 b 1 a 0 c]");
    // With /all the function receives a record as a block, so second can reach the field after the
    // key. The order a, b, c puts the record with key 0 last, which a sort by the first field
    // would put first.
    Value by_second = evaluate("func [a b] [(second a) < (second b)]");
    GcProtectScope scope;
    push_gc_protect(&series);
    push_gc_protect(&by_second);
    ASSERT_FALSE(SortCall(series).skip(2).all().compare(by_second).run().raised);
    Value expected = evaluate("[1 a 1 b 0 c]");
    EXPECT_EQ(compare_values(&series, &expected, true), 0);
}

TEST_F(Compare, CompareSpecFieldsRangesAndFlags) {
    struct Case { const char* data; const char* spec; const char* expected; };
    // Field numbers in a spec count from 1, and reverse turns the direction of the field after it.
    // In [1 reverse 2] the two a records tie on field 1, so field 2 decides downwards: 3 before 1,
    // then b. With [case 1] "B" (66) stays before "a" (97).
    const Case cases[] = {
        {"[[b 2] [a 3] [a 1]]", "[1 2]", "[[a 1] [a 3] [b 2]]"},
        {"[[b 2] [a 3] [a 1]]", "[1 reverse 2]", "[[a 3] [a 1] [b 2]]"},
        {"[[b 2] [a 3] [a 1]]", "[2]", "[[a 1] [b 2] [a 3]]"},
        {"[[b 2 x] [a 3 y] [a 1 z]]", "[to 2]", "[[a 1 z] [a 3 y] [b 2 x]]"},
        {"[[1] [1]]", "[all]", "[[1] [1]]"},
        {"[[1 2] [1]]", "[all]", "[[1] [1 2]]"},
        {"[[\"B\"] [\"a\"]]", "[case 1]", "[[\"B\"] [\"a\"]]"},
        {"[[2] [1]]", "[1 to 2000000000]", "[[1] [2]]"},  // fields past both ends stop the range
    };
    for (const Case& c : cases) {
        Value data = evaluate(c.data);
        GcProtectScope scope;
        // Protected before the spec is evaluated, because evaluating more source allocates and may
        // start a collection; the spec is protected for the same reason before the expected block
        // is made.
        push_gc_protect(&data);
        Value spec = evaluate(c.spec);
        push_gc_protect(&spec);
        ASSERT_FALSE(SortCall(data).compare(spec).run().raised) << c.spec;
        Value expected = evaluate(c.expected);
        EXPECT_EQ(compare_values(&data, &expected, true), 0) << c.data << " by " << c.spec;
    }
}

TEST_F(Compare, StringRecordsSortByBytes) {
    Value s = text("bBaA");
    GcProtectScope scope;
    push_gc_protect(&s);
    ASSERT_FALSE(SortCall(s).run().raised);
    // Without /case the letters tie in pairs and keep their order: b came before B and a before A,
    // hence aAbB. The next sort starts from this result.
    EXPECT_EQ(string_of(s), "aAbB");
    ASSERT_FALSE(SortCall(s).with_case().run().raised);
    EXPECT_EQ(string_of(s), "ABab");
    Value records = text("c1a3b2");
    push_gc_protect(&records);
    // The two-byte records are c1, a3 and b2; comparing byte 2 orders them by digit, while the
    // letters travel along.
    ASSERT_FALSE(SortCall(records).skip(2).compare(integer(2)).run().raised);
    EXPECT_EQ(string_of(records), "c1b2a3");
}

TEST_F(Compare, BlockSearchHonoursTheRecordGridBothWays) {
    Value b = evaluate("[a 1 x a 2 x]");
    Value target = word("a");
    // The arguments after the target are the number of cells to match, the case flag, the
    // search-from-the-end flag and the record size. With size 3 just positions 0 and 3 can match,
    // and the flag picks between them.
    EXPECT_EQ(find_in_block(&b, 0, 6, &target, 1, false, false, 3), 0u);
    EXPECT_EQ(find_in_block(&b, 0, 6, &target, 1, false, true, 3), 3u);
    Value off_grid = evaluate("[x a x a]");
    // The word sits at 1 and 3, but records of two cells start at 0 and 2. No match is reported as
    // the end position, here 4.
    EXPECT_EQ(find_in_block(&off_grid, 0, 4, &target, 1, false, false, 2), 4u);  // none
    EXPECT_EQ(find_in_block(&off_grid, 0, 4, &target, 1, false, true, 2), 4u);
    Value seq = evaluate("[0 1]");
    Value hay = evaluate("[0 1.0 2]");
    // A run of two cells is matched by value, so the integer 1 finds the decimal 1.0 beside the 0.
    EXPECT_EQ(find_in_block(&hay, 0, 3, val_block_at(&seq), 2, false, false, 1), 0u);
}

TEST_F(Compare, WildcardRunsTakeTheLongestMatch) {
    struct Case { const char* text; const char* pattern; bool last; int at; uint32_t length; };
    // An at of -1 stands for no match. For "a*c" in "abcabc" the match must run to the second c,
    // giving length 6 and not 3. In "ab" the pattern "?*b" needs the run to match nothing.
    // Searching "a*" from the end starts at the a in position 3 and takes the remaining 3
    // characters.
    const Case cases[] = {
        {"abcabc", "a*c", false, 0, 6},
        {"abc", "x*", false, -1, 0},
        {"xxabyy", "a?", false, 2, 2},
        {"ab", "?*b", true, 0, 2},
        {"abcabc", "a*", true, 3, 3},
        {"abcd", "*", false, 0, 4},
    };
    for (const Case& c : cases) {
        Value frame[15];
        for (Value& v : frame) set_none(&v);
        frame[0] = text(c.text);
        GcProtectScope scope;
        push_gc_protect(frame);
        // Goes in as the pattern's length and comes back as the length of the matched text, so it
        // is set afresh for each case.
        uint32_t length = (uint32_t)std::strlen(c.pattern);
        uint32_t n = val_length(frame);
        uint32_t at = find_wildcard_text(frame, n, reinterpret_cast<const uint8_t*>(c.pattern), &length, false,
                                         c.last, 1);
        if (c.at < 0) {
            // A failed search returns the end position n; the length is not checked then, as there
            // is no match to measure.
            EXPECT_EQ(at, n) << c.text << " " << c.pattern;
        } else {
            EXPECT_EQ(at, (uint32_t)c.at) << c.text << " " << c.pattern;
            EXPECT_EQ(length, c.length) << c.text << " " << c.pattern;
        }
    }
}

TEST_F(Compare, ManyRunWildcardsDoNotTakeExponentialTime) {
    // Every run wildcard can stop at thousands of places, and the "c" never comes.
    std::string hay = "b" + std::string(20000, 'a');
    Value frame[15];
    for (Value& v : frame) set_none(&v);
    frame[0] = text(hay.c_str());
    GcProtectScope scope;
    push_gc_protect(frame);
    const char* pattern = "b*c*a*a*a*a*a*a*a";
    uint32_t length = (uint32_t)std::strlen(pattern);
    // A steady clock cannot be set back or forward during the measurement, so the difference is
    // true elapsed time.
    auto start = std::chrono::steady_clock::now();
    uint32_t at = find_wildcard_text(frame, 20001, reinterpret_cast<const uint8_t*>(pattern), &length, false, false, 1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The text is one b and 20000 a's, so 20001 is the end position and means no match. The answer
    // and the time are both checked, as a quick wrong result would be no better.
    EXPECT_EQ(at, 20001u);
    EXPECT_LT(seconds, 5.0);
}

TEST_F(Compare, SmallestAndLargestTakeTheFirstOfEqualExtremes) {
    Value b = evaluate("[3 1 1 9 9]");
    EXPECT_EQ(val_index(find_extreme_position(&b, 1, false, false)), 1u);
    EXPECT_EQ(val_index(find_extreme_position(&b, 1, true, false)), 3u);
    Value records = evaluate("[1 9 5 0]");
    // With records of two cells the first fields 1 and 5 are compared, so the answer is position
    // 2, where the second record starts. The 9 is larger but is not a key.
    EXPECT_EQ(val_index(find_extreme_position(&records, 2, true, false)), 2u);
    Value empty = block({});
    EXPECT_TRUE(is_none(find_extreme_position(&empty, 1, false, false)));
}

TEST_F(Compare, PartCountsClipAndLookBackwards) {
    Value s = text("abcdef");
    GcProtectScope scope;
    push_gc_protect(&s);
    Value three = integer(3), far = integer(100), back_two = integer(-2), back_far = integer(-10);
    EXPECT_EQ(get_part_length(&s, &three), 3u);
    EXPECT_EQ(get_part_length(&s, &far), 6u);
    Value at_four = s;
    set_val_index(&at_four, 4);
    // A negative count also moves the value's index back to the start of the part: from 4 by 2 to
    // index 2, with length 2. That is why the index is set to 4 again before the next call.
    EXPECT_EQ(get_part_length(&at_four, &back_two), 2u);
    EXPECT_EQ(val_index(&at_four), 2u);
    set_val_index(&at_four, 4);
    EXPECT_EQ(get_part_length(&at_four, &back_far), 4u);  // only what lies before the position
    EXPECT_EQ(val_index(&at_four), 0u);
}

// ---- the sort's typed paths against a model of the comparison order ------------------------

// Field values of one datatype (or mixed), with few distinct values so that
// ties, letter case and stability all matter.
enum class Shape { Integers, Decimals, Numbers, Money, Strings, LongStrings, Files, Words, SetWords, Mixed };

// Draws from the caller's generator alone, so one seed yields the same run of values. Numbers and
// Mixed call the function again with a simpler shape; neither can choose itself, so the recursion
// ends.
Value random_value(Shape shape, std::mt19937& rng) {
    auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
    static const char* const spellings[] = {"a", "A", "b", "B", "ab", "aB", "_x", "", "ba"};
    switch (shape) {
    case Shape::Integers: {
        // The smallest integer is written as -2147483647 - 1 because 2147483648 does not fit an
        // int before the minus applies. These extremes come up about once in eight draws; the
        // others lie between -5 and 5.
        static const int32_t extremes[] = {2147483647, -2147483647 - 1, 0, -1};
        return pick(8) == 0 ? integer(extremes[pick(4)]) : integer(pick(11) - 5);
    }
    case Shape::Decimals: {
        // Quarters, -0.0, and 3.0 beside its neighbour a unit in the last place away
        // (equal under the tolerance, but far from every other value).
        switch (pick(8)) {
        case 0: return decimal(-0.0);
        case 1: return decimal(std::nextafter(3.0, 4.0));
        case 2: return decimal(3.0);
        case 3: return decimal(1e300 * (pick(2) ? 1 : -1));
        case 4: return decimal(5e-324);
        // Gives quarters from -2.0 to 2.0, which binary floating point holds exactly, so equal
        // draws are truly equal.
        default: return decimal((pick(17) - 8) * 0.25);
        }
    }
    case Shape::Numbers: return random_value(pick(2) ? Shape::Integers : Shape::Decimals, rng);
    case Shape::LongStrings: {  // alike in their first 8 bytes, or but for letter case
        static const char* const stems[] = {"abcdefgh", "ABCDEFGH", "abcdefg", "abcdefghi"};
        std::string t = stems[pick(4)];
        for (int n = pick(3); n > 0; --n) t += "aAbB"[pick(4)];
        return text(t.c_str());
    }
    case Shape::Money: { Value v; set_money(&v, (pick(9) - 4) * 0.5); return v; }
    case Shape::Strings: case Shape::Files: {
        std::string t;
        // Makes up to three characters, so empty texts occur too. The underscore is 95, between
        // 'Z' (90) and 'a' (97), so its place beside the letters shows which way case is folded.
        for (int n = pick(4); n > 0; --n) t += "aAbB_"[pick(5)];
        return text(t.c_str(), shape == Shape::Files ? T_FILE : T_STRING);
    }
    case Shape::Words: case Shape::SetWords: {
        const char* w = spellings[pick(7)];
        Value v;
        init_word_cell(&v, intern_word(w), shape == Shape::Words ? T_WORD : T_SET_WORD);
        return v;
    }
    case Shape::Mixed: break;
    }
    const Shape kinds[] = {Shape::Integers, Shape::Decimals, Shape::Strings, Shape::Words};
    return pick(6) == 0 ? none() : random_value(kinds[pick(4)], rng);
}

// What a sort call asks for, in the terms of the comparison order: records of
// `fields` values, compared from `offset` (and on to the end with `all`), or
// by a spec of (field, descending) pairs.
struct SortModel {
    int fields = 1;
    int offset = 0;
    bool all = false, case_sensitive = false, reverse = false;
    std::vector<std::pair<int, bool>> spec;

    // A spec, when present, replaces offset and all. The first field that differs decides, and 0
    // means a tie that order() leaves in its original sequence.
    int compare(const Value* a, const Value* b) const {
        if (!spec.empty()) {
            for (auto [field, descending] : spec) {
                int r = compare_values(a + field, b + field, case_sensitive);
                // The two flags cancel out: a descending field under /reverse runs upwards again,
                // while an ascending one runs downwards.
                if (r) return descending != reverse ? -r : r;
            }
            return 0;
        }
        // Without all the loop visits one field. With all, offset 1 and three fields it visits 1
        // and 2, so the tag takes part and no two records tie.
        for (int f = offset; f < (all ? fields : offset + 1); ++f) {
            int r = compare_values(a + f, b + f, case_sensitive);
            if (r) return reverse ? -r : r;
        }
        return 0;
    }
    // Record numbers in sorted order: stable, ties in their order before sorting.
    std::vector<int> order(const std::vector<Value>& cells) const {
        std::vector<int> numbers((size_t)cells.size() / fields);
        for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = (int)i;
        // The standard sort needs ties to be transitive, which a tolerant equality does not ensure
        // in general; the spacing of the random decimals matters for this reason. Sorting record
        // numbers leaves the cells untouched.
        std::stable_sort(numbers.begin(), numbers.end(), [&](int x, int y) {
            return compare(&cells[(size_t)x * fields], &cells[(size_t)y * fields]) < 0;
        });
        return numbers;
    }
};

// The sorted cells must be the very cells the model puts there, bit for bit.
bool same_cells(const Value* sorted, const std::vector<Value>& expected) {
    for (size_t i = 0; i < expected.size(); ++i)
        if (std::memcmp(sorted + i, &expected[i], sizeof(Value)) != 0) return false;
    return true;
}

TEST_F(Compare, TypedSortsAgreeWithTheComparisonOrder) {
    struct Flags { bool case_sensitive, reverse; };
    const Flags flag_sets[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    const Shape shapes[] = {Shape::Integers, Shape::Decimals, Shape::Numbers, Shape::Money, Shape::Strings,
                            Shape::LongStrings, Shape::Files, Shape::Words, Shape::SetWords, Shape::Mixed};
    // Records of three fields: two keys of the shape and a tag numbering the record.
    struct Layout { const char* name; bool elements; int offset; bool all; bool spec; int size; };
    // Offsets count from 0, so "/compare 2" has offset 1. The elements layouts sort a block of
    // three-cell blocks instead of flat records. Nine layouts, ten shapes and four flag sets make
    // 360 sorts.
    const Layout layouts[] = {
        {"single values", false, 0, false, false, 1},
        {"/skip 3", false, 0, false, false, 3},
        {"/skip 3 /compare 2", false, 1, false, false, 3},
        {"/skip 3 /all", false, 0, true, false, 3},
        {"/skip 3 /compare 2 /all", false, 1, true, false, 3},
        {"/skip 3 /compare [2 reverse 1]", false, 0, false, true, 3},
        {"elements /compare 1", true, 0, false, false, 3},
        {"elements /compare 2 /all", true, 1, true, false, 3},
        {"elements /compare [2 reverse 1]", true, 0, false, true, 3},
    };
    // The fixed seed makes a failing combination come back with the same data on the next run.
    std::mt19937 rng(16);
    for (Shape shape : shapes)
        for (const Layout& layout : layouts)
            for (const Flags& flags : flag_sets) {
                SCOPED_TRACE(std::string(layout.name) + " shape " + std::to_string((int)shape) +
                             (flags.case_sensitive ? " /case" : "") + (flags.reverse ? " /reverse" : ""));
                GcProtectScope scope;
                // The values wait in vectors the collector does not see.
                GcDisableScope no_collection;
                const int records = 200 + (int)(rng() % 100);
                std::vector<Value> fields;  // every record's three fields in a row
                for (int r = 0; r < records; ++r) {
                    fields.push_back(random_value(shape, rng));
                    fields.push_back(random_value(shape, rng));
                    fields.push_back(integer(r));
                }
                if (layout.size == 1) {  // single values carry no tag
                    std::vector<Value> keys;
                    for (int r = 0; r < records; ++r) keys.push_back(fields[(size_t)r * 3]);
                    fields = keys;
                }
                std::vector<Value> units;  // the cells of the sorted series
                if (layout.elements) {
                    // Each record becomes a block of its own. The model still compares the flat
                    // fields, while the expected result is put together from these block cells.
                    for (int r = 0; r < records; ++r) units.push_back(block({fields[r * 3], fields[r * 3 + 1], fields[r * 3 + 2]}));
                } else {
                    units = fields;
                }
                Value series;
                set_series_value(&series, T_BLOCK, make_block(units.data(), (uint32_t)units.size()), 0);
                push_gc_protect(&series);
                Value spec = evaluate("[2 reverse 1]");
                push_gc_protect(&spec);

                SortModel model;
                model.fields = layout.size;
                model.offset = layout.offset;
                model.all = layout.all;
                model.case_sensitive = flags.case_sensitive;
                model.reverse = flags.reverse;
                // The same order as the spec [2 reverse 1] in the model's terms: field index 1
                // ascending, then field index 0 descending.
                if (layout.spec) model.spec = {{1, false}, {0, true}};

                SortCall call(series);
                if (!layout.elements && layout.size > 1) call.skip(layout.size);
                // Records that are blocks need a /compare in any case to name a field; flat
                // records with offset 0 go without it, so the default key is covered as well.
                if (layout.spec) call.compare(spec);
                else if (layout.elements || layout.offset) call.compare(integer(layout.offset + 1));
                if (layout.all) call.all();
                if (flags.case_sensitive) call.with_case();
                if (flags.reverse) call.reverse();
                ASSERT_FALSE(call.run().raised);

                std::vector<Value> expected;
                int unit_size = layout.elements ? 1 : layout.size;
                // Turns record numbers back into cells: record r starts at r * unit_size in units,
                // which still holds the order from before the sort.
                for (int r : model.order(fields))
                    for (int u = 0; u < unit_size; ++u) expected.push_back(units[(size_t)r * unit_size + u]);
                EXPECT_TRUE(same_cells(val_block_head(&series), expected));
            }
}

TEST_F(Compare, StringSortsAgreeWithTheByteOrder) {
    struct Case { int size; int field; bool all, case_sensitive, reverse; };
    const Case cases[] = {
        {1, 0, false, false, false}, {1, 0, false, true, false}, {1, 0, false, false, true},
        {2, 1, false, false, false}, {2, 0, true, false, true}, {3, 1, true, true, false},
    };
    std::mt19937 rng(61);
    for (const Case& k : cases) {
        std::string bytes;
        // Ten byte values, two of them above 127 and none zero, so text() keeps the full length.
        // The count gives 300 records for any record size.
        for (int i = 0; i < 300 * k.size; ++i) bytes += "aAbBzZ_~\xE9\xC9"[rng() % 10];
        Value s = text(bytes.c_str());
        GcProtectScope scope;
        push_gc_protect(&s);
        SortCall call(s);
        if (k.size > 1) call.skip(k.size);
        if (k.field) call.compare(integer(k.field + 1));
        if (k.all) call.all();
        if (k.case_sensitive) call.with_case();
        if (k.reverse) call.reverse();
        ASSERT_FALSE(call.run().raised);

        std::vector<int> order(bytes.size() / k.size);
        for (size_t i = 0; i < order.size(); ++i) order[i] = (int)i;
        auto key = [&](int record, int o) {
            // Plain char may be signed, and \xE9 would then read as -23 and sort before the
            // letters; as an unsigned byte it is 233.
            uint8_t b = (uint8_t)bytes[(size_t)record * k.size + o];
            return k.case_sensitive ? b : fold_byte(b);
        };
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
            // The first differing byte decides, and equal records return false in both directions.
            // Negating the result for reverse would instead claim that ties are out of order.
            for (int o = k.field; o < (k.all ? k.size : k.field + 1); ++o)
                if (key(x, o) != key(y, o)) return k.reverse ? key(x, o) > key(y, o) : key(x, o) < key(y, o);
            return false;
        });
        std::string expected;
        for (int r : order) expected += bytes.substr((size_t)r * k.size, k.size);
        EXPECT_EQ(string_of(s), expected) << "size " << k.size << " field " << k.field;
    }
}

TEST_F(Compare, DecimalShortcutKeepsTheTolerantEquality) {
    // compare_decimals answers what the tolerant rule answers, near and far.
    const double one_ulp = std::nextafter(1.0, 2.0) - 1.0;
    // The steps above 1.0 go from one unit in the last place to 1e-12, across the zone where the
    // tolerance ends. The tiny values include subnormals, and the list holds both infinities but
    // no NaN.
    const double values[] = {0.0, -0.0, 1.0, -1.0, 1.0 + one_ulp, 1.0 + 8 * one_ulp, 1.0 + 64 * one_ulp,
                             1.0 + 1e-12, 5e-324, 1e-323, -5e-324, 2.2250738585072014e-308, 1e-300,
                             1e300, std::nextafter(1e300, 0.0), 3.0, std::nextafter(3.0, 4.0),
                             INFINITY, -INFINITY};
    for (double a : values)
        for (double b : values) {
            // The tolerant rule is asked first, and just the pairs it calls different get a sign.
            // The loops take each pair both ways round, so the shortcut is checked with the larger
            // value on either side.
            int expected = decimal_nearly_equal(a, b) ? 0 : (a >= b ? 1 : -1);
            EXPECT_EQ(compare_decimals(a, b), expected) << a << " against " << b;
        }
}

}  // namespace
