// Pools and series: size classes, growth in place with the header kept,
// removal, copies, the terminator, and the limits that raise errors.
#include "test_boot.h"
#include "core/gc.h"

#include <gtest/gtest.h>

namespace {

// The minimal boot is enough here, since these tests call the memory functions directly and run no
// script.
struct MemoryTest : ::testing::Test {
    void SetUp() override { boot_minimal(); }
};

// Up to 256 bytes the classes go in steps of 16, so 17 bytes fall in pool 1 and 241 in pool 15.
// Then each class doubles up to 4096, and anything larger goes to the heap.
TEST_F(MemoryTest, SizeClassesFollowThePoolTable) {
    struct { uint64_t bytes; int pool; } cases[] = {
        {0, 0}, {1, 0}, {16, 0}, {17, 1}, {240, 14}, {241, 15}, {256, 15}, {257, 16},
        {512, 16}, {513, 17}, {1024, 17}, {2048, 18}, {4096, 19}, {4097, POOL_HEAP},
    };
    for (auto& c : cases) EXPECT_EQ(pool_index_for_size(c.bytes), c.pool) << c.bytes;
}

TEST_F(MemoryTest, PoolWidthsAndSegmentSizes) {
    const uint32_t widths[POOL_COUNT] = {16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224,
                                         240, 256, 512, 1024, 2048, 4096, 16, 16, 0};
    const uint32_t per[POOL_COUNT] = {256, 128, 128, 64, 64, 32, 32, 32, 32, 32, 32, 32, 32, 32,
                                      32, 32, 16, 8, 8, 4, 512, 256, 0};
    for (int i = 0; i < POOL_COUNT; ++i) {
        EXPECT_EQ(mem_pools[i].unit_width, widths[i]) << i;
        EXPECT_EQ(mem_pools[i].units_per_segment, per[i]) << i;
    }
}

TEST_F(MemoryTest, AllocationSizes) {
    // The series are held by plain pointers that nothing protects, so collection stays off for the
    // whole test.
    GcDisableScope nogc;
    EXPECT_EQ(make_series(256, 1, false)->size, 256u);
    EXPECT_EQ(make_series(257, 1, false)->size, 512u);
    // One byte past the largest pool goes to the heap: 6144 is 3 * 2048, while the true argument
    // below asks for a power of two, 8192.
    EXPECT_EQ(make_series(4097, 1, false)->size, 6144u);
    EXPECT_EQ(make_series(4097, 1, true)->size, 8192u);
}

TEST_F(MemoryTest, GrowingKeepsTheHeaderSoSharedValuesSeeAppends) {
    GcDisableScope nogc;
    Series* s = make_block(nullptr, 0);
    Value a, b;
    set_series_value(&a, T_BLOCK, s, 0);
    // Copying the cell copies its reference to the series, so both values share one header.
    b = a;
    for (int i = 0; i < 1000; ++i) { Value n; set_integer(&n, i); append_value(val_series(&a), &n); }
    EXPECT_EQ(val_series(&b), s);
    EXPECT_EQ(val_tail(&b), 1000u);
    // The data has moved as the block grew; b still finds item 999 because it reaches the data
    // through the header.
    EXPECT_EQ(val_int(val_block_at(&b) + 999), 999);
    EXPECT_TRUE(is_end(ser_tail_cell(s)));
}

TEST_F(MemoryTest, StringGrowthNeedsRoomForTheTerminator) {
    GcDisableScope nogc;
    Series* s = make_string("abcdefghijklmn", 14);  // 15 bytes from the 16-byte pool
    ASSERT_EQ(s->size, 16u);
    uint8_t* before = ser_data(s);
    // Fifteen characters and the terminator need 16 bytes, and growth in place requires the need
    // to be below the size.
    append_series_units(s, "x", 1);
    EXPECT_NE(ser_data(s), before);  // 16 is not below 16: a new allocation
    EXPECT_STREQ(ser_chars(s), "abcdefghijklmnx");
}

TEST_F(MemoryTest, InsertAndRemove) {
    GcDisableScope nogc;
    Series* s = make_string("hello", 5);
    insert_series_units(s, 0, ">>", 2);
    EXPECT_STREQ(ser_chars(s), ">>hello");
    // Removing two units at index 2 takes out "he"; the tail and terminator move down with the
    // rest.
    remove_series_units(s, 2, 2);
    EXPECT_STREQ(ser_chars(s), ">>llo");
    remove_series_units(s, 3, 100);  // reaching past the tail cuts at the index
    EXPECT_EQ(s->tail, 3u);
    EXPECT_STREQ(ser_chars(s), ">>l");
    remove_series_units(s, 1, -1);  // nothing for counts <= 0
    EXPECT_EQ(s->tail, 3u);
}

TEST_F(MemoryTest, BadGapCountsRaisePastEnd) {
    GcDisableScope nogc;
    Series* s = make_string("x", 1);
    // Counts this large must be refused before any size is computed from them; the smallest,
    // 0x20000000, is already too many.
    for (uint64_t count : {0xFFFFFFFFull, 0x80000000ull, 0x20000000ull}) {
        // Each pass needs its own frame, taken before the call that raises.
        CatchFrame frame;
        try {
            expand_series(s, 0, count);
            FAIL() << count;
        } catch (const RaisedError&) {
            frame.restore();
            EXPECT_EQ(val_error_code(thrown_error), ERR_PAST_END);
        }
    }
}

TEST_F(MemoryTest, HugeRequestsRaiseNoMemoryInsteadOfWrapping) {
    CatchFrame frame;
    bool raised = false;
    // 0x40000000 units of 16 bytes are 2 to the power 34, which would wrap to 0 in 32 bits and
    // look like a tiny request.
    try { make_series(0x40000000ull, 16, false); } catch (const RaisedError&) { frame.restore(); raised = true; }
    EXPECT_TRUE(raised);
    EXPECT_EQ(val_error_code(thrown_error), ERR_NO_MEMORY);
}

TEST_F(MemoryTest, DeepCopyCopiesNestedSeries) {
    GcDisableScope nogc;
    Series* inner = make_string("abc", 3);
    Series* outer = make_block(nullptr, 1);
    set_series_value(append_none_cell(outer), T_STRING, inner, 0);
    Series* flat = copy_block_part(outer, 0, 0, false);
    Series* deep = copy_block_part(outer, 0, 0, true);
    // The flat copy has its own cells, but its string is still the one in outer.
    EXPECT_EQ(val_series(ser_cell(flat, 0)), inner);
    EXPECT_NE(val_series(ser_cell(deep, 0)), inner);
    EXPECT_STREQ(ser_chars(val_series(ser_cell(deep, 0))), "abc");
}

TEST_F(MemoryTest, FramesFromWordsSkipOtherValues) {
    GcDisableScope nogc;
    Series* b = make_block(nullptr, 4);
    init_word_cell(append_none_cell(b), intern_word("alpha"));
    set_integer(append_none_cell(b), 1);
    init_word_cell(append_none_cell(b), intern_word("beta"), T_SET_WORD);
    Frame* f = make_frame_from_words(nullptr, ser_cells(b));
    // The word and the set-word each make a slot; the integer between them makes none.
    ASSERT_EQ(frame_length(f), 2u);
    EXPECT_STREQ(symbol_text(key_sym(frame_key(f, 1))), "beta");
    // Only names are taken from the block, so the values start unset and the 1 is not assigned to
    // alpha.
    EXPECT_TRUE(is_unset(frame_value(f, 0)));
}

TEST_F(MemoryTest, UnwindingTheCallStackPutsFramesBack) {
    GcDisableScope nogc;
    Frame* f = make_frame(nullptr, 2, false);
    Series* original = frame_values(f);
    uint32_t depth = call_stack_depth();
    f->flags |= FRAME_IN_USE;
    // The outer call saves no values, hence the null; the recursive call below saves the block it
    // replaces.
    push_call_entry(f, nullptr);
    Series* fresh = make_block(nullptr, 2);
    push_call_entry(f, original);  // a recursive call saved the outer block
    f->values = ser_handle(fresh);
    // Unwinding to the recorded depth drops both entries, which must give back the original values
    // and clear the in-use mark.
    unwind_call_stack(depth);
    EXPECT_EQ(frame_values(f), original);
    EXPECT_FALSE(f->flags & FRAME_IN_USE);
}

}  // namespace
