// Event fields (events cannot be made with content from a script) and the
// orderings that compare_values takes from the scalar, word and event handlers.
#include "core/natives.h"
#include "core/boot.h"
#include "core/symbols.h"
#include "core/types/handlers.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

Value integer(int32_t n) { Value v; set_integer(&v, n); return v; }
Value none() { Value v; set_none(&v); return v; }
Value word(const char* spelling) { Value v; init_word_cell(&v, intern_word(spelling)); return v; }
Value pair(int32_t x, int32_t y) { Value v; set_pair(&v, x, y); return v; }
// The first byte of tuple_bytes holds the number of parts and the parts go in through val_tuple,
// so {1, 2} and {1, 2, 0} are stored with different lengths. The length is not checked here.
Value tuple(std::initializer_list<uint8_t> parts) {
    Value v;
    init_value(&v, T_TUPLE);
    tuple_bytes(&v)[0] = (uint8_t)parts.size();
    std::memcpy(val_tuple(&v), parts.begin(), parts.size());
    return v;
}

// An event: type, character, special key, window; offset; time; modifier flags.
Value event(uint8_t type, uint8_t character, uint8_t key, int16_t x, int16_t y, uint32_t time, uint8_t mods) {
    Value v;
    // x fills the low 16 bits and y the high 16. Going through uint16_t first stops a negative x
    // from spreading its sign bits over y: -3 and 7 pack as 0x0007FFFD.
    set_event_value(&v, type, character, key, 0, (uint32_t)(uint16_t)x | (uint32_t)(uint16_t)y << 16, time);
    // The modifiers live in the cell's own flags, written last so that they replace whatever
    // set_event_value left there.
    v.flags = mods;
    return v;
}

struct Outcome {
    bool raised = false;
    int code = 0;
    Value result{};
};

// Calls the handler the way the evaluator's tables do, through the slot for the first cell's type,
// and turns a raised error into a code the test can compare.
Outcome act(int action, std::initializer_list<Value> cells) {
    std::vector<Value> args(cells);
    size_t given = args.size();
    // Handlers get six cells whatever the test gave; those not given are none, except the third,
    // which tells a path step that reads from one that sets.
    args.resize(6, none());
    if (given < 3) set_unset(&args[2]);  // a plain path step
    Outcome out;
    CatchFrame frame;
    try {
        // The answer is copied out as a cell because args is gone once this function returns.
        out.result = *type_slots[val_type(&args[0])].actions(args.data(), action);
    } catch (const RaisedError&) {
        frame.restore();
        out.raised = true;
        out.code = val_error_code(thrown_error);
    }
    return out;
}

// The answer of a call that must not raise.
Value answer(int action, std::initializer_list<Value> cells) {
    // An EXPECT is used since gtest's ASSERT macros cannot return from a function with a result.
    // After an unexpected error the caller goes on with an empty Value.
    Outcome out = act(action, cells);
    EXPECT_FALSE(out.raised) << "error " << out.code;
    return out.result;
}

int type_of(const Value& v) { return val_type(&v); }
int32_t int_of(const Value& v) { return val_int(&v); }
bool logic_of(const Value& v) { return val_logic(&v); }

bool is_word_named(const Value& v, const char* spelling) {
    return val_type(&v) == T_WORD && val_word_canon(&v) == symbol_canon(intern_word(spelling));
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
    }
};

TEST_F(Handlers, KeyEventFieldsByPathAndPosition) {
    // Type code 5 is the key event. The negative x checks that the offset comes back with its
    // sign, not as 65533.
    Value e = event(5, 'a', 0, -3, 7, 1234, 0x10 | 0x40);
    Outcome type = act(A_PATH, {e, word("type")});
    ASSERT_FALSE(type.raised);
    EXPECT_TRUE(is_word_named(type.result, "key"));
    Outcome key = act(A_PATH, {e, word("key")});
    ASSERT_FALSE(key.raised);
    EXPECT_EQ(val_type(&key.result), T_CHAR);
    EXPECT_EQ(val_char(&key.result), (uint32_t)'a');
    Outcome offset = act(A_THIRD, {e});
    EXPECT_EQ(val_type(&offset.result), T_PAIR);
    EXPECT_EQ(val_pair_x(&offset.result), -3);
    EXPECT_EQ(val_pair_y(&offset.result), 7);
    EXPECT_EQ(int_of(answer(A_FOURTH, {e})), 1234);
    EXPECT_TRUE(logic_of(answer(A_FIFTH, {e})));           // shift
    EXPECT_FALSE(logic_of(answer(A_SIXTH, {e})));          // control
    EXPECT_TRUE(logic_of(answer(A_PICK, {e, integer(8)})));  // double-click
    EXPECT_EQ(type_of(answer(A_SEVENTH, {e})), T_NONE);    // no window table
}

TEST_F(Handlers, SpecialKeysAnswerTheirWords) {
    // The well-known word number of `down` is 241 (the key byte 26); `f1` is 263.
    Outcome down = act(A_PATH, {event(5, 0, 26, 0, 0, 0, 0), word("key")});
    ASSERT_FALSE(down.raised);
    EXPECT_TRUE(is_word_named(down.result, "down"));
    // Both samples lie 215 above their key byte: 241 is 26 + 215 and 263 is 48 + 215.
    EXPECT_TRUE(is_word_named(act(A_PATH, {event(5, 0, 48, 0, 0, 0, 0), word("key")}).result, "f1"));
    // A mouse event has no key.
    EXPECT_EQ(type_of(answer(A_PATH, {event(0, 0, 26, 0, 0, 0, 0), word("key")})), T_NONE);
}

TEST_F(Handlers, EventTypeWords) {
    // A name's place in this list is its type code, so the order matters: index 5 is key.
    const char* names[] = {"down", "alt-down", "up", "alt-up", "move", "key", "scroll-line", "scroll-page",
                           "time", "close", "resize", "offset", "active", "inactive", "show", "hide",
                           "minimize", "maximize"};
    // The bound repeats the length of the list; a new type needs both changed.
    for (uint8_t code = 0; code < 18; code++)
        EXPECT_TRUE(is_word_named(act(A_FIRST, {event(code, 0, 0, 0, 0, 0, 0)}).result, names[code])) << names[code];
}

TEST_F(Handlers, EventsEqualOnlyWhenEveryWordIs) {
    Value a = event(4, 0, 0, 1, 2, 10, 0);
    EXPECT_TRUE(logic_of(answer(A_EQUALQ, {a, a})));
    EXPECT_FALSE(logic_of(answer(A_EQUALQ, {a, event(4, 0, 0, 1, 2, 11, 0)})));
    EXPECT_TRUE(logic_of(answer(A_NOT_EQUALQ, {a, event(4, 0, 0, 2, 2, 10, 0)})));
    EXPECT_EQ(compare_events(&a, &a), 0);
    Value later = event(4, 0, 0, 1, 2, 11, 0);
    EXPECT_LT(compare_events(&a, &later), 0);
    Value other_type = event(5, 0, 0, 0, 0, 0, 0);
    // The second event has the smaller time and offset yet still sorts later, so the type is
    // compared before either: 4 comes before 5.
    EXPECT_LT(compare_events(&a, &other_type), 0);
    // The third cell makes this an attempt to set the time. If nothing were raised the code would
    // stay 0 and the check would fail.
    EXPECT_EQ(act(A_PATH, {a, word("time"), integer(3)}).code, 311);  // events are read-only
}

TEST_F(Handlers, PairsOrderByYBeforeX) {
    Value a = pair(5, 1), b = pair(1, 2), c = pair(6, 1);
    // The y values decide, 1 before 2, although x is 5 against 1. With c, y ties at 1 and x
    // decides, 6 after 5.
    EXPECT_LT(compare_pairs(&a, &b), 0);
    EXPECT_GT(compare_pairs(&c, &a), 0);
    EXPECT_EQ(compare_pairs(&a, &a), 0);
}

TEST_F(Handlers, TuplesCompareOverTheLongerLength) {
    Value short_one = tuple({1, 2}), long_one = tuple({1, 2, 0}), more = tuple({1, 2, 3});
    EXPECT_EQ(compare_tuples(&short_one, &long_one), 0);
    // A missing part counts as 0 and the answer is the difference itself, here 0 - 3.
    EXPECT_EQ(compare_tuples(&short_one, &more), -3);
    EXPECT_GT(compare_tuples(&more, &short_one), 0);
}

TEST_F(Handlers, WordsCompareWithAndWithoutCase) {
    Value lower = word("abc"), upper = word("ABC"), longer = word("abcd");
    EXPECT_EQ(compare_words(&lower, &upper, false), 0);
    EXPECT_GT(compare_words(&lower, &upper, true), 0);  // 'a' after 'A'
    EXPECT_LT(compare_words(&lower, &longer, true), 0);
    EXPECT_LT(compare_words(&upper, &longer, false), 0);
}

}  // namespace
