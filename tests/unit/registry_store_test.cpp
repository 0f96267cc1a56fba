// The registry's file store: round trips of any bytes, and a store file that
// does not parse is never overwritten.
#include "host/registry_store.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Points XDG_CONFIG_HOME at a fresh directory for the life of the object, so a test starts with no
// store and leaves the user's own alone. It must be constructed before the first registry call of
// a test. The flag had keeps apart a variable that was unset and one that was set but empty.
struct TemporaryConfig {
    std::string dir;
    std::string saved;
    bool had = false;
    TemporaryConfig() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zavil-registry-XXXXXX";
        dir = mkdtemp(pattern);
        // The old value is copied into a string because the pointer from getenv may not survive
        // the setenv below.
        if (const char* old = getenv("XDG_CONFIG_HOME")) { saved = old; had = true; }
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~TemporaryConfig() {
        if (had) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        std::string command = "rm -rf '" + dir + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
};

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(RegistryStore, AnyBytesInNamesAndDataRoundTrip) {
    TemporaryConfig config;
    const std::string key = "Software\\With %25 and spaces\\x";
    ASSERT_TRUE(registry_create_key(REG_HKCU, key));
    RegistryValue v;
    // Explicit lengths are needed because the embedded NUL would otherwise end the strings. The 15
    // bytes of the name run to the final d; the 17 of the data take in the literal's closing NUL.
    v.name = std::string("odd name\n\t%\0end", 15);
    v.data = std::string("\0\x01\xff line\nbreak %", 17);
    v.type = REG_TYPE_BINARY;
    ASSERT_TRUE(registry_set_value(REG_HKCU, key, v));
    RegistryValue back;
    // Key names are found without regard to case, so other spellings of the same path must reach
    // the value.
    ASSERT_TRUE(registry_get_value(REG_HKCU, "SOFTWARE\\with %25 AND spaces\\X", v.name, &back));
    EXPECT_EQ(back.data, v.data);
    EXPECT_EQ(back.type, REG_TYPE_BINARY);
    RegistryValue empty;
    empty.name = "";
    ASSERT_TRUE(registry_set_value(REG_HKCU, key, empty));
    ASSERT_TRUE(registry_get_value(REG_HKCU, key, "", &back));
    EXPECT_EQ(back.data, "");
    EXPECT_FALSE(registry_key_exists(REG_HKLM, key));
}

TEST(RegistryStore, AStoreThatDoesNotParseIsKept) {
    TemporaryConfig config;
    ASSERT_TRUE(registry_create_key(REG_HKCU, "Software\\A"));
    std::string file = registry_store_file();
    std::string damaged = file_text(file) + "V broken line\n";
    // The temporary stream closes at the end of the statement, so the damaged text is in the file
    // before the next registry call reads it.
    std::ofstream(file) << damaged;
    EXPECT_FALSE(registry_create_key(REG_HKCU, "Software\\B"));
    EXPECT_EQ(file_text(file), damaged);
    EXPECT_TRUE(registry_key_exists(REG_HKCU, "Software\\A"));  // what parses still reads
    // A refused write must not leave a half-made .new file beside the store either.
    EXPECT_EQ(access((file + ".new").c_str(), F_OK), -1);
}

TEST(RegistryStore, DeletingASiblingPrefixIsNotAParent) {
    TemporaryConfig config;
    ASSERT_TRUE(registry_create_key(REG_HKCU, "S\\foo"));
    ASSERT_TRUE(registry_create_key(REG_HKCU, "S\\foo bar"));
    ASSERT_TRUE(registry_create_key(REG_HKCU, "S\\foo\\child"));
    // Refused because S\foo\child exists. In byte order "S\foo bar" sorts between the parent and
    // its child, since a space comes before a backslash, so looking only at the next key would
    // miss the child. The sibling itself must not count as a child.
    EXPECT_FALSE(registry_delete_key(REG_HKCU, "S\\foo"));
    EXPECT_TRUE(registry_delete_key(REG_HKCU, "S\\foo bar"));
    EXPECT_TRUE(registry_delete_key(REG_HKCU, "S\\foo\\child"));
    EXPECT_TRUE(registry_delete_key(REG_HKCU, "S\\foo"));
}

TEST(RegistryStore, EnvironmentReferences) {
    setenv("ZAVIL_REG_TEST_VAR", "/opt/x", 1);
    EXPECT_EQ(expand_environment_references("%ZAVIL_REG_TEST_VAR%\\bin"), "/opt/x\\bin");
    // Text between percent signs that names no set variable stays as written, percent signs
    // included.
    EXPECT_EQ(expand_environment_references("100% and %% and %ZAVIL_NOT_SET_Q%"), "100% and %% and %ZAVIL_NOT_SET_Q%");
    unsetenv("ZAVIL_REG_TEST_VAR");
}
