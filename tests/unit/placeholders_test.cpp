// The placeholders of what is not built yet: exactly these still run, so the
// list can only shrink, and each kind still reports itself as missing.
#include "test_boot.h"
#include "core/placeholders.h"
#include "core/symbols.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include <string>

namespace {

// Every function that still runs its placeholder. Branches that land natives,
// handlers or hooks remove theirs from this list in the same commit; a new
// placeholder is added here only for something planned, never as a dead end.
const std::set<std::string> expected_placeholders = {
    // component natives: draw, view
    "native_draw", "native_size_text", "native_textinfo", "native_offset_to_caret",
    "native_caret_to_offset", "native_local_request_file",
    // component inits
    "init_graphics_component", "init_sysport_component",
    // core hooks
    "append_to_system_port_queue",
};

std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += " " + n;
    return text;
}

TEST(PlaceholderTest, ExactlyTheListedFunctionsStillRunTheirPlaceholder) {
    std::set<std::string> in_use;
    for (const char* name : placeholders_in_use()) in_use.insert(name);
    std::set<std::string> built, unlisted;
    std::set_difference(expected_placeholders.begin(), expected_placeholders.end(), in_use.begin(),
                        in_use.end(), std::inserter(built, built.end()));
    std::set_difference(in_use.begin(), in_use.end(), expected_placeholders.begin(),
                        expected_placeholders.end(), std::inserter(unlisted, unlisted.end()));
    EXPECT_TRUE(built.empty()) << "built now, remove from the list:" << joined(built);
    EXPECT_TRUE(unlisted.empty()) << "new placeholders, not in the list:" << joined(unlisted);
}

TEST(PlaceholderTest, EachPlaceholderIsListedOnce) {
    std::vector<const char*> names = placeholders_in_use();
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
}

struct PlaceholderBehaviourTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(boot_full()); }
};

// A placeholder native or maker raises 901 naming what is missing.
TEST_F(PlaceholderBehaviourTest, EachKindRaisesNotHereNamingWhatIsMissing) {
    struct Case { const char* script; const char* named; };
    const Case cases[] = {
        {"size-text make object! []", "size-text"},  // component native
        {"local-request-file []", "local-request-file"},  // component native
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::string script = std::string("placeholder-error: disarm try [") + c.script + "]";
        ASSERT_EQ(val_type(do_string_global(script.c_str())), T_OBJECT);
        EXPECT_EQ(val_int(do_string_global("placeholder-error/code")), 901);
        Value* arg = do_string_global("placeholder-error/arg1");
        ASSERT_TRUE(is_any_word_type(val_type(arg)));
        EXPECT_STREQ(symbol_text(val_word_sym(arg)), c.named);
    }
}

}  // namespace
