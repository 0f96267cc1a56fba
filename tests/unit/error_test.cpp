// Errors made by code carry their identity, arguments and place; the printer
// writes the catalog's texts; catch sites restore the interpreter state.
#include "test_boot.h"
#include "core/diag.h"
#include "core/natives.h"
#include "host/event_loop.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Boots the interpreter before each test. A failed boot is a fatal failure in SetUp, so the test
// body does not run on a half-started system.
struct ErrorTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(boot_full()); }
};

std::string captured;
// Appends by count, since the hook receives a length along with the pointer.
void capture(const char* b, size_t n) { captured.append(b, n); }

// Collects what print_error writes by swapping the output hook for the duration of the call. The
// result is a copy, so a later call may clear the shared buffer.
std::string printed(const Value* error) {
    captured.clear();
    OutputHook saved = console_output;
    console_output = capture;
    print_error(error);
    console_output = saved;
    return captured;
}

std::string word_text(const Value* w) { return symbol_text(val_word_sym(w)); }

// The value returned is not protected from the collector; a caller that goes on to evaluate the
// block has to do that, as try_text does.
Value scan_block(const char* text) {
    Value b;
    set_series_value(&b, T_BLOCK, scan_text_to_block(text, (uint32_t)strlen(text)), 0);
    return b;
}

// Runs the text under try and answers the error (or whatever it gave).
Value try_text(const char* text) {
    Value b = scan_block(text);
    GcProtectScope scope;
    // The block is held only by this local, so it must be protected before evaluation can trigger
    // a collection. Binding to the global context lets a word set by one call, such as f, be used
    // in a later one.
    push_gc_protect(&b);
    bind_block_global(val_block_at(&b));
    return *try_block(val_block_at(&b), false);
}

// One code from each of several catalog groups, checked for its number, type word and id word.
// Only the first argument is passed; a null second argument must read as none.
TEST_F(ErrorTest, IdentityAndArgumentsFromTheCatalog) {
    struct { int code; const char* type; const char* id; } cases[] = {
        {300, "script", "no-value"}, {312, "script", "cannot-use"}, {400, "math", "zero-divide"},
        {505, "access", "invalid-spec"}, {902, "internal", "stack-overflow"}, {0, "throw", "no-loop"},
        {201, "syntax", "missing"}, {612, "command", "ssl-error"}, {800, "user", "message"},
    };
    for (auto& c : cases) {
        Value a1;
        set_integer(&a1, 7);
        Value e = *make_error_with_args(c.code, &a1, nullptr, nullptr);
        EXPECT_EQ(val_error_code(&e), c.code);
        EXPECT_EQ(val_int(error_slot(&e, ES_CODE)), c.code);
        EXPECT_EQ(word_text(error_slot(&e, ES_TYPE)), c.type) << c.code;
        EXPECT_EQ(word_text(error_slot(&e, ES_ID)), c.id) << c.code;
        EXPECT_EQ(val_int(error_slot(&e, ES_ARG1)), 7);
        EXPECT_TRUE(is_none(error_slot(&e, ES_ARG2)));
    }
}

TEST_F(ErrorTest, NearHoldsAtMostFiveValuesAndWhereTheFunction) {
    Value code = scan_block("a b c d e f g");
    // Starting at b, six values remain and five are kept. Starting at f, only f and g remain, so
    // the excerpt is shorter rather than padded.
    Value e = *make_error_with_args(ERR_NO_VALUE, nullptr, nullptr, val_block_at(&code) + 1);
    EXPECT_EQ(val_length(error_slot(&e, ES_NEAR)), 5u);
    Value end_only = *make_error_with_args(ERR_NO_VALUE, nullptr, nullptr, val_block_at(&code) + 5);
    EXPECT_EQ(val_length(error_slot(&end_only, ES_NEAR)), 2u);
    EXPECT_TRUE(is_none(error_slot(&e, ES_WHERE)));  // no function running
}

TEST_F(ErrorTest, PrinterUsesTheCatalogTexts) {
    Value word;
    init_word_cell(&word, intern_word("foo"));
    Value code = scan_block("foo + 1");
    Value e = *make_error_with_args(ERR_NO_VALUE, &word, nullptr, val_block_at(&code));
    EXPECT_EQ(printed(&e), "** Script Error: foo has no value\n** Near: foo + 1\n");
    Value zero = *make_error_with_args(ERR_ZERO_DIVIDE, nullptr, nullptr, nullptr);
    // With the near slot set to none the printer leaves out the "** Near:" line, so only the
    // message line is compared.
    set_none(error_slot(&zero, ES_NEAR));
    EXPECT_EQ(printed(&zero), "** Math Error: Attempt to divide by zero\n");
    Value text;
    set_string_value(&text, "oops", 4);
    Value user = *make_error_with_args(ERR_USER_MESSAGE, &text, nullptr, nullptr);
    set_none(error_slot(&user, ES_NEAR));
    EXPECT_EQ(printed(&user), "** User Error: oops\n");
}

TEST_F(ErrorTest, UncaughtThrowPrintsTheThrownValue) {
    Value five;
    set_integer(&five, 5);
    Value thrown = *make_error_with_args(ERR_THROW, &five, nullptr, nullptr);
    set_none(error_slot(&thrown, ES_NEAR));
    EXPECT_EQ(printed(&thrown), "** Throw Error: No catch for throw: 5\n");
    // A thrown error would raise itself when the message is reduced: it
    // shows as its own type and message.
    Value text;
    set_string_value(&text, "boom", 4);
    Value boom = *make_error_with_args(ERR_USER_MESSAGE, &text, nullptr, nullptr);
    GcProtectScope scope;
    // The inner error is protected before the outer one is made, because that call may allocate
    // and thereby trigger a collection.
    push_gc_protect(&boom);
    Value thrown_error = *make_error_with_args(ERR_THROW, &boom, nullptr, nullptr);
    push_gc_protect(&thrown_error);
    set_none(error_slot(&thrown_error, ES_NEAR));
    EXPECT_EQ(printed(&thrown_error), "** Throw Error: No catch for throw: User Error: boom\n");
    // An error that holds itself ends after a few levels.
    *error_slot(&thrown_error, ES_ARG1) = thrown_error;
    // The text nests three times and then ends with the bare id, no-catch, instead of expanding
    // the error again.
    EXPECT_EQ(printed(&thrown_error),
              "** Throw Error: No catch for throw: Throw Error: No catch for throw: "
              "Throw Error: No catch for throw: no-catch\n");
}

TEST_F(ErrorTest, NearLineHoldsAtMost120Characters) {
    std::string long_text = "x: \"" + std::string(300, 'a') + "\"";
    Value code = scan_block(long_text.c_str());
    Value e = *make_error_with_args(ERR_ZERO_DIVIDE, nullptr, nullptr, val_block_at(&code));
    std::string out = printed(&e);
    // The 9 skipped characters are the "** Near: " prefix itself, which does not count towards the
    // limit.
    std::string near = out.substr(out.find("** Near: ") + 9);
    // The string is shown in braces: 4 characters of "x: {", 113 letters and 3 dots make 120, with
    // the newline on top. The short line further down gets no dots.
    EXPECT_EQ(near, "x: {" + std::string(113, 'a') + "...\n");  // 120 in all, with the dots
    Value short_code = scan_block("1 / 0");
    Value whole = *make_error_with_args(ERR_ZERO_DIVIDE, nullptr, nullptr, val_block_at(&short_code));
    EXPECT_EQ(printed(&whole), "** Math Error: Attempt to divide by zero\n** Near: 1 / 0\n");
}

TEST_F(ErrorTest, MissingArgumentsPrintAsMissingValue) {
    Value e = *make_error_with_args(ERR_EXPECT_ARG, nullptr, nullptr, nullptr);
    // The catalog text for this code has three argument places. Each slot is set to unset, and the
    // printer must still write a readable line without raising an error of its own.
    set_unset(error_slot(&e, ES_ARG1));
    set_unset(error_slot(&e, ES_ARG2));
    set_unset(error_slot(&e, ES_ARG3));
    set_none(error_slot(&e, ES_NEAR));
    EXPECT_EQ(printed(&e), "** Script Error: (missing value) expected (missing value) argument of type: (missing value)\n");
}

TEST_F(ErrorTest, TryBlockRestoresTheStateAfterADeepError) {
    // Taken before the failing script runs. It calls f for 20 down to 0, so 21 calls are open when
    // 1 / 0 raises, and the error skips their normal returns. try_block itself has to put each of
    // these back.
    uint32_t call_depth = call_stack_depth();
    uint32_t protect_depth = gc_protect_depth();
    int disabled = gc_disabled;
    Value* position = eval_position;
    Value e = try_text("f: func [n] [either n = 0 [1 / 0] [f n - 1]] f 20");
    ASSERT_EQ(val_type(&e), T_ERROR);
    EXPECT_EQ(val_error_code(&e), ERR_ZERO_DIVIDE);
    EXPECT_EQ(word_text(error_slot(&e, ES_WHERE)), "f");
    EXPECT_EQ(call_stack_depth(), call_depth);
    EXPECT_EQ(gc_protect_depth(), protect_depth);
    EXPECT_EQ(gc_disabled, disabled);
    EXPECT_EQ(eval_position, position);
    EXPECT_TRUE(is_none(&current_function_word));
    // The function frame got its own values back: a fresh call works.
    Value ok = try_text("f 0");
    EXPECT_EQ(val_error_code(&ok), ERR_ZERO_DIVIDE);
}

TEST_F(ErrorTest, SignalsPassThroughTry) {
    // There is no loop to receive the break, so try hands it back as an error value with its own
    // code, which lets a caller tell the signal from an ordinary error.
    Value b = try_text("break");
    ASSERT_EQ(val_type(&b), T_ERROR);
    EXPECT_EQ(val_error_code(&b), ERR_BREAK);
}

// A block names the type and id, which are looked up to give code 300; a plain string becomes the
// user message, 800. With an unknown id the make itself fails, so the error that comes back is
// about the bad argument.
TEST_F(ErrorTest, MakeErrorFromBlockAndString) {
    Value e = try_text("make error! [script no-value foo]");
    ASSERT_EQ(val_type(&e), T_ERROR);
    EXPECT_EQ(val_error_code(&e), 300);
    Value u = try_text("make error! \"oops\"");
    EXPECT_EQ(val_error_code(&u), 800);
    Value bad = try_text("make error! [script no-such-id]");
    EXPECT_EQ(val_error_code(&bad), ERR_INVALID_ARG);
}

TEST_F(ErrorTest, AnInterruptPendingWhenTheScriptQuitsHaltsInstead) {
    OutputHook saved = console_output;
    console_output = capture;
    // Cleared first, since text left by an earlier test could satisfy the search for "(escape)".
    captured.clear();
    raise_console_interrupt();
    // The pending interrupt turns the quit into a halt and is used up by it. The order matters:
    // the second call finds the flag cleared and so throws the plain quit.
    EXPECT_THROW(quit_to_top_level(nullptr), HaltToErrorLevel);
    EXPECT_FALSE(console_interrupt_pending());
    EXPECT_NE(captured.find("(escape)"), std::string::npos);
    EXPECT_THROW(quit_to_top_level(nullptr), QuitToTopLevel);  // nothing pending: a plain quit
    console_output = saved;
}

}  // namespace
