// The program's own AES against the FIPS-197 examples, the key-size rule,
// and CBC continuing one stream across calls.
#include "crypt/rijndael.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns two digits at a time into a byte, so "0a1b" gives 10 and 27. An odd last digit is dropped,
// and stoul throws if a pair does not start with a number.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

// The key's length selects the variant: 32, 48 or 64 digits are 16, 24 or 32 bytes.
struct Fips197Case { const char* key; const char* cipher; };
// Appendix C: plaintext 00112233445566778899aabbccddeeff, key 000102...
const Fips197Case fips197_cases[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Rijndael, Fips197ExamplesEncryptAndDecryptForEachKeySize) {
    const std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
    for (const auto& c : fips197_cases) {
        std::vector<uint8_t> key = hex(c.key);
        AesContext context;
        // The size is given in bytes, and nk counts 32-bit words, so the three cases expect 4, 6
        // and 8. One call prepares the context for both directions: the decryption below uses it
        // without setting the key again.
        aes_set_key(&context, (uint32_t)key.size(), key.data());
        EXPECT_EQ(context.nk, key.size() / 4);
        uint8_t out[16], back[16];
        aes_ecb(plain.data(), out, &context, true);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), hex(c.cipher)) << c.key;
        aes_ecb(out, back, &context, false);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain) << c.key;
    }
}

TEST(Rijndael, Fips197AppendixBCipherExample) {
    std::vector<uint8_t> key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<uint8_t> plain = hex("3243f6a8885a308d313198a2e0370734");
    AesContext context;
    aes_set_key(&context, 16, key.data());
    // A 16-byte key expands to 11 round keys of 4 words, 44 in all, hence index 43. Testing it
    // separately tells a wrong key expansion from a wrong cipher round.
    EXPECT_EQ(context.encrypt_keys[43], 0xb6630ca6u);  // the last word of the expansion (Appendix A.1)
    uint8_t out[16];
    aes_ecb(plain.data(), out, &context, true);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), hex("3925841d02dc09fbdc118597196a0b32"));
}

// The size is rounded up to the next of 128, 192 and 256 and held at 256 above that: 160 gives
// 192, 200 gives 256, 1000 gives 256. With the second argument true, even 128 gives 0.
TEST(Rijndael, KeyBitsRule) {
    EXPECT_EQ(aes_key_bits(40, false), 128u);
    EXPECT_EQ(aes_key_bits(128, false), 128u);
    EXPECT_EQ(aes_key_bits(160, false), 192u);
    EXPECT_EQ(aes_key_bits(200, false), 256u);
    EXPECT_EQ(aes_key_bits(1000, false), 256u);
    EXPECT_EQ(aes_key_bits(128, true), 0u);
}

TEST(Rijndael, CbcInOneCallEqualsBlockByBlockAndDecryptsInPlace) {
    std::vector<uint8_t> key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    AesContext context;
    aes_set_key(&context, 32, key.data());
    // SP 800-38A F.2.5, the first two blocks.
    std::vector<uint8_t> plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    std::vector<uint8_t> expected = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    std::vector<uint8_t> iv = hex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> whole(32), split(32);
    // aes_cbc changes the chain block it is given, so iv is kept apart and copied again before
    // each fresh stream.
    std::vector<uint8_t> chain = iv;
    aes_cbc(plain.data(), whole.data(), 32, &context, chain.data(), true);
    EXPECT_EQ(whole, expected);
    // After encryption the chain holds the last cipher block, here bytes 16 to 31. That is what
    // lets the next call go on with the same stream.
    EXPECT_EQ(chain, std::vector<uint8_t>(expected.begin() + 16, expected.end()));
    chain = iv;
    aes_cbc(plain.data(), split.data(), 16, &context, chain.data(), true);
    // The chain is deliberately not reset here; starting again from iv would give a different
    // second block.
    aes_cbc(plain.data() + 16, split.data() + 16, 16, &context, chain.data(), true);
    EXPECT_EQ(split, expected);
    chain = iv;
    // Source and target are the same buffer. Each cipher block is needed to decrypt the one after
    // it, so it must be kept before the plain text overwrites it.
    aes_cbc(split.data(), split.data(), 32, &context, chain.data(), false);
    EXPECT_EQ(split, plain);
    // A length that is not a whole block processes only the whole blocks.
    std::vector<uint8_t> partial(20, 0xEE);
    chain = iv;
    aes_cbc(plain.data(), partial.data(), 20, &context, chain.data(), true);
    EXPECT_EQ(std::vector<uint8_t>(partial.begin(), partial.begin() + 16),
              std::vector<uint8_t>(expected.begin(), expected.begin() + 16));
    // 20 bytes are one block and 4 left over. The 0xEE filling shows that nothing was written past
    // the whole block.
    EXPECT_EQ(partial[16], 0xEE);
}

}  // namespace
