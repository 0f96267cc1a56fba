// Binding words to frames and to the global context, and argument frames
// made from specs.
#include "test_boot.h"

#include <gtest/gtest.h>

namespace {

struct ContextTest : ::testing::Test {
    void SetUp() override { boot_minimal(); }
};

// Gives a word not yet bound to any frame; binding is left to each test.
Value word(const char* text, uint8_t type = T_WORD) {
    Value w;
    init_word_cell(&w, intern_word(text), type);
    return w;
}

TEST_F(ContextTest, BindingToTheGlobalContextAddsWords) {
    Value w = word("ctx-fresh-word");
    int slot = bind_word_global(&w);
    EXPECT_TRUE(is_word_bound(&w));
    EXPECT_EQ(val_word_frame(&w), frm_handle(global_frame));
    Value v;
    set_integer(&v, 42);
    set_word_value(&w, &v);
    // The same word in another case must find the existing slot, and binding it again must leave
    // the 42 in place.
    Value again = word("CTX-FRESH-WORD");
    EXPECT_EQ(bind_word_global(&again), slot);
    EXPECT_EQ(val_int(get_word_value(&again)), 42);
}

TEST_F(ContextTest, BindingToAFrameLeavesUnknownWordsAlone) {
    // The blocks and frame made here are known only to C++ locals, so a collection could free them
    // during the test.
    GcDisableScope nogc;
    Series* keys = make_block(nullptr, 2);
    Value a = word("ctx-a"), b = word("ctx-b");
    append_value(keys, &a);
    // The frame knows only ctx-a. Binding the body must neither add ctx-b to it nor bind that word
    // elsewhere.
    Frame* f = make_frame_from_words(nullptr, ser_cells(keys));
    Series* body = make_block(nullptr, 2);
    append_value(body, &a);
    append_value(body, &b);
    bind_block(f, ser_cells(body), false);
    EXPECT_TRUE(is_word_bound(ser_cell(body, 0)));
    EXPECT_EQ(val_word_frame(ser_cell(body, 0)), frm_handle(f));
    EXPECT_FALSE(is_word_bound(ser_cell(body, 1)));
}

TEST_F(ContextTest, ReadingUnboundOrUnsetWordsRaises) {
    Value unbound = word("ctx-never-bound");
    Value unset = word("ctx-unset");
    // Binding gives this word a slot but no value, while the other has no frame at all; reading
    // must raise for both.
    bind_word_global(&unset);
    for (Value* w : {&unbound, &unset}) {
        // Each round needs its own catch frame, since the error unwinds to it.
        CatchFrame frame;
        bool raised = false;
        try { get_word_value(w); } catch (const RaisedError&) { frame.restore(); raised = true; }
        EXPECT_TRUE(raised);
    }
}

TEST_F(ContextTest, SpecFramesKeepTheWordTypesAndTypeBlocks) {
    GcDisableScope nogc;
    Series* spec = make_block(nullptr, 6);
    Value a = word("spec-a"), r = word("spec-r", T_REFINEMENT), l = word("spec-l", T_LIT_WORD);
    append_value(spec, &a);
    Series* types = make_block(nullptr, 1);
    // append_none_cell adds a cell and returns it, so the datatype is written in place.
    make_datatype_value(append_none_cell(types), T_INTEGER);
    // The replacement happens inside the type block itself: after the frame is made, its cell 1
    // holds the datatype of a string instead of the text.
    set_string_value(append_none_cell(types), "doc", 3);  // a non-datatype becomes its own type
    Value tb;
    set_series_value(&tb, T_BLOCK, types, 0);
    append_value(spec, &tb);
    append_value(spec, &r);
    append_value(spec, &l);
    Frame* f = make_frame_from_spec(global_frame, ser_cells(spec));
    // The spec has four cells, but the type block is no word and gets no key of its own.
    ASSERT_EQ(frame_length(f), 3u);
    EXPECT_EQ(val_type(frame_key(f, 0)), T_WORD);
    // The key records where its type block stands in the spec: cell 1, right after spec-a.
    EXPECT_EQ(key_typeblock_pos(frame_key(f, 0)), 1u);
    EXPECT_EQ(val_type(frame_key(f, 1)), T_REFINEMENT);
    EXPECT_EQ(val_type(frame_key(f, 2)), T_LIT_WORD);
    EXPECT_EQ(val_type(ser_cell(types, 1)), T_DATATYPE);
    EXPECT_EQ(val_datatype(ser_cell(types, 1)), T_STRING);
}

TEST_F(ContextTest, DuplicateSpecWordsRaise) {
    GcDisableScope nogc;
    Series* spec = make_block(nullptr, 3);
    Value a = word("dup-a"), b = word("dup-b");
    append_value(spec, &a);
    append_value(spec, &b);
    // The repeated word is not next to its first use, so comparing neighbours would not be enough
    // to find it.
    append_value(spec, &a);
    CatchFrame frame;
    bool raised = false;
    try { make_frame_from_spec(global_frame, ser_cells(spec)); } catch (const RaisedError&) { frame.restore(); raised = true; }
    EXPECT_TRUE(raised);
}

}  // namespace
