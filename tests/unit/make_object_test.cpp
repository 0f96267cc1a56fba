// make_object in its three modes, and derived objects that copy their series
// and rebind their functions to the new object.
#include "test_boot.h"
#include "core/startup.h"

#include <gtest/gtest.h>
#include <string>

namespace {


// The ASSERT makes a failed boot fatal, so gtest skips the test body.
struct MakeObjectTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(boot_full()); }
};

// The block comes back unevaluated and unprotected; callers protect it before anything else
// allocates.
Series* scan(const char* text) { return scan_text_to_block(text, (uint32_t)strlen(text)); }

// Looks the name up in the object's frame and returns the cell pointer, so tests can read its
// flags as well as its value.
Value* field(const Value* obj, const char* name) {
    Value w;
    init_word_cell(&w, intern_word(name));
    return context_value_cell(frm(val_object_frame(obj)), &w);
}

// The result is copied before the scope ends, so a caller that allocates afterwards must protect
// the copy itself.
Value eval_text(const char* text) {
    GcProtectScope scope;
    Series* b = scan(text);
    protect_series(b);
    return *do_block_global(ser_cells(b));
}

TEST_F(MakeObjectTest, PairsModeTakesValuesLiterally) {
    GcProtectScope scope;
    Series* spec = scan("a: (1 + 2) b: c");
    protect_series(spec);
    Value obj = *make_object(spec, base_object_frame, nullptr, OBJ_PAIRS);
    EXPECT_EQ(val_type(field(&obj, "a")), T_PAREN);  // not evaluated
    // The word c stays a word; its value is not looked up.
    EXPECT_EQ(val_type(field(&obj, "b")), T_WORD);
}

TEST_F(MakeObjectTest, EvaluateModeAndDuplicateSetWords) {
    GcProtectScope scope;
    Series* spec = scan("a: 1 a: 2 b: a * 10");
    protect_series(spec);
    bind_block_global(ser_cells(spec));  // as loaded code is, before the object binds its own words
    Value obj = *make_object(spec, base_object_frame, nullptr, OBJ_EVALUATE);
    // The repeated a shares one slot and the last value wins, so b is computed from 2 and becomes
    // 20.
    EXPECT_EQ(frame_length(frm(val_object_frame(&obj))), 3u);  // self, a, b
    EXPECT_EQ(val_int(field(&obj, "a")), 2);
    EXPECT_EQ(val_int(field(&obj, "b")), 20);
    // Values given while the object is being made do not count as changes.
    EXPECT_TRUE(field(&obj, "a")->flags & VF_UNCHANGED);
}

TEST_F(MakeObjectTest, ConstructModeConvertsLogicWords) {
    GcProtectScope scope;
    Series* spec = scan("a: b: 1 c: on d: none e: 'x f: off");
    protect_series(spec);
    Value obj = *make_object(spec, base_object_frame, nullptr, OBJ_CONSTRUCT);
    EXPECT_EQ(val_int(field(&obj, "a")), 1);
    EXPECT_EQ(val_int(field(&obj, "b")), 1);
    // The type is tested first because the word on must have become a logic value, not stayed a
    // word.
    EXPECT_TRUE(val_type(field(&obj, "c")) == T_LOGIC && val_logic(field(&obj, "c")));
    EXPECT_EQ(val_type(field(&obj, "d")), T_NONE);
    EXPECT_EQ(val_type(field(&obj, "e")), T_WORD);
    EXPECT_FALSE(val_logic(field(&obj, "f")));
}

TEST_F(MakeObjectTest, DerivedObjectsCopySeriesAndRebindFunctions) {
    Value parent = eval_text("make object! [items: [1 2] name: \"p\" get-name: func [] [name]]");
    GcProtectScope scope;
    push_gc_protect(&parent);
    Series* spec = scan("name: \"child\"");
    protect_series(spec);
    Value child = *make_object(spec, frm(val_object_frame(&parent)), nullptr, OBJ_EVALUATE);
    push_gc_protect(&child);
    // The spec does not mention items, so the child inherits it, as a copy: appending to one list
    // must not alter the other.
    EXPECT_NE(val_series(field(&child, "items")), val_series(field(&parent, "items")));
    // The copied function reads the child's own field.
    Value* fn = field(&child, "get-name");
    ASSERT_EQ(val_type(fn), T_FUNCTION);
    Value r = *apply_function_array(fn, nullptr, 0);
    ASSERT_EQ(val_type(&r), T_STRING);
    EXPECT_STREQ(ser_chars(val_series(&r)), "child");
    // Asking the parent again shows that the function was rebound in a copy and the parent's own
    // still reads its own name.
    Value pr = *apply_function_array(field(&parent, "get-name"), nullptr, 0);
    EXPECT_STREQ(ser_chars(val_series(&pr)), "p");
}

TEST_F(MakeObjectTest, SourceFunctionsAndBlocksFindTheirFieldsByName) {
    // The source holds g and f in slots 1 and 2; the new object, from a parent
    // with f only, holds them in slots 2 and 1.
    Value parent = eval_text("make object! [f: none]");
    GcProtectScope scope;
    push_gc_protect(&parent);
    Value source = eval_text("make object! [g: 1 f: does [g] b: [g]]");
    push_gc_protect(&source);
    // With no spec, the fields come from the parent and the source alone.
    Value made = *make_object(nullptr, frm(val_object_frame(&parent)), frm(val_object_frame(&source)), OBJ_PAIRS);
    push_gc_protect(&made);
    Frame* f = frm(val_object_frame(&made));
    int g_slot = context_word_index(f, val_block_at(field(&made, "b")));
    EXPECT_EQ(val_word_frame(val_block_at(field(&made, "b"))), frm_handle(f));
    // The word needs the new slot as well as the new frame. Keeping slot 1 from the source would
    // make it name f here.
    EXPECT_EQ(val_word_index(val_block_at(field(&made, "b"))), (uint32_t)g_slot);
    // f answers 1 only if its body finds g in slot 2 of the new object.
    Value r = *apply_function_array(field(&made, "f"), nullptr, 0);
    ASSERT_EQ(val_type(&r), T_INTEGER);
    EXPECT_EQ(val_int(&r), 1);
}

TEST_F(MakeObjectTest, SettingAFieldClearsOnlyItsUnchangedMark) {
    Value obj = eval_text("o: make object! [a: 1 b: 2] o/a: 5 o");
    // Setting through a path clears the mark on a, while b, in the same object, keeps its own.
    EXPECT_FALSE(field(&obj, "a")->flags & VF_UNCHANGED);
    EXPECT_TRUE(field(&obj, "b")->flags & VF_UNCHANGED);
}

}  // namespace
