// Interning, case folding, aliases and the CRC-24 hash.
#include "test_boot.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The interpreter boots once per test binary, so the symbol table is shared: words interned by one
// test are still there in the next. Each test therefore uses spellings of its own.
struct SymbolTest : ::testing::Test {
    void SetUp() override { boot_minimal(); }
};

TEST_F(SymbolTest, Crc24OfAbc) {
    EXPECT_EQ(compute_crc24(reinterpret_cast<const uint8_t*>("abc"), 3), 1664899u);
}

TEST_F(SymbolTest, DatatypeWordsComeFirst) {
    EXPECT_EQ(intern_word("end!"), 1u);
    EXPECT_EQ(intern_word("list!"), 54u);
}

TEST_F(SymbolTest, CaseVariantsChainToTheFirstSpelling) {
    uint32_t print = intern_word("printx");
    uint32_t cap = intern_word("Printx");
    EXPECT_NE(cap, print);
    // Each spelling has its own id, but all lead to the id interned first. The third spelling must
    // give `print` too, not the second spelling it was added after.
    EXPECT_EQ(symbol_canon(cap), print);
    EXPECT_EQ(intern_word("Printx"), cap);
    uint32_t upper = intern_word("PRINTX");
    EXPECT_NE(upper, cap);
    EXPECT_EQ(symbol_canon(upper), print);
    EXPECT_STREQ(symbol_text(cap), "Printx");
}

TEST_F(SymbolTest, Latin1CasePairs) {
    // The strings are single Latin-1 bytes, not UTF-8. The `x` ends the hex escape, since it is
    // not a hex digit, and makes a two-character word.
    struct { const char* a; const char* b; bool same; } cases[] = {
        {"\xC0x", "\xE0x", true},   // À / à
        {"\xDEx", "\xFEx", true},
        {"\xD7x", "\xF7x", false},  // × and ÷ are not a pair
        {"\x8Cx", "\x9Cx", false},
        {"\x8Ax", "\x9Ax", true},
        {"\x9Fx", "\xFFx", true},
    };
    for (auto& c : cases) {
        uint32_t a = intern_word(c.a), b = intern_word(c.b);
        EXPECT_EQ(symbol_canon(a) == symbol_canon(b), c.same) << c.a;
    }
}

TEST_F(SymbolTest, SurvivesTableGrowth) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3000; ++i) ids.push_back(intern_word(("grow-word-" + std::to_string(i)).c_str()));
    // All 3000 words are in before the first check, so ids handed out early must outlive the
    // growth. The upper-case spellings add 3000 more symbols during the checks, and must still
    // find the canon of their lower-case word.
    for (int i = 0; i < 3000; ++i) {
        std::string w = "grow-word-" + std::to_string(i);
        EXPECT_EQ(intern_word(w.c_str()), ids[i]);
        std::string upper = "GROW-WORD-" + std::to_string(i);
        EXPECT_EQ(symbol_canon(intern_word(upper.c_str())), ids[i]);
    }
}

TEST_F(SymbolTest, AliasesJoinTheChainUnlessTheWordIsInUse) {
    uint32_t base = intern_word("colour-base");
    uint32_t alias = alias_word(base, "color-base", 0);
    // 0 is the refusal value of `alias_word`; otherwise it gives the id of the alias, whose canon
    // is the base word.
    ASSERT_NE(alias, 0u);
    EXPECT_EQ(symbol_canon(alias), base);
    // A word that already has a global value cannot become an alias.
    EXPECT_EQ(alias_word(base, "integer!", 0), 0u);
}

}  // namespace
