// The component loader: natives bound in table order, the surplus 904, the
// deferred blocks, the triples of system/components, header lookup, init
// functions that decline, and the fatal start-up faults.
#include "test_boot.h"
#include "core/components.h"
#include "core/compress.h"
#include "core/embedded.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with a
// system that did not boot.
struct ComponentTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(boot_full()); }
};

// The two answers differ so that a test can tell which native was bound to which word.
Value* answer_one(Value*, Value**) { set_integer(RESULT_VALUE, 1); return RESULT_VALUE; }
Value* answer_two(Value*, Value**) { set_integer(RESULT_VALUE, 2); return RESULT_VALUE; }
const NativeEntry two_natives[] = {{"one", answer_one}, {"two", answer_two}};

// Passes the text as it stands, with its length and no terminator counted; count, not the size of
// the natives array, tells the loader how many entries it may use.
void load_text(const std::string& text, const NativeEntry* natives, uint32_t count) {
    load_component(reinterpret_cast<const uint8_t*>(text.data()), text.size(), natives, count, false);
}

// Writes all four fields a component header needs. The name goes in as a lit-word, and the three
// parts of the version differ so that a test can tell them apart.
std::string header(const char* name) {
    return std::string("ZAVIL [Title: \"Test\" Date: 1-Jan-2000 Name: '") + name + " Version: 1.2.3]\n";
}

// Answers -1 for a result that is not an integer, so a wrong type fails the comparison instead of
// having its payload read as a number.
int32_t global_integer(const char* expression) {
    Value* r = do_string_global(expression);
    return val_type(r) == T_INTEGER ? val_int(r) : -1;
}

// Reads the field afresh on each call. The tail counts cells, so one loaded component adds 3 to
// it.
Series* components() { return val_series(system_field(SYS_COMPONENTS)); }

// The code of the error a call raises, or 0.
template <typename F>
int raised_code(F f) {
    // The frame is set up before the call, and restored first thing in the handler, before the
    // error is read. Exceptions other than RaisedError pass through.
    CatchFrame frame;
    try {
        f();
    } catch (const RaisedError&) {
        frame.restore();
        return val_error_code(thrown_error);
    }
    return 0;
}

TEST_F(ComponentTest, StartUpLoadsTheTwentyInTableOrder) {
    const char* names[] = {"mezz", "registry", "getprefs", "Install", "protocols", "ODBC", "Library",
                           "shell", "graphics", "draw", "view", "lumotop", "sound", "crypt", "bignum",
                           "dhdsa", "rsa", "sysport", "crypt2", "ssl"};
    Series* list = components();
    // Twenty components at three cells each make 60; the list may be longer, since only those
    // first triples are compared.
    ASSERT_GE(list->tail, 60u);
    for (uint32_t i = 0; i < 20; ++i) {
        // Component i has its name at cell 3i, its header object at 3i + 1 and its deferred block
        // or none at 3i + 2; "Install", number 3, is at cell 9.
        const Value* name = ser_cell(list, 3 * i);
        ASSERT_EQ(val_type(name), T_WORD);
        EXPECT_STREQ(symbol_text(val_word_sym(name)), names[i]);
        EXPECT_EQ(val_type(ser_cell(list, 3 * i + 1)), T_OBJECT);
    }
    // A null natives pointer ends the table, so a component without natives still needs a table of
    // its own.
    for (const ComponentRecord* r = component_table; r->natives; ++r)
        EXPECT_NE(find_embedded_script(r->script), nullptr) << r->script;
}

TEST_F(ComponentTest, NativesBindInOrderAndTheResultBlockRunsLater) {
    uint32_t before = components()->tail;
    // The block at the end is the script's result: loading stores it in the triple, and its code
    // waits for the deferred run.
    load_text(header("unit-order") + "uo-a: native [] uo-b: native []\n[uo-sum: uo-a * 10 + uo-b]", two_natives, 2);
    EXPECT_EQ(global_integer("uo-a"), 1);
    EXPECT_EQ(global_integer("uo-b"), 2);
    Series* list = components();
    ASSERT_EQ(list->tail, before + 3);
    EXPECT_STREQ(symbol_text(val_word_sym(ser_cell(list, before))), "unit-order");
    EXPECT_EQ(val_type(ser_cell(list, before + 2)), T_BLOCK);
    // Binding in table order gives 1 * 10 + 2 = 12; swapped natives would give 21.
    run_component_deferred_blocks();
    EXPECT_EQ(global_integer("uo-sum"), 12);
}

TEST_F(ComponentTest, ANonBlockResultIsRecordedAsNone) {
    uint32_t before = components()->tail;
    // The script's result is the integer 2, and the triple still takes its full three cells.
    load_text(header("unit-none") + "1 + 1", nullptr, 0);
    EXPECT_TRUE(is_none(ser_cell(components(), before + 2)));
}

TEST_F(ComponentTest, OneNativeMoreThanTheTableRaises904) {
    // The array has two entries but the count passed is 1, so the second "native []" asks for one
    // past the end.
    int code = raised_code([] { load_text(header("unit-surplus") + "us-a: native [] us-b: native []", two_natives, 1); });
    EXPECT_EQ(code, ERR_BAD_INTERNAL);
    // The table is closed afterwards as well.
    EXPECT_EQ(raised_code([] { do_string_global("native []"); }), ERR_BAD_INTERNAL);
}

TEST_F(ComponentTest, StoredScriptsMayBeCompressed) {
    std::string text = header("unit-packed") + "up-value: 7";
    Series* packed = compress_buffer(reinterpret_cast<const uint8_t*>(text.data()), (uint32_t)text.size());
    GcProtectScope scope;
    // Only this local refers to the packed series, and loading runs script code that can allocate,
    // so the series is protected until the scope ends.
    protect_series(packed);
    load_component(ser_bytes(packed), packed->tail, nullptr, 0, false);
    EXPECT_EQ(global_integer("up-value"), 7);
}

TEST_F(ComponentTest, HeadersAreFoundByCanonicalName) {
    // The name is stored in mixed case and looked up in capitals; both must lead to the same
    // header.
    load_text(header("Unit-Found") + "none", nullptr, 0);
    Value word;
    init_word_cell(&word, intern_word("UNIT-FOUND"));
    Value* cells = find_component_header(&word);
    ASSERT_NE(cells, nullptr);
    // The fields follow the header text from cell 1: Title, Date, Name, Version. Element 1 of
    // 1.2.3 is 2.
    ASSERT_EQ(val_type(cells + 4), T_TUPLE);  // Version
    EXPECT_EQ(val_tuple(cells + 4)[1], 2);
    init_word_cell(&word, intern_word("unit-never-loaded"));
    EXPECT_EQ(find_component_header(&word), nullptr);
    // A value that is not a word finds nothing, rather than being read as a symbol.
    set_integer(&word, 1);
    EXPECT_EQ(find_component_header(&word), nullptr);
}

bool decline() { return false; }
bool agree() { return true; }

TEST_F(ComponentTest, AComponentWhoseInitDeclinesLeavesNoTriple) {
    // Holds nothing but the end entry; a null pointer here would end the component table itself.
    static const NativeEntry none_table[] = {{nullptr, nullptr}};
    // The declining component comes first, so the test also shows that loading goes on to the next
    // record.
    static const ComponentRecord table[] = {
        {"components/mezz.zv", 0, none_table, decline},
        {"components/crypt2.zv", 0, none_table, agree},
        {nullptr, 0, nullptr, nullptr},
    };
    uint32_t before = components()->tail;
    load_component_table(table, false);
    Series* list = components();
    ASSERT_EQ(list->tail, before + 3);
    EXPECT_STREQ(symbol_text(val_word_sym(ser_cell(list, before))), "crypt2");
}

using ComponentDeathTest = ComponentTest;

TEST_F(ComponentDeathTest, AHeaderWithoutItsFourFieldsIsFatal) {
    // In this style the child process runs the test program afresh up to the death test, so it
    // boots its own system instead of inheriting a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first text lacks Date, the second has no header, and the third has a full header but an
    // unclosed block in its body. Each load happens in the child, which must exit with 100; the
    // empty pattern accepts any error output.
    EXPECT_EXIT(load_text("ZAVIL [Title: \"No date\" Name: 'x Version: 1.0.0] 1", nullptr, 0),
                ::testing::ExitedWithCode(100), "");
    EXPECT_EXIT(load_text("no header at all", nullptr, 0), ::testing::ExitedWithCode(100), "");
    EXPECT_EXIT(load_text("ZAVIL [Title: \"Bad\" Date: 1-Jan-2000 Name: 'x Version: 1.0.0] [", nullptr, 0),
                ::testing::ExitedWithCode(100), "");
}

}  // namespace
