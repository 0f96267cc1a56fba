// The value hash agrees with compare_values' equality (equal values are
// always found under one of the key's hashes), and the hash! index follows
// changes at its front and back without rewriting its other entries.
#include "core/compare.h"
#include "core/hash.h"
#include "core/natives.h"
#include "core/number.h"
#include "core/value_hash.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

class ValueHash : public ::testing::Test {
protected:
    void SetUp() override { boot_full(); }
};

// True when a value equal to `filed` would be found by a lookup of `key`.
bool probes_find(const Value* key, const Value* filed, bool case_sensitive) {
    HashProbes probes;
    hash_probes(key, case_sensitive, &probes);
    uint32_t h = hash_value(filed, case_sensitive);
    for (uint32_t i = 0; i < probes.count; ++i)
        if (probes.hashes[i] == h) return true;
    return false;
}

double step_patterns(double d, int64_t k) {
    int64_t bits;
    std::memcpy(&bits, &d, 8);
    bits += k;
    std::memcpy(&d, &bits, 8);
    return d;
}

Value decimal(double d) {
    Value v;
    set_decimal(&v, d);
    return v;
}

// Each pair of the evaluated block compares equal, and each side's lookup finds the other.
void expect_pairs_found(const char* source, bool case_sensitive) {
    GcProtectScope scope;
    Value pairs = *do_string_global(source);
    push_gc_protect(&pairs);
    ASSERT_EQ(val_type(&pairs), T_BLOCK) << source;
    const Value* cell = val_block_at(&pairs);
    for (uint32_t i = 0; i + 1 < val_length(&pairs); i += 2) {
        const Value* a = cell + i;
        const Value* b = cell + i + 1;
        SCOPED_TRACE("pair " + std::to_string(i / 2) + " of " + source);
        ASSERT_EQ(compare_values(a, b, case_sensitive), 0);
        EXPECT_TRUE(probes_find(a, b, case_sensitive));
        EXPECT_TRUE(probes_find(b, a, case_sensitive));
    }
}

TEST_F(ValueHash, EqualValuesShareAHash) {
    expect_pairs_found(
        "reduce ["
        "  0.1 + 0.2  0.3"
        "  $1.10  $1.1 + 0.0000000000000001"
        "  -0.0  0.0"
        "  1-Jan-2000/10:00+2:00  1-Jan-2000/8:00"
        "  1-Jan-2000  1-Jan-2000/18:00-5:00"
        "  2-Jan-2000/3:00+5:00  1-Jan-2000"
        "  1-Jan-2000/1:00+3:00  31-Dec-1999"
        "  to tuple! [1 2 0]  to tuple! [1 2]"
        "  1.2.3.0.0  1.2.3"
        "  #\"a\"  #\"A\""
        "  \"abc\"  \"ABC\""
        "  'Word  'word"
        "  [1 2]  [1.0 2.0]"
        "  [[0.3]]  reduce [reduce [0.1 + 0.2]]"
        "  [x 1-Jan-2000 \"A\" #\"b\"]  [X 1-Jan-2000/5:00 \"a\" #\"B\"]"
        "  to paren! [1 a]  to paren! [1.0 A]"
        "]",
        false);
}

TEST_F(ValueHash, EqualValuesShareAHashWithCase) {
    expect_pairs_found(
        "reduce [\"abc\" \"abc\"  #\"a\" #\"a\"  [x \"Y\" 0.3] reduce ['x \"Y\" 0.1 + 0.2]  1.2.0 1.2.0.0]", true);
}

TEST_F(ValueHash, DecimalsWithinTheTolerance) {
    // Random patterns, and patterns next to the grid's cell edges, with every
    // neighbour a few patterns away that still compares equal.
    std::mt19937_64 random(12345);
    for (int trial = 0; trial < 20000; ++trial) {
        uint64_t bits = random() & 0x7FEFFFFFFFFFFFFFull;
        if (trial % 2) bits = (bits & ~0xFFFull) | (0x800 + (int64_t)(trial % 64) - 32);  // next to an edge
        if (trial % 3 == 0) bits |= 1ull << 63;
        double a;
        std::memcpy(&a, &bits, 8);
        Value va = decimal(a);
        for (int64_t k = -40; k <= 40; ++k) {
            Value vb = decimal(step_patterns(a, k));
            if (!decimal_nearly_equal(a, val_decimal(&vb))) continue;
            ASSERT_TRUE(probes_find(&va, &vb, false)) << a << " and " << k << " patterns away";
            ASSERT_TRUE(probes_find(&vb, &va, false)) << a << " and " << k << " patterns away";
        }
    }
}

TEST_F(ValueHash, BlocksOfNumbersHashByContent) {
    GcProtectScope scope;
    Value blocks = *do_string_global("reduce [[1] [2] [1.5] [3 4] [a 5] [\"x\" 1]]");
    push_gc_protect(&blocks);
    const Value* cell = val_block_at(&blocks);
    for (uint32_t i = 0; i < val_length(&blocks); ++i)
        for (uint32_t j = i + 1; j < val_length(&blocks); ++j)
            EXPECT_NE(hash_value(cell + i, false), hash_value(cell + j, false)) << i << " " << j;
}

class HashIndex : public ::testing::Test {
protected:
    void SetUp() override { boot_full(); }
};

TEST_F(HashIndex, RemovalsAtTheEndsLeaveTheOtherEntriesAlone) {
    GcProtectScope scope;
    Value h = *do_string_global("h: make hash! [] repeat i 5000 [append h i] h");
    push_gc_protect(&h);
    uint32_t used = hash_entries(&h)[0].link;
    std::vector<HashEntry> before(hash_entries(&h), hash_entries(&h) + used);

    // At the front only the removed entries change: the others keep their words.
    do_string_global("remove/part h 10");
    const HashEntry* en = hash_entries(&h);
    uint32_t changed = 0;
    for (uint32_t e = HASH_FIRST_BUCKET; e < en[0].link; ++e)
        changed += en[e].position != before[e].position || en[e].link != before[e].link;
    EXPECT_LE(changed, 30u);
    EXPECT_NE(en[1].link, before[1].link);  // the bias moved instead

    before.assign(en, en + en[0].link);
    do_string_global("remove/part skip tail h -10 10");
    en = hash_entries(&h);
    changed = 0;
    for (uint32_t e = 0; e < en[0].link; ++e)
        changed += en[e].position != before[e].position || en[e].link != before[e].link;
    EXPECT_LE(changed, 31u);

    Value found = *do_string_global("reduce [index? find h 11  index? find h 4990  find h 10  find h 4991]");
    push_gc_protect(&found);
    const Value* c = val_block_at(&found);
    EXPECT_EQ(val_int(c), 1);
    EXPECT_EQ(val_int(c + 1), 4980);
    EXPECT_TRUE(is_none(c + 2));
    EXPECT_TRUE(is_none(c + 3));
}

}  // namespace
