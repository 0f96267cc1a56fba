// integer!, decimal! and money! handlers, the random generator, the tolerant
// equality and the math natives, called directly with cells built here.
#include "core/natives.h"
#include "core/number.h"
#include "core/random.h"
#include "core/symbols.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Used for the radians cases, both as an argument and as an expected result.
constexpr double PI = 3.141592653589793;

// ---- cells -------------------------------------------------------------------------------

Value integer(int32_t n) { Value v; set_integer(&v, n); return v; }
Value decimal(double d) { Value v; set_decimal(&v, d); return v; }
// The code is packed as spelled: usd and USD make different cells, and it is up to the handlers to
// treat them as the same currency.
Value money(double d, const char* code = "") {
    Value v;
    set_money(&v, d, pack_currency_code(code, (uint32_t)std::strlen(code)));
    return v;
}
Value character(uint32_t c) { Value v; set_char(&v, c); return v; }
Value logic(bool b) { Value v; set_logic(&v, b); return v; }
Value none() { Value v; set_none(&v); return v; }
Value unset() { Value v; set_unset(&v); return v; }
// Whole seconds plus nanoseconds: time_of(3600, 500000000) is 1:00:00.5.
Value time_of(int32_t secs, int32_t nanos = 0) { Value v; set_time(&v, secs, nanos); return v; }
Value pair(int32_t x, int32_t y) { Value v; set_pair(&v, x, y); return v; }
Value datatype(int type) { Value v; make_datatype_value(&v, type); return v; }
// The type can be another one that holds characters, as T_ISSUE does for the #FF cases. The length
// comes from strlen, so the text can't contain a zero byte.
Value text(const char* s, uint8_t type = T_STRING) {
    Value v;
    set_series_value(&v, type, make_string(s, (uint32_t)std::strlen(s)), 0);
    return v;
}
// Passes an explicit length, so zero bytes inside the data are kept, unlike in text().
Value binary(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> b(bytes);
    Value v;
    set_series_value(&v, T_BINARY, make_string(b.data(), (uint32_t)b.size()), 0);
    return v;
}
Value word(const char* spelling) { Value v; init_word_cell(&v, intern_word(spelling)); return v; }
// An empty list is allowed and gives a block of length 0, as the [] case of ToMoney needs.
Value block(std::initializer_list<Value> cells) {
    std::vector<Value> c(cells);
    Value v;
    set_series_value(&v, T_BLOCK, make_block(c.data(), (uint32_t)c.size()), 0);
    return v;
}

std::string code_of(const Value* m) {
    // Room for three letters and the terminating zero; the return reads up to that zero.
    char code[4];
    currency_code_text(m, code);
    return code;
}

// Used for failure messages only. std::to_string prints six decimals, so two decimals that differ
// by 1e-9 look the same in a message although matches() told them apart.
std::string describe(const Value& v) {
    switch (val_type(&v)) {
    case T_INTEGER: return "integer " + std::to_string(val_int(&v));
    case T_DECIMAL: return "decimal " + std::to_string(val_decimal(&v));
    case T_MONEY: return "money " + code_of(&v) + "$" + std::to_string(val_decimal(&v));
    case T_LOGIC: return val_logic(&v) ? "true" : "false";
    case T_CHAR: return "char " + std::to_string(val_char(&v));
    case T_STRING: return "string \"" + std::string((const char*)val_bytes_at(&v), val_length(&v)) + "\"";
    default: return "type " + std::to_string(val_type(&v));
    }
}

// ---- calling -------------------------------------------------------------------------------

struct Outcome {
    bool raised = false;
    int code = 0;
    // A copy of the returned cell, with meaning only while raised is false.
    Value result{};
};

// Runs a call that returns a Value pointer and turns either ending, a result or a raised error,
// into an Outcome, so that a test can compare both in the same way.
template <class F>
Outcome run(F call) {
    Outcome out;
    CatchFrame frame;
    try {
        // The cell is copied at once because the pointer may lead into the caller's argument
        // array, which is gone when act() or call_native() returns.
        out.result = *call();
    } catch (const RaisedError&) {
        // Restored before the error is read, so the runtime is back in its state from before the
        // call and the next case can run.
        frame.restore();
        out.raised = true;
        out.code = val_error_code(thrown_error);
    }
    return out;
}

// An action frame: argument 1 decides the handler, as the evaluator does.
Outcome act(int action, std::initializer_list<Value> cells) {
    std::vector<Value> args(cells);
    // Handlers get six slots whatever the action takes. Unused ones are none, which reads as an
    // option that was not given.
    args.resize(6, none());
    // For A_TO and A_MAKE the first cell is a datatype value, so the dispatch goes by the type of
    // that cell and not by the value being converted.
    return run([&] { return type_slots[val_type(&args[0])].actions(args.data(), action); });
}

// Calls a math native with its value in slot 0 and the radians option in slot 1: true when asked
// for, otherwise none.
Outcome call_native(NativeFn fn, Value value, bool radians = false) {
    Value args[2] = {value, radians ? logic(true) : none()};
    // The native receives the address of this pointer. It starts null, and the tests don't look at
    // it afterwards.
    Value* position = nullptr;
    return run([&] { return fn(args, &position); });
}

// What a case expects: a value compared exactly (decimals tolerantly when asked),
// or an error code.
struct Expect {
    // Decides which fields count: when true only code is compared, otherwise only value and
    // tolerant.
    bool error = false;
    int code = 0;
    Value value{};
    // Applies to the number inside a decimal or money value; the type and the currency code must
    // still match exactly.
    bool tolerant = false;
};
Expect gives(Value v) { Expect e; e.value = v; return e; }
// For results that pass through rounding, such as a sine or a power of ten, where the last bits
// depend on the math library. The result must still be a decimal.
Expect nearly(double d) { Expect e; e.value = decimal(d); e.tolerant = true; return e; }
Expect raises(int code) { Expect e; e.error = true; e.code = code; return e; }

::testing::AssertionResult matches(const Outcome& got, const Expect& want) {
    // Expected errors come first: a call that returned a value has no code to compare, so the
    // message shows that value instead.
    if (want.error) {
        if (got.raised && got.code == want.code) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "expected error " << want.code << ", got "
               << (got.raised ? "error " + std::to_string(got.code) : describe(got.result));
    }
    if (got.raised) return ::testing::AssertionFailure() << "raised " << got.code << ", expected " << describe(want.value);
    const Value& g = got.result;
    const Value& w = want.value;
    // The type is compared before the content, so integer 2 and decimal 2.0 don't match. The "6 /
    // 3 stays integer" case depends on this.
    bool same = val_type(&g) == val_type(&w);
    if (same) {
        switch (val_type(&w)) {
        case T_INTEGER: same = val_int(&g) == val_int(&w); break;
        case T_LOGIC: same = val_logic(&g) == val_logic(&w); break;
        case T_CHAR: same = val_char(&g) == val_char(&w); break;
        case T_DECIMAL:
        case T_MONEY:
            // The exact branch uses ==, under which 0.0 and -0.0 are equal, so a case that expects
            // 0.0 accepts either sign.
            same = want.tolerant ? decimal_nearly_equal(val_decimal(&g), val_decimal(&w))
                                 : val_decimal(&g) == val_decimal(&w);
            // The spelling of the code counts too: usd$1 + USD$2 must come back as usd, not just
            // as the same currency.
            if (val_type(&w) == T_MONEY) same = same && code_of(&g) == code_of(&w);
            break;
        case T_STRING:
            // Equal lengths are checked first, which keeps memcmp inside both strings.
            same = val_length(&g) == val_length(&w) &&
                   std::memcmp(val_bytes_at(&g), val_bytes_at(&w), val_length(&w)) == 0;
            break;
        // Types without a branch above match on their type alone.
        default: break;
        }
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << describe(w) << ", got " << describe(g);
}

struct ActionCase {
    const char* name;
    int action;
    // Only the arguments the action needs; run_cases fills the rest of the frame.
    std::vector<Value> args;
    Expect expect;
};

// Runs a table of cases, each with a fresh frame. EXPECT_TRUE is not fatal, so one wrong case is
// reported under its name and the rest still run.
void run_cases(const std::vector<ActionCase>& cases) {
    for (const ActionCase& c : cases) {
        // A copy, since the table is const while a handler gets a frame it may write to.
        std::vector<Value> args = c.args;
        args.resize(6, none());
        Outcome got = run([&] { return type_slots[val_type(&args[0])].actions(args.data(), c.action); });
        EXPECT_TRUE(matches(got, c.expect)) << c.name;
    }
}

class NumberTest : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
    }
    // Built with the fixture, before SetUp, and kept until the test ends. The strings and blocks
    // made here are held only by cells in C++ variables and vectors during that time.
    GcDisableScope no_collections;
};

// MIN has no positive counterpart: -MIN would be 2147483648, one more than MAX. Many of the
// overflow cases rest on this.
constexpr int32_t MIN = INT32_MIN;
constexpr int32_t MAX = INT32_MAX;

// ---- integer! --------------------------------------------------------------------------------

TEST_F(NumberTest, IntegerArithmeticAndOverflow) {
    // Overflow has to be found without relying on the wrapped result: min + min is -4294967296 and
    // 65536 * 65536 is 4294967296, and both leave 0 in the low 32 bits. min / -1 overflows, yet
    // min // -1 is simply 0, so the two need separate handling. The remainder takes the sign of
    // the first operand: 7 // -2 is 1 and -7 // 2 is -1. A division stays integer only when it is
    // exact, and a power is decimal even for two integers. 0 ** 0 gives 0.0 here, where the C
    // function pow gives 1.
    run_cases({
        {"2147483647 + 1", A_ADD, {integer(MAX), integer(1)}, raises(ERR_OVERFLOW)},
        {"min + min wraps to 0", A_ADD, {integer(MIN), integer(MIN)}, raises(ERR_OVERFLOW)},
        {"min + -1", A_ADD, {integer(MIN), integer(-1)}, raises(ERR_OVERFLOW)},
        {"-2147483648 - 1", A_SUBTRACT, {integer(MIN), integer(1)}, raises(ERR_OVERFLOW)},
        {"0 - min", A_SUBTRACT, {integer(0), integer(MIN)}, raises(ERR_OVERFLOW)},
        {"65536 * 65536", A_MULTIPLY, {integer(65536), integer(65536)}, raises(ERR_OVERFLOW)},
        {"-1 * min", A_MULTIPLY, {integer(-1), integer(MIN)}, raises(ERR_OVERFLOW)},
        {"min / -1", A_DIVIDE, {integer(MIN), integer(-1)}, raises(ERR_OVERFLOW)},
        {"1 / 0", A_DIVIDE, {integer(1), integer(0)}, raises(ERR_ZERO_DIVIDE)},
        {"1 // 0", A_REMAINDER, {integer(1), integer(0)}, raises(ERR_ZERO_DIVIDE)},
        {"max + min", A_ADD, {integer(MAX), integer(MIN)}, gives(integer(-1))},
        {"-5 * 7", A_MULTIPLY, {integer(-5), integer(7)}, gives(integer(-35))},
        {"6 / 3 stays integer", A_DIVIDE, {integer(6), integer(3)}, gives(integer(2))},
        {"7 / 2 is decimal", A_DIVIDE, {integer(7), integer(2)}, gives(decimal(3.5))},
        {"min // -1", A_REMAINDER, {integer(MIN), integer(-1)}, gives(integer(0))},
        {"7 // -2", A_REMAINDER, {integer(7), integer(-2)}, gives(integer(1))},
        {"-7 // 2", A_REMAINDER, {integer(-7), integer(2)}, gives(integer(-1))},
        {"2 ** 3", A_POWER, {integer(2), integer(3)}, gives(decimal(8.0))},
        {"0 ** 0", A_POWER, {integer(0), integer(0)}, gives(decimal(0.0))},
        {"5 ** 0", A_POWER, {integer(5), integer(0)}, gives(decimal(1.0))},
        {"-8 ** 0.5", A_POWER, {integer(-8), decimal(0.5)}, raises(ERR_POSITIVE)},
        {"-2 ** -1", A_POWER, {integer(-2), integer(-1)}, gives(decimal(-0.5))},
        {"12 and 10", A_AND, {integer(12), integer(10)}, gives(integer(8))},
        {"12 or 10", A_OR, {integer(12), integer(10)}, gives(integer(14))},
        {"12 xor 10", A_XOR, {integer(12), integer(10)}, gives(integer(6))},
        {"1 + #\"a\"", A_ADD, {integer(1), character('a')}, gives(integer(98))},
        {"minimum 3 -4", A_MINIMUM, {integer(3), integer(-4)}, gives(integer(-4))},
        {"maximum 3 -4", A_MAXIMUM, {integer(3), integer(-4)}, gives(integer(3))},
    });
}

TEST_F(NumberTest, IntegerComparisons) {
    // = and same? look at the number, so 97 matches the character a and 1 matches 1.0; the strict
    // forms also want the same type. For a type that integer can't be compared with, equality just
    // answers false, while an ordering such as 1 < "a" raises. Money belongs to that group: 1 = $1
    // is false and 1 > $1 is an error, although 1 + USD$1 works in the mixed cases further down.
    run_cases({
        {"97 = #\"a\"", A_EQUALQ, {integer(97), character('a')}, gives(logic(true))},
        {"same? 97 #\"a\"", A_SAMEQ, {integer(97), character('a')}, gives(logic(true))},
        {"97 == #\"a\"", A_STRICT_EQUALQ, {integer(97), character('a')}, gives(logic(false))},
        {"97 !== #\"a\"", A_STRICT_NOT_EQUALQ, {integer(97), character('a')}, gives(logic(true))},
        {"3 == 3", A_STRICT_EQUALQ, {integer(3), integer(3)}, gives(logic(true))},
        {"3 <> 4", A_NOT_EQUALQ, {integer(3), integer(4)}, gives(logic(true))},
        {"-1 < 0 signed", A_LESSERQ, {integer(-1), integer(0)}, gives(logic(true))},
        {"min >= max", A_GREATER_OR_EQUALQ, {integer(MIN), integer(MAX)}, gives(logic(false))},
        {"2 <= 2", A_LESSER_OR_EQUALQ, {integer(2), integer(2)}, gives(logic(true))},
        {"1 = 1.0", A_EQUALQ, {integer(1), decimal(1.0)}, gives(logic(true))},
        {"same? 1 1.0", A_SAMEQ, {integer(1), decimal(1.0)}, gives(logic(true))},
        {"strict-equal? 1 1.0", A_STRICT_EQUALQ, {integer(1), decimal(1.0)}, gives(logic(false))},
        {"strict-not-equal? 1 1.0", A_STRICT_NOT_EQUALQ, {integer(1), decimal(1.0)}, gives(logic(true))},
        {"1 < 1.5", A_LESSERQ, {integer(1), decimal(1.5)}, gives(logic(true))},
        {"1 = \"1\"", A_EQUALQ, {integer(1), text("1")}, gives(logic(false))},
        {"1 <> none", A_NOT_EQUALQ, {integer(1), none()}, gives(logic(true))},
        {"1 = $1", A_EQUALQ, {integer(1), money(1)}, gives(logic(false))},
        {"1 < \"a\"", A_LESSERQ, {integer(1), text("a")}, raises(ERR_EXPECT_SET)},
        {"1 > $1", A_GREATERQ, {integer(1), money(1)}, raises(ERR_EXPECT_SET)},
        {"1 + \"a\"", A_ADD, {integer(1), text("a")}, raises(ERR_EXPECT_SET)},
        {"1 and 1.5", A_AND, {integer(1), decimal(1.5)}, raises(ERR_EXPECT_SET)},
        {"1 - 1:00", A_SUBTRACT, {integer(1), time_of(3600)}, raises(ERR_EXPECT_SET)},
        {"1 / $1", A_DIVIDE, {integer(1), money(1)}, raises(ERR_EXPECT_SET)},
    });
}

// The evaluator answers integer op integer itself: every answer must be the
// handler's; it may leave a division or a power to the handler, an add,
// subtract or multiply only when it overflows, and nothing else.
TEST_F(NumberTest, QuickIntegerOpAgreesWithTheHandler) {
    // The values sit on both sides of the limits. 46340 * 46340 is 2147395600 and fits, while
    // 46341 * 46341 is 2147488281 and is 4634 too large. Zero and -1 bring in the division cases.
    const int32_t operands[] = {0, 1, -1, 2, -2, 3, 7, -7, 46340, 46341, -46341, 65536, MAX, MAX - 1, MIN, MIN + 1};
    // This loop and the range checks below depend on the order of the action constants. Moving one
    // changes which rule it is tested under.
    for (int action = A_ADD; action <= A_MAXIMUM; ++action) {
        for (int32_t a : operands) {
            for (int32_t b : operands) {
                Value out;
                set_none(&out);
                // A null answer means that the case is left to the handler.
                Value* quick = quick_integer_op(action, a, b, &out);
                Outcome handler = act(action, {integer(a), integer(b)});
                std::string name = std::to_string(a) + " action " + std::to_string(action) + " " + std::to_string(b);
                if (quick) {
                    // This also fails when the handler raised, so the quick path can't give a
                    // value where the handler reports an error.
                    EXPECT_TRUE(matches(handler, gives(*quick))) << name;
                } else if (action <= A_MULTIPLY) {
                    // The loop starts at A_ADD, so this branch takes the actions from there up to
                    // A_MULTIPLY. For them a null answer is right only if the handler overflows on
                    // the same operands.
                    EXPECT_TRUE(matches(handler, raises(ERR_OVERFLOW))) << name;
                } else {
                    // Bitwise operations and comparisons of two integers can't fail, so there is
                    // no reason to leave them to the handler. For actions outside these two ranges
                    // a null answer is accepted.
                    bool always_answered = (action >= A_AND && action <= A_XOR) ||
                                           (action >= A_SAMEQ && action <= A_LESSER_OR_EQUALQ);
                    EXPECT_FALSE(always_answered) << name << ": left to the handler";
                }
            }
        }
    }
}

TEST_F(NumberTest, IntegerMixedWithDecimalAndMoney) {
    // The result takes the richer type, so minimum 1 0.5 is a decimal and 2 * $1 is money. 7 //
    // 2.5 is 2.0, since 7 - 2 * 2.5 leaves 2. The integer has no currency of its own, so the
    // result takes the code of the money operand even when that comes second and the order
    // matters, as in 5 - USD$1.
    run_cases({
        {"1 + 1.5", A_ADD, {integer(1), decimal(1.5)}, gives(decimal(2.5))},
        {"2 * 1.5", A_MULTIPLY, {integer(2), decimal(1.5)}, gives(decimal(3.0))},
        {"1 - 0.25", A_SUBTRACT, {integer(1), decimal(0.25)}, gives(decimal(0.75))},
        {"7 // 2.5", A_REMAINDER, {integer(7), decimal(2.5)}, gives(decimal(2.0))},
        {"1 / 0.0", A_DIVIDE, {integer(1), decimal(0.0)}, raises(ERR_ZERO_DIVIDE)},
        {"minimum 1 0.5", A_MINIMUM, {integer(1), decimal(0.5)}, gives(decimal(0.5))},
        {"2 * $1", A_MULTIPLY, {integer(2), money(1)}, gives(money(2))},
        {"1 + USD$1", A_ADD, {integer(1), money(1, "USD")}, gives(money(2, "USD"))},
        {"5 - USD$1 takes the code", A_SUBTRACT, {integer(5), money(1, "USD")}, gives(money(4, "USD"))},
    });
}

// add and multiply with a richer second operand reach that operand's handler
// with the arguments swapped.
Value swapped_args[2];
// Written by recording_handler and read by the test after the call. These are globals because the
// handler is a plain function in the type table and can't carry state.
int swapped_action;
// Put in place of a type's own handler to note what it was called with. It returns the frame it
// got, which gives run() a valid cell to copy.
Value* recording_handler(Value* args, int action) {
    swapped_args[0] = args[0];
    swapped_args[1] = args[1];
    swapped_action = action;
    return args;
}

TEST_F(NumberTest, CommutativeActionsSwapToTheRicherType) {
    struct Case {
        const char* name;
        Value first, second;
        int action;
    };
    const Case cases[] = {
        {"3 * 1:00", integer(3), time_of(3600), A_MULTIPLY},
        {"1 + 2x3", integer(1), pair(2, 3), A_ADD},
        {"1.5 * 2x3", decimal(1.5), pair(2, 3), A_MULTIPLY},
        {"1.5 + 1:00", decimal(1.5), time_of(3600), A_ADD},
    };
    for (const Case& c : cases) {
        uint8_t type = val_type(&c.second);
        // The type table is shared by the whole process, so the real handler is kept and must go
        // back after the one call.
        ActionHandler saved = type_slots[type].actions;
        type_slots[type].actions = recording_handler;
        // Emptied for each case: if the swap never reaches the recorder, the type check below sees
        // none and not the cell of the previous case.
        set_none(&swapped_args[0]);
        // The call starts at the handler of the first operand, integer or decimal, which has to
        // pass it on.
        Outcome got = act(c.action, {c.first, c.second});
        // Put back before the first ASSERT, because a fatal failure returns from the test and
        // would leave the recorder in the table.
        type_slots[type].actions = saved;
        ASSERT_FALSE(got.raised) << c.name;
        EXPECT_EQ(swapped_action, c.action) << c.name;
        EXPECT_EQ(val_type(&swapped_args[0]), type) << c.name;
        // Compares the whole cell, so the first operand must arrive in the second place unchanged
        // and not converted to another type.
        EXPECT_EQ(std::memcmp(&swapped_args[1], &c.first, sizeof(Value)), 0) << c.name;
    }
}

TEST_F(NumberTest, IntegerUnaryActions) {
    // negate and absolute share the one input that has no answer, MIN. Zero is neither negative
    // nor positive. The parity of a negative number follows its size, so -3 is odd. Actions meant
    // for series, such as head and pick, are refused with ERR_CANNOT_USE.
    run_cases({
        {"negate min", A_NEGATE, {integer(MIN)}, raises(ERR_OVERFLOW)},
        {"absolute min", A_ABSOLUTE, {integer(MIN)}, raises(ERR_OVERFLOW)},
        {"negate 5", A_NEGATE, {integer(5)}, gives(integer(-5))},
        {"absolute -5", A_ABSOLUTE, {integer(-5)}, gives(integer(5))},
        {"complement 0", A_COMPLEMENT, {integer(0)}, gives(integer(-1))},
        {"odd? -3", A_ODDQ, {integer(-3)}, gives(logic(true))},
        {"even? -3", A_EVENQ, {integer(-3)}, gives(logic(false))},
        {"negative? 0", A_NEGATIVEQ, {integer(0)}, gives(logic(false))},
        {"positive? 0", A_POSITIVEQ, {integer(0)}, gives(logic(false))},
        {"zero? 0", A_ZEROQ, {integer(0)}, gives(logic(true))},
        {"head 1", A_HEAD, {integer(1)}, raises(ERR_CANNOT_USE)},
        {"pick 1 1", A_PICK, {integer(1), integer(1)}, raises(ERR_CANNOT_USE)},
    });
}

TEST_F(NumberTest, ToInteger) {
    // The first argument names the wanted type; the second is the value to convert.
    Value type = datatype(T_INTEGER);
    // An issue is read as hex digits and its 32 bits are taken as they are, so eight f digits give
    // -1, while a ninth digit is an error. Binary is read high byte first: 1 * 256 + 2 is 258, and
    // of five bytes the first four count. Decimals are cut towards zero, -2.9 to -2, and so is
    // text with a fraction. The range check is exact at both ends: -2147483648.0 still fits and
    // 2147483648.0 doesn't. A time becomes its seconds, so 1:30 is 5400.
    run_cases({
        {"none", A_TO, {type, none()}, gives(integer(0))},
        {"#FF", A_TO, {type, text("FF", T_ISSUE)}, gives(integer(255))},
        {"#ffffffff", A_MAKE, {type, text("ffffffff", T_ISSUE)}, gives(integer(-1))},
        {"#123456789", A_TO, {type, text("123456789", T_ISSUE)}, raises(ERR_INVALID_ARG)},
        {"#12g", A_TO, {type, text("12g", T_ISSUE)}, raises(ERR_INVALID_ARG)},
        {"#{0102}", A_TO, {type, binary({1, 2})}, gives(integer(258))},
        {"#{0102030405} uses 4 bytes", A_TO, {type, binary({1, 2, 3, 4, 5})}, gives(integer(0x01020304))},
        {"true", A_TO, {type, logic(true)}, gives(integer(1))},
        {"#\"A\"", A_TO, {type, character('A')}, gives(integer(65))},
        {"1:30", A_TO, {type, time_of(5400)}, gives(integer(5400))},
        {"3e10", A_TO, {type, decimal(3e10)}, raises(ERR_OVERFLOW)},
        {"-2147483648.0", A_TO, {type, decimal(-2147483648.0)}, gives(integer(MIN))},
        {"2147483648.0", A_TO, {type, decimal(2147483648.0)}, raises(ERR_OVERFLOW)},
        {"-2.9 truncates", A_TO, {type, decimal(-2.9)}, gives(integer(-2))},
        {"\"12\"", A_TO, {type, text("12")}, gives(integer(12))},
        {"\"12.9\"", A_TO, {type, text("12.9")}, gives(integer(12))},
        {"\"3e10\"", A_TO, {type, text("3e10")}, raises(ERR_OVERFLOW)},
        {"\"12345678901\"", A_TO, {type, text("12345678901")}, raises(ERR_OVERFLOW)},
        {"\"abc\"", A_TO, {type, text("abc")}, raises(ERR_INVALID_ARG)},
        {"$1", A_TO, {type, money(1)}, raises(ERR_INVALID_ARG)},
        {"[1]", A_TO, {type, block({integer(1)})}, raises(ERR_INVALID_ARG)},
    });
}

// ---- decimal! ---------------------------------------------------------------------------------

TEST_F(NumberTest, DecimalArithmetic) {
    // A result that isn't finite raises ERR_OVERFLOW, whether it grew too large, as 1e308 * 10
    // does, or has no real value, as with -8.0 ** 2.5. -2.0 ** 0.5 raises ERR_POSITIVE instead, so
    // the two exponents take different paths. 0.0 ** -1 gives 0.0, where pow would give infinity.
    // With money the result is money and keeps its code, but dividing a decimal by money is
    // refused. Types that don't fit raise ERR_CANNOT_USE here, whereas integer raises
    // ERR_EXPECT_SET; equality with them is still just false.
    run_cases({
        {"1.5 + 2", A_ADD, {decimal(1.5), integer(2)}, gives(decimal(3.5))},
        {"1.5 - $1 is money", A_SUBTRACT, {decimal(1.5), money(1, "EUR")}, gives(money(0.5, "EUR"))},
        {"1.5 + $1 is money", A_ADD, {decimal(1.5), money(1)}, gives(money(2.5))},
        {"1.5 / 0.0", A_DIVIDE, {decimal(1.5), decimal(0.0)}, raises(ERR_ZERO_DIVIDE)},
        {"1.5 // 0", A_REMAINDER, {decimal(1.5), integer(0)}, raises(ERR_ZERO_DIVIDE)},
        {"5.5 // 2", A_REMAINDER, {decimal(5.5), integer(2)}, gives(decimal(1.5))},
        {"-5.5 // 2", A_REMAINDER, {decimal(-5.5), integer(2)}, gives(decimal(-1.5))},
        {"0.0 ** -1", A_POWER, {decimal(0.0), integer(-1)}, gives(decimal(0.0))},
        {"-2.0 ** 0", A_POWER, {decimal(-2.0), integer(0)}, gives(decimal(1.0))},
        {"-2.0 ** 0.5", A_POWER, {decimal(-2.0), decimal(0.5)}, raises(ERR_POSITIVE)},
        {"-2.0 ** 2", A_POWER, {decimal(-2.0), integer(2)}, gives(decimal(4.0))},
        {"-8.0 ** 2.5 is not finite", A_POWER, {decimal(-8.0), decimal(2.5)}, raises(ERR_OVERFLOW)},
        {"1e308 * 10", A_MULTIPLY, {decimal(1e308), integer(10)}, raises(ERR_OVERFLOW)},
        {"10.0 ** 400", A_POWER, {decimal(10.0), integer(400)}, raises(ERR_OVERFLOW)},
        {"1.5 / $1", A_DIVIDE, {decimal(1.5), money(1)}, raises(ERR_CANNOT_USE)},
        {"1.5 + #\"a\"", A_ADD, {decimal(1.5), character('a')}, raises(ERR_CANNOT_USE)},
        {"1.5 and 1", A_AND, {decimal(1.5), integer(1)}, raises(ERR_CANNOT_USE)},
        {"1.5 < \"a\"", A_LESSERQ, {decimal(1.5), text("a")}, raises(ERR_CANNOT_USE)},
        {"1.5 = \"a\"", A_EQUALQ, {decimal(1.5), text("a")}, gives(logic(false))},
        {"1.5 = $1.5", A_EQUALQ, {decimal(1.5), money(1.5)}, gives(logic(false))},
        {"1.5 !== $1.5", A_STRICT_NOT_EQUALQ, {decimal(1.5), money(1.5)}, gives(logic(true))},
    });
}

TEST_F(NumberTest, DecimalComparisonsAreTolerant) {
    // In doubles this is 0.30000000000000004, one step above the double for 0.3.
    double sum = 0.1 + 0.2;
    // The tolerance has to hold for the orderings as well: if sum = 0.3 is true, then sum > 0.3
    // must be false and sum <= 0.3 true, or the comparisons would contradict each other. The
    // strict form still separates 1.0 from 1 by type. maximum 1.5 2 returns 2.0, so the integer
    // operand is converted even when it is the one chosen.
    run_cases({
        {"0.1 + 0.2 = 0.3", A_EQUALQ, {decimal(sum), decimal(0.3)}, gives(logic(true))},
        {"0.1 + 0.2 > 0.3 is false", A_GREATERQ, {decimal(sum), decimal(0.3)}, gives(logic(false))},
        {"0.1 + 0.2 <= 0.3", A_LESSER_OR_EQUALQ, {decimal(sum), decimal(0.3)}, gives(logic(true))},
        {"1.0 == 1", A_STRICT_EQUALQ, {decimal(1.0), integer(1)}, gives(logic(false))},
        {"1.0 == 1.0", A_STRICT_EQUALQ, {decimal(1.0), decimal(1.0)}, gives(logic(true))},
        {"1.0 <> 1.0001", A_NOT_EQUALQ, {decimal(1.0), decimal(1.0001)}, gives(logic(true))},
        {"1.5 > 1", A_GREATERQ, {decimal(1.5), integer(1)}, gives(logic(true))},
        {"maximum 1.5 2", A_MAXIMUM, {decimal(1.5), integer(2)}, gives(decimal(2.0))},
        {"minimum 1.5 2", A_MINIMUM, {decimal(1.5), integer(2)}, gives(decimal(1.5))},
    });
}

TEST_F(NumberTest, DecimalUnaryActions) {
    // complement and the parity tests drop the fraction first: 5.7 becomes 5 and then -6, -0.5
    // becomes 0 and then -1, and 3.7 counts as 3. complement needs a value that fits an integer,
    // so 3e10 overflows, while even? must also work for 1e300, which no integer holds. The sign
    // tests have no tolerance: 1e-300 is positive, and -0.0 is zero.
    run_cases({
        {"negate 1.5", A_NEGATE, {decimal(1.5)}, gives(decimal(-1.5))},
        {"absolute -1.5", A_ABSOLUTE, {decimal(-1.5)}, gives(decimal(1.5))},
        {"complement 5.7", A_COMPLEMENT, {decimal(5.7)}, gives(integer(-6))},
        {"complement -0.5", A_COMPLEMENT, {decimal(-0.5)}, gives(integer(-1))},
        {"complement 3e10", A_COMPLEMENT, {decimal(3e10)}, raises(ERR_OVERFLOW)},
        {"odd? 3.7", A_ODDQ, {decimal(3.7)}, gives(logic(true))},
        {"odd? -3.7", A_ODDQ, {decimal(-3.7)}, gives(logic(true))},
        {"even? -4.2", A_EVENQ, {decimal(-4.2)}, gives(logic(true))},
        {"even? 1e300", A_EVENQ, {decimal(1e300)}, gives(logic(true))},
        {"zero? -0.0", A_ZEROQ, {decimal(-0.0)}, gives(logic(true))},
        {"positive? 1e-300", A_POSITIVEQ, {decimal(1e-300)}, gives(logic(true))},
        {"negative? -1e-300", A_NEGATIVEQ, {decimal(-1e-300)}, gives(logic(true))},
        {"head 1.5", A_HEAD, {decimal(1.5)}, raises(ERR_CANNOT_USE)},
    });
}

TEST_F(NumberTest, ToDecimal) {
    Value type = datatype(T_DECIMAL);
    // A block is a number and a power of ten: [15 -1] is 15 * 0.1, or 1.5, and [1.5 2] is 150. It
    // needs exactly two numbers. The cases marked "ends" have exponents near two billion, or
    // 1e300; multiplying by ten once per unit of exponent would hardly finish, so these must be
    // settled early, as 0.0. A time keeps its fraction, giving 3600.5. In text a comma works as
    // the decimal point. none is refused here, although it converts to integer 0.
    run_cases({
        {"[15 -1]", A_TO, {type, block({integer(15), integer(-1)})}, nearly(1.5)},
        {"[1.5 2]", A_TO, {type, block({decimal(1.5), integer(2)})}, nearly(150.0)},
        {"[1 400]", A_TO, {type, block({integer(1), integer(400)})}, raises(ERR_OVERFLOW)},
        {"[0 2000000000] ends", A_TO, {type, block({integer(0), integer(2000000000)})}, gives(decimal(0.0))},
        {"[1 -2000000000] ends", A_TO, {type, block({integer(1), integer(-2000000000)})}, gives(decimal(0.0))},
        {"[0 1e300] ends", A_TO, {type, block({integer(0), decimal(1e300)})}, gives(decimal(0.0))},
        {"[1]", A_TO, {type, block({integer(1)})}, raises(ERR_INVALID_ARG)},
        {"[1 2 3]", A_TO, {type, block({integer(1), integer(2), integer(3)})}, raises(ERR_INVALID_ARG)},
        {"[1 \"a\"]", A_TO, {type, block({integer(1), text("a")})}, raises(ERR_INVALID_ARG)},
        {"1:00:00.5", A_TO, {type, time_of(3600, 500000000)}, gives(decimal(3600.5))},
        {"true", A_MAKE, {type, logic(true)}, gives(decimal(1.0))},
        {"#\"a\"", A_TO, {type, character('a')}, gives(decimal(97.0))},
        {"7", A_TO, {type, integer(7)}, gives(decimal(7.0))},
        {"\"1.5\"", A_TO, {type, text("1.5")}, gives(decimal(1.5))},
        {"\"1,5\"", A_TO, {type, text("1,5")}, gives(decimal(1.5))},
        {"\"x\"", A_TO, {type, text("x")}, raises(ERR_INVALID_ARG)},
        {"$1", A_TO, {type, money(1)}, raises(ERR_INVALID_ARG)},
        {"none", A_TO, {type, none()}, raises(ERR_INVALID_ARG)},
    });
}

// ---- money! -------------------------------------------------------------------------------------

TEST_F(NumberTest, MoneyArithmeticAndCurrencies) {
    // The order of the operands matters. The code of the first must be a prefix of the second's,
    // ignoring case: $1 + USD$2 and US$1 - USD$2 work, while USD$1 + $2 raises ERR_WRONG_DENOM,
    // and so does comparing USD with EUR. The result keeps the first code as spelled, so maximum
    // $1 USD$2 is a plain $2. Dividing money by money gives a ratio, $6 / $4 is 1.5 without a
    // currency, but dividing by a number stays money. Multiplying two money values, or raising one
    // to a power, is refused. Equality is tolerant, as for decimals.
    run_cases({
        {"$1 + USD$2", A_ADD, {money(1), money(2, "USD")}, gives(money(3))},
        {"USD$1 + $2", A_ADD, {money(1, "USD"), money(2)}, raises(ERR_WRONG_DENOM)},
        {"USD$1 = EUR$1", A_EQUALQ, {money(1, "USD"), money(1, "EUR")}, raises(ERR_WRONG_DENOM)},
        {"usd$1 + USD$2 ignores case", A_ADD, {money(1, "usd"), money(2, "USD")}, gives(money(3, "usd"))},
        {"US$1 - USD$2 prefix", A_SUBTRACT, {money(1, "US"), money(2, "USD")}, gives(money(-1, "US"))},
        {"$5 // $3", A_REMAINDER, {money(5), money(3)}, gives(money(2))},
        {"$6 / $4 is decimal", A_DIVIDE, {money(6), money(4)}, gives(decimal(1.5))},
        {"$6 / $0", A_DIVIDE, {money(6), money(0)}, raises(ERR_ZERO_DIVIDE)},
        {"$1 * $1", A_MULTIPLY, {money(1), money(1)}, raises(ERR_EXPECT_SET)},
        {"$1 ** $1", A_POWER, {money(1), money(1)}, raises(ERR_EXPECT_SET)},
        {"$6 / 4", A_DIVIDE, {money(6), integer(4)}, gives(money(1.5))},
        {"EUR$2 * 1.5", A_MULTIPLY, {money(2, "EUR"), decimal(1.5)}, gives(money(3, "EUR"))},
        {"$1 / 0", A_DIVIDE, {money(1), integer(0)}, raises(ERR_ZERO_DIVIDE)},
        {"$1 ** 2", A_POWER, {money(1), integer(2)}, raises(ERR_EXPECT_SET)},
        {"$1 > 0", A_GREATERQ, {money(1), integer(0)}, raises(ERR_EXPECT_SET)},
        {"$1 + 1:00", A_ADD, {money(1), time_of(3600)}, raises(ERR_EXPECT_SET)},
        {"$1 = 1", A_EQUALQ, {money(1), integer(1)}, gives(logic(false))},
        {"$1 <> 1", A_NOT_EQUALQ, {money(1), integer(1)}, gives(logic(true))},
        {"$0.3 = $0.1 + $0.2", A_EQUALQ, {money(0.3), money(0.1 + 0.2)}, gives(logic(true))},
        {"$1 < $2", A_LESSERQ, {money(1), money(2)}, gives(logic(true))},
        {"$1 == USD$1", A_STRICT_EQUALQ, {money(1), money(1, "USD")}, gives(logic(true))},
        {"maximum $1 USD$2 keeps code", A_MAXIMUM, {money(1), money(2, "USD")}, gives(money(2))},
        {"$1e308 * 10", A_MULTIPLY, {money(1e308), integer(10)}, raises(ERR_OVERFLOW)},
    });
}

TEST_F(NumberTest, MoneyUnaryActionsKeepMoney) {
    // negate and absolute keep the currency code, but complement answers an integer: 1.5 is cut to
    // 1 and becomes -2. random of $0 is $0, since there is nothing to draw from. third fails
    // because money has only two fields.
    run_cases({
        {"negate USD$1", A_NEGATE, {money(1, "USD")}, gives(money(-1, "USD"))},
        {"absolute -$1", A_ABSOLUTE, {money(-1)}, gives(money(1))},
        {"complement $1.5", A_COMPLEMENT, {money(1.5)}, gives(integer(-2))},
        {"odd? $3", A_ODDQ, {money(3)}, gives(logic(true))},
        {"zero? $0", A_ZEROQ, {money(0)}, gives(logic(true))},
        {"random $0", A_RANDOM, {money(0)}, gives(money(0))},
        {"head $1", A_HEAD, {money(1)}, raises(ERR_CANNOT_USE)},
        {"third $1", A_THIRD, {money(1)}, raises(ERR_CANNOT_USE)},
    });
}

TEST_F(NumberTest, MoneyFields) {
    // Field 1 is the currency code as a string and field 2 the amount as a decimal. True picks the
    // first and false the second, and 2.9 is cut to 2. poke answers the whole money value with one
    // field replaced and the other kept. A code can be a string or a word, but not four letters
    // long. In a path the third argument decides: unset reads the field, while a value sets it.
    // Setting a field that doesn't exist raises ERR_OUT_OF_RANGE.
    run_cases({
        {"first USD$1", A_FIRST, {money(1, "USD")}, gives(text("USD"))},
        {"second $1.5", A_SECOND, {money(1.5)}, gives(decimal(1.5))},
        {"pick $1 1", A_PICK, {money(1), integer(1)}, gives(text(""))},
        {"pick $1 true", A_PICK, {money(1, "EUR"), logic(true)}, gives(text("EUR"))},
        {"pick $1 false", A_PICK, {money(2), logic(false)}, gives(decimal(2.0))},
        {"pick $1 2.9", A_PICK, {money(2), decimal(2.9)}, gives(decimal(2.0))},
        {"poke $1 1 \"EUR\"", A_POKE, {money(1), integer(1), text("EUR")}, gives(money(1, "EUR"))},
        {"poke $1 1 'gbp", A_POKE, {money(1), integer(1), word("gbp")}, gives(money(1, "gbp"))},
        {"poke $1 1 \"EURO\"", A_POKE, {money(1), integer(1), text("EURO")}, raises(ERR_INVALID_ARG)},
        {"poke $1 1 5", A_POKE, {money(1), integer(1), integer(5)}, raises(ERR_INVALID_ARG)},
        {"poke $1 2 7", A_POKE, {money(1, "EUR"), integer(2), integer(7)}, gives(money(7, "EUR"))},
        {"poke $1 2 \"x\"", A_POKE, {money(1), integer(2), text("x")}, raises(ERR_INVALID_ARG)},
        {"poke $1 3 5", A_POKE, {money(1), integer(3), integer(5)}, raises(ERR_OUT_OF_RANGE)},
        {"$1/2", A_PATH, {money(1.5), integer(2), unset()}, gives(decimal(1.5))},
        {"$1/x", A_PATH, {money(1.5), word("x"), unset()}, raises(ERR_INVALID_PATH)},
        {"m/2: 5", A_PATH, {money(1.5, "EUR"), integer(2), integer(5)}, gives(money(5, "EUR"))},
        {"m/9: 5", A_PATH, {money(1.5), integer(9), integer(5)}, raises(ERR_OUT_OF_RANGE)},
    });
    // Reading past the last field is no error, unlike poking there: pick answers none.
    Outcome got = act(A_PICK, {money(1), integer(3)});
    ASSERT_FALSE(got.raised);
    EXPECT_TRUE(is_none(&got.result));
}

TEST_F(NumberTest, ToMoney) {
    Value type = datatype(T_MONEY);
    // A block is an optional code word, a whole amount and optional cents: 10 and 50 give 10 + 50
    // / 100, or 10.5. The cents follow the sign of the amount, so [-10 50] is -10.5 and not -9.5.
    // Cents must be an integer, which is why [10 0.5] fails, though [eur 1.25] is fine without
    // them. The amount is required, so both an empty block and a lone code are refused. A money
    // value passes through with its code.
    run_cases({
        {"[usd 10 50] keeps the code as written", A_TO, {type, block({word("usd"), integer(10), integer(50)})},
         gives(money(10.5, "usd"))},
        {"[-10 50]", A_TO, {type, block({integer(-10), integer(50)})}, gives(money(-10.5))},
        {"[10]", A_TO, {type, block({integer(10)})}, gives(money(10))},
        {"[eur 1.25]", A_MAKE, {type, block({word("EUR"), decimal(1.25)})}, gives(money(1.25, "EUR"))},
        {"[]", A_TO, {type, block({})}, raises(ERR_INVALID_ARG)},
        {"[usd]", A_TO, {type, block({word("usd")})}, raises(ERR_INVALID_ARG)},
        {"[euro 1]", A_TO, {type, block({word("euro"), integer(1)})}, raises(ERR_INVALID_ARG)},
        {"[usd 10 50 1]", A_TO, {type, block({word("usd"), integer(10), integer(50), integer(1)})},
         raises(ERR_INVALID_ARG)},
        {"[usd 10 \"x\"]", A_TO, {type, block({word("usd"), integer(10), text("x")})}, raises(ERR_INVALID_ARG)},
        {"[10 0.5]", A_TO, {type, block({integer(10), decimal(0.5)})}, raises(ERR_INVALID_ARG)},
        {"5", A_TO, {type, integer(5)}, gives(money(5))},
        {"1.5", A_TO, {type, decimal(1.5)}, gives(money(1.5))},
        {"EUR$2", A_TO, {type, money(2, "EUR")}, gives(money(2, "EUR"))},
        {"\"EUR$1.50\"", A_TO, {type, text("EUR$1.50")}, gives(money(1.5, "EUR"))},
        {"\"2.5\"", A_TO, {type, text("2.5")}, gives(money(2.5))},
        {"\"x\"", A_TO, {type, text("x")}, raises(ERR_INVALID_ARG)},
        {"none", A_TO, {type, none()}, raises(ERR_INVALID_ARG)},
    });
}

// ---- random ---------------------------------------------------------------------------------------

TEST(RandomGenerator, FollowsTheTwoStepCongruence) {
    // Setting a seed returns the state it replaces, which is put back further down.
    uint32_t previous = set_random_seed(12345);
    // The product relies on unsigned arithmetic wrapping at 32 bits: for seed 12345 it gives x1 =
    // 3554416254.
    uint32_t x1 = 12345u * 1103515245u + 12345u;
    uint32_t x2 = x1 * 1103515245u + 12345u;
    // One draw takes two steps and joins the upper halves of both states, x1 on top and x2 below;
    // the low 16 bits of each are dropped.
    EXPECT_EQ(next_random(false), (x1 & 0xFFFF0000u) | (x2 >> 16));
    // The state ends at x2, not at the number drawn, so the next draw continues from there.
    EXPECT_EQ(random_seed, x2);
    EXPECT_EQ(set_random_seed(previous), x2);
    reset_random_seed();
    EXPECT_EQ(random_seed, RANDOM_INITIAL_SEED);
}

// Only the state is compared. A secure draw may return another number, but it must use up the same
// steps, so that a seeded sequence goes on alike after either kind.
TEST(RandomGenerator, SecureDrawsAdvanceTheStateAlike) {
    set_random_seed(7);
    next_random(false);
    uint32_t after_plain = random_seed;
    set_random_seed(7);
    next_random(true);
    EXPECT_EQ(random_seed, after_plain);
}

TEST_F(NumberTest, SeededRandomRepeats) {
    // True in the second place makes the call set the seed, which answers unset and draws nothing.
    // The two calls after it draw from 1 to 100.
    auto draw_two = [] {
        Outcome seeded = act(A_RANDOM, {integer(1), logic(true), none(), none()});
        EXPECT_TRUE(is_unset(&seeded.result));
        Outcome a = act(A_RANDOM, {integer(100), none(), none(), none()});
        Outcome b = act(A_RANDOM, {integer(100), none(), none(), none()});
        return std::make_pair(val_int(&a.result), val_int(&b.result));
    };
    // Each run seeds first, so the pairs agree whatever state was left before and in whichever
    // order the two arguments are evaluated.
    EXPECT_EQ(draw_two(), draw_two());
}

TEST_F(NumberTest, RandomStaysInRange) {
    struct Range {
        Value value;
        double low, high;
        // Passed as the third argument of random, after the seed option.
        bool secure;
    };
    // A positive n draws from 1 to n and a negative n from n to -1, so zero never comes up.
    // Decimals and money use their whole part: -3.5 draws from -3 to -1, and 1e20 is held to the
    // largest integer, 2147483647. MIN is included because its range can't be made by negating it.
    const Range ranges[] = {
        {integer(10), 1, 10, false},      {integer(-5), -5, -1, false},
        {integer(1), 1, 1, false},        {integer(MIN), MIN, -1, false},
        {integer(MAX), 1, MAX, true},     {decimal(10.0), 1, 10, false},
        {decimal(-3.5), -3, -1, false},   {decimal(1e20), 1, 2147483647.0, false},
        {money(5), 1, 5, true},
    };
    for (const Range& r : ranges) {
        for (int i = 0; i < 200; i++) {
            Outcome got = act(A_RANDOM, {r.value, none(), r.secure ? logic(true) : none(), none()});
            ASSERT_FALSE(got.raised);
            ASSERT_EQ(val_type(&got.result), val_type(&r.value));
            // A double holds every 32-bit integer exactly, so one pair of bounds can serve all the
            // types.
            double n = is_type(&got.result, T_INTEGER) ? val_int(&got.result) : val_decimal(&got.result);
            ASSERT_GE(n, r.low) << describe(r.value);
            ASSERT_LE(n, r.high) << describe(r.value);
            // Decimal and money draws must also be whole numbers.
            ASSERT_EQ(n, std::trunc(n));
        }
    }
    // When the whole part is 0 there is no range to draw from, and the argument comes back as it
    // was: 0.5 stays 0.5 and isn't turned into 0.
    run_cases({
        {"random 0", A_RANDOM, {integer(0), none(), none(), none()}, gives(integer(0))},
        {"random 0.5", A_RANDOM, {decimal(0.5), none(), none(), none()}, gives(decimal(0.5))},
        {"random -0.5", A_RANDOM, {decimal(-0.5), none(), none(), none()}, gives(decimal(-0.5))},
    });
    // The same bounds, checked on the function itself without a handler around it. The secure flag
    // stays off here.
    for (int32_t n : {0, 1, -1, 7, -7, MIN, MAX}) {
        for (int i = 0; i < 50; i++) {
            int32_t r = random_up_to(n, false);
            if (n == 0) ASSERT_EQ(r, 0);
            else if (n > 0) { ASSERT_GE(r, 1); ASSERT_LE(r, n); }
            else { ASSERT_GE(r, n); ASSERT_LE(r, -1); }
        }
    }
}

// ---- tolerant equality ------------------------------------------------------------------------------

TEST(DecimalNearlyEqual, WithinAFewUnitsInTheLastPlace) {
    struct Case { double a, b; bool equal; };
    // 2.220446049250313e-16 is the gap between 1.0 and the next double. Four such steps still
    // count as equal and 64 don't; the exact limit between them is left open. The tolerance
    // follows the size of the numbers: near 1e300 one step is about 1.5e284 and is accepted, while
    // 1e-300 is not equal to 0.0, however small the difference looks.
    const Case cases[] = {
        {0.1 + 0.2, 0.3, true},
        {1.0, std::nextafter(1.0, 2.0), true},
        {1.0, 1.0 + 4 * 2.220446049250313e-16, true},
        {1.0, 1.0 + 64 * 2.220446049250313e-16, false},
        {1.0, 1.0001, false},
        {0.0, 0.0, true},
        {0.0, 1e-300, false},
        {-1.0, 1.0, false},
        {1e300, std::nextafter(1e300, 1e301), true},
        {-2.5, -2.5, true},
    };
    // Each pair is tried both ways round, since the answer must not depend on which number comes
    // first.
    for (const Case& c : cases) {
        EXPECT_EQ(decimal_nearly_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(decimal_nearly_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

// ---- math natives --------------------------------------------------------------------------------------

TEST_F(NumberTest, MathNatives) {
    struct Case {
        const char* name;
        NativeFn fn;
        Value value;
        // Means that angles are in radians, for the argument of sine, cosine and tangent and for
        // the result of the arc functions. Without it they are degrees.
        bool radians;
        Expect expect;
    };
    // The gives() entries want exact results: sine 180 and cosine 90 must be 0.0, whereas std::sin
    // of the nearest double to pi leaves about 1.2e-16. That exact zero matters for tangent, which
    // has to raise at 90, -90 and 270 and not return a huge number. 450 degrees reduces to 90, but
    // 1e308 is refused. Logarithms need a value above zero, while square-root accepts 0 itself.
    // Arguments of arcsine and arccosine outside -1 to 1 raise ERR_OVERFLOW.
    const Case cases[] = {
        {"exp 1", native_exp, integer(1), false, nearly(2.718281828459045)},
        {"exp 0", native_exp, decimal(0.0), false, gives(decimal(1.0))},
        {"exp 1000", native_exp, integer(1000), false, raises(ERR_OVERFLOW)},
        {"log-10 1000", native_log_10, integer(1000), false, nearly(3.0)},
        {"log-10 0", native_log_10, integer(0), false, raises(ERR_POSITIVE)},
        {"log-2 8", native_log_2, integer(8), false, nearly(3.0)},
        {"log-2 -1", native_log_2, integer(-1), false, raises(ERR_POSITIVE)},
        {"log-e 1", native_log_e, integer(1), false, gives(decimal(0.0))},
        {"log-e 0.0", native_log_e, decimal(0.0), false, raises(ERR_POSITIVE)},
        {"square-root 16", native_square_root, integer(16), false, gives(decimal(4.0))},
        {"square-root 0", native_square_root, integer(0), false, gives(decimal(0.0))},
        {"square-root -1", native_square_root, integer(-1), false, raises(ERR_POSITIVE)},
        {"sine 30", native_sine, integer(30), false, nearly(0.5)},
        {"sine -90", native_sine, integer(-90), false, gives(decimal(-1.0))},
        {"sine -30", native_sine, integer(-30), false, nearly(-0.5)},
        {"sine 180", native_sine, integer(180), false, gives(decimal(0.0))},
        {"sine 450 reduces", native_sine, integer(450), false, nearly(1.0)},
        {"sine/radians pi/2", native_sine, decimal(PI / 2), true, gives(decimal(1.0))},
        {"sine 1e308", native_sine, decimal(1e308), false, raises(ERR_OVERFLOW)},
        {"cosine 90", native_cosine, integer(90), false, gives(decimal(0.0))},
        {"cosine -180", native_cosine, integer(-180), false, gives(decimal(-1.0))},
        {"cosine 720", native_cosine, integer(720), false, gives(decimal(1.0))},
        {"cosine 60", native_cosine, integer(60), false, nearly(0.5)},
        {"tangent 45", native_tangent, integer(45), false, nearly(1.0)},
        {"tangent -45", native_tangent, integer(-45), false, nearly(-1.0)},
        {"tangent 90", native_tangent, integer(90), false, raises(ERR_OVERFLOW)},
        {"tangent -90", native_tangent, integer(-90), false, raises(ERR_OVERFLOW)},
        {"tangent 270", native_tangent, integer(270), false, raises(ERR_OVERFLOW)},
        {"tangent/radians pi/4", native_tangent, decimal(PI / 4), true, nearly(1.0)},
        {"arcsine 2", native_arcsine, integer(2), false, raises(ERR_OVERFLOW)},
        {"arcsine 1", native_arcsine, integer(1), false, nearly(90.0)},
        {"arcsine/radians 1", native_arcsine, integer(1), true, nearly(PI / 2)},
        {"arccosine -1", native_arccosine, integer(-1), false, nearly(180.0)},
        {"arccosine -1.5", native_arccosine, decimal(-1.5), false, raises(ERR_OVERFLOW)},
        {"arctangent 1", native_arctangent, integer(1), false, nearly(45.0)},
        {"arctangent/radians 1", native_arctangent, integer(1), true, nearly(PI / 4)},
    };
    for (const Case& c : cases) EXPECT_TRUE(matches(call_native(c.fn, c.value, c.radians), c.expect)) << c.name;
}

}  // namespace
