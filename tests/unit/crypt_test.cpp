// The cipher and digest sessions behind the crypt and checksum ports: a port
// holds its schedule from open to close, init alone holds none, and a port
// dropped while open is closed by the collector, which releases it.
#include "core/gc.h"
#include "ports/port.h"
#include "test_boot.h"

#include <gtest/gtest.h>

namespace {

void run(const char* source) {
    CatchFrame frame;
    try {
        do_string_global(source);
    } catch (const RaisedError&) {
        frame.restore();
        FAIL() << "raised: " << source;
    }
}

TEST(CryptSessions, HeldFromOpenToClose) {
    boot_full();
    uint32_t before = cipher_sessions_in_use();
    run("fz-p: open [scheme: 'crypt direction: 'encrypt algorithm: 'des3 key: \"twenty-four byte des key\"]");
    EXPECT_EQ(cipher_sessions_in_use(), before + 1);
    run("close fz-p");
    EXPECT_EQ(cipher_sessions_in_use(), before);
    // make port! runs init only: the key is checked, no schedule is kept.
    run("fz-p: make port! [scheme: 'crypt direction: 'encrypt key: \"key\"]");
    EXPECT_EQ(cipher_sessions_in_use(), before);
}

TEST(CryptSessions, DroppedOpenPortsAreReleasedByTheCollector) {
    boot_full();
    uint32_t ciphers = cipher_sessions_in_use(), digests = checksum_contexts_in_use();
    run("loop 5 [open [scheme: 'crypt direction: 'decrypt algorithm: 'rijndael key: \"k\"]"
        " open [scheme: 'checksum algorithm: 'md4]] none");
    run("copy \"clear the shared result cells\"");
    EXPECT_EQ(cipher_sessions_in_use(), ciphers + 5);
    EXPECT_EQ(checksum_contexts_in_use(), digests + 5);
    collect_garbage();
    // The last port of each kind may still sit in a reused action frame.
    EXPECT_LE(cipher_sessions_in_use(), ciphers + 1);
    EXPECT_LE(checksum_contexts_in_use(), digests + 1);
}

}  // namespace
