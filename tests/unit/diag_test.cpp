// The formatter's directives and limits, and fatal internal errors.
#include "test_boot.h"
#include "core/diag.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Returns the text as a string of its own, copied before the 64-byte buffer goes out of scope.
// Expected results must stay under 64 characters, or they are cut.
std::string fmt(const char* format, ...) {
    char buffer[64];
    va_list args;
    va_start(args, format);
    format_text_va(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

TEST(Formatter, Directives) {
    EXPECT_EQ(fmt("%5D", 42), "00042");
    EXPECT_EQ(fmt("%D", -7), "-7");
    // The lowest int has no positive counterpart in 32 bits, so plain negation before printing the
    // digits would overflow.
    EXPECT_EQ(fmt("%d", (int)0x80000000), "-2147483648");
    EXPECT_EQ(fmt("%X", 255u), "#FF");
    EXPECT_EQ(fmt("%S", (const char*)nullptr), "#[BAD-PTR]");
    EXPECT_EQ(fmt("%s and %c", "text", 'z'), "text and z");
    EXPECT_EQ(fmt("100%%"), "100%");
    EXPECT_EQ(fmt("end%"), "end");
}

TEST(Formatter, CutsAtTheBufferAndTerminates) {
    char small[8];
    char* end = format_text(small, sizeof small, "%s", "abcdefghijk");
    EXPECT_STREQ(small, "abcdefg");
    // The returned pointer stands at the terminator: 7 characters and the null fill all 8 bytes.
    EXPECT_EQ(end - small, 7);
}

TEST(Formatter, PaddedHelpers) {
    char b[16];
    format_int_padded(b, 0, 1); EXPECT_STREQ(b, "0");
    format_hex_padded(b, 0xAB, 4); EXPECT_STREQ(b, "00AB");
    int32_t n;
    scan_decimal_int("-123x", &n); EXPECT_EQ(n, -123);
    scan_decimal_int("x", &n); EXPECT_EQ(n, 0);
}

TEST(FatalError, PrintsTheNumberedMessageAndExits100) {
    // EXPECT_EXIT makes the call in a child process, so the exit does not end the test run, and
    // matches the pattern against the child's stderr.
    EXPECT_EXIT(fatal_error(408), ::testing::ExitedWithCode(100), "ZAVIL Internal Error: #408");
    EXPECT_EXIT(fatal_error(8, 1, 4, 39), ::testing::ExitedWithCode(100),
                "ZAVIL Internal Error: Invalid series width 1 was 4 \\(type 39\\)");
}

TEST(FatalError, IndentIsCapped) {
    boot_minimal();
    std::string out;
    OutputHook saved = console_output;
    // The lambda below captures nothing, so it reaches the local string through this static
    // pointer.
    static std::string* sink;
    sink = &out;
    console_output = [](const char* b, size_t n) { sink->append(b, n); };
    print_indent(200);
    console_output = saved;
    EXPECT_EQ(out, std::string(78, ' '));
}

}  // namespace
