// The collector: reachable data survives every collection (torture mode
// collects at each allocation), unreachable series and frames are freed, and
// deep nesting does not exhaust the C stack.
#include "test_boot.h"
#include "core/gc.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct GcTest : ::testing::Test {
    void SetUp() override { boot_minimal(); }
    void TearDown() override { set_torture_mode(false); }
};

// Builds [ "s0" [ "s1" [ ... ] ] obj ] nested n deep under a root cell.
Series* build_nested(Value* root, int depth) {
    Series* top = make_block(nullptr, 2);
    set_series_value(root, T_BLOCK, top, 0);
    Series* level = top;
    for (int i = 0; i < depth; ++i) {
        // Every temporary is protected before the next allocation: in torture
        // mode each allocation collects.
        GcProtectScope scope;
        std::string text = std::string("s").append(std::to_string(i));
        Series* str = make_string(text.data(), (uint32_t)text.size());
        protect_series(str);
        set_series_value(append_none_cell(level), T_STRING, str, 0);
        Series* next = make_block(nullptr, 2);
        protect_series(next);
        set_series_value(append_none_cell(level), T_BLOCK, next, 0);
        // an object whose field holds a fresh string
        Series* spec = make_block(nullptr, 2);
        protect_series(spec);
        Value key;
        init_word_cell(&key, intern_word("field"), T_SET_WORD);
        append_value(spec, &key);
        Series* v = make_string("v", 1);
        protect_series(v);
        set_series_value(append_none_cell(spec), T_STRING, v, 0);
        Value self_word;
        init_word_cell(&self_word, intern_word("self"));
        Series* keys = make_block(&self_word, 1);
        protect_series(keys);
        Frame* base = make_frame_from_words(nullptr, ser_cells(keys));
        Value holder;
        set_object_value(&holder, base);
        push_gc_protect(&holder);
        Value obj = *make_object(spec, base, nullptr, OBJ_PAIRS);
        append_value(level, &obj);
        level = next;
    }
    return top;
}

void check_nested(Value* root, int depth) {
    Value* level = root;
    for (int i = 0; i < depth; ++i) {
        Value* cells = val_block_at(level);
        std::string text = std::string("s").append(std::to_string(i));
        ASSERT_EQ(val_type(cells), T_STRING);
        ASSERT_STREQ(ser_chars(val_series(cells)), text.c_str());
        ASSERT_EQ(val_type(cells + 2), T_OBJECT);
        Value* field = frame_value(frm(val_object_frame(cells + 2)), 1);
        ASSERT_EQ(val_type(field), T_STRING);
        ASSERT_STREQ(ser_chars(val_series(field)), "v");
        level = cells + 1;
    }
}

TEST_F(GcTest, TortureModeKeepsEverythingReachable) {
    Value* root = alloc_root_cell();
    set_torture_mode(true);
    build_nested(root, 40);
    for (int i = 0; i < 50; ++i) make_string("garbage", 7);  // each allocation collects
    check_nested(root, 40);
    set_torture_mode(false);
    collect_garbage();
    check_nested(root, 40);
}

TEST_F(GcTest, UnreachableSeriesAndFramesAreFreed) {
    collect_garbage();
    {
        GcDisableScope nogc;
        for (int i = 0; i < 100; ++i) make_string("x", 1);
        for (int i = 0; i < 20; ++i) make_frame(nullptr, 3, false);
    }
    collect_garbage();
    EXPECT_GE(gc_stats.series_freed_last, 100u);
    EXPECT_GE(gc_stats.frames_freed_last, 20u);
}

TEST_F(GcTest, ProtectedTemporariesSurvive) {
    GcProtectScope scope;
    Series* s = make_string("kept", 4);
    protect_series(s);
    collect_garbage();
    EXPECT_EQ(ser_width(s), 1);
    EXPECT_STREQ(ser_chars(s), "kept");
}

TEST_F(GcTest, DeepNestingDoesNotOverflowTheMarker) {
    Value* root = alloc_root_cell();
    GcDisableScope nogc;
    Series* top = make_block(nullptr, 1);
    set_series_value(root, T_BLOCK, top, 0);
    Series* level = top;
    for (int i = 0; i < 200000; ++i) {
        Series* next = make_block(nullptr, 1);
        set_series_value(append_none_cell(level), T_BLOCK, next, 0);
        level = next;
    }
    gc_disabled = 0;
    collect_garbage();
    gc_disabled = 1;
    EXPECT_EQ(ser_width(level), 16);
}

TEST_F(GcTest, ExhaustedBallastWhileDisabledLeavesTheCollectionPending) {
    collect_garbage();
    uint64_t before = gc_stats.collections;
    {
        GcDisableScope nogc;
        while (gc_ballast > 0) make_string("garbage", 7);
        make_string("one more", 8);  // past the ballast, but held off
        EXPECT_EQ(gc_stats.collections, before);
        EXPECT_TRUE(gc_pending);
    }
    make_string("next", 4);  // the first enabled allocation performs it
    EXPECT_EQ(gc_stats.collections, before + 1);
    EXPECT_FALSE(gc_pending);
}

TEST_F(GcTest, UseOfATortureFreedSeriesIsFatal) {
    EXPECT_EXIT({
        set_torture_mode(true);
        Series* s = make_block(nullptr, 1);
        free_series(s);           // poisoned, never reused
        Value* root = alloc_root_cell();
        set_series_value(root, T_BLOCK, s, 0);
        collect_garbage();
    }, ::testing::ExitedWithCode(100), "Recycling freed memory");
}

}  // namespace
