// Cryptography fuzz driver: the decrypt and verify paths with random keys and
// data. Crypt ports of every cipher opened with random keys, strengths,
// init-vectors and modes, fed random ciphertext in random pieces (with and
// without padding); rsa-encrypt /decrypt with real and random keys and every
// padding; dsa-verify-signature and dh-compute-key with random numbers; the
// checksum port with random pieces (which must equal one call). Each
// iteration runs inside `try`: errors are fine, crashes and wrong answers not.
#include "fuzz_harness.h"

namespace {

using fuzz::Random;
using fuzz::binary_literal;

std::string random_bytes(Random& rng, uint32_t max_length) {
    std::string out(rng.below(max_length + 1), '\0');
    for (auto& c : out) c = (char)rng.next();
    return out;
}

std::string random_binary(Random& rng, uint32_t max_length) { return binary_literal(random_bytes(rng, max_length)); }

// Keys made once: generating them in every iteration would be slow.
const char* PRELUDE = R"(
fz-rsa: rsa-make-key
rsa-generate-key fz-rsa 512 65537
fz-dh: dh-make-key
fz-dh/p: #{851F16B39376163A3333B36E4B2B6AFADC14088D2B89A43DC783CBFB8B43E44AA8A1845CD78FA5B0EF6E9AE2257A547EF85A0D4B87BC0B5914E0A2924512566B384EF10F54E338201AE38E5D8A67D109B1D38C82B4AA67F85CC978A70E38B497}
fz-dh/g: 2
dh-generate-key fz-dh
fz-dsa: dsa-make-key
fz-dsa/p: #{9B94026A95D0108421D3D942E0B33C2A4656D595C04D1DA789D439DBDA1E76AFEFFFE9B38DB2C9447182F7ED005797B166E79E5A026A961FA18E01DF65E0ABD5A22C0AF7F46F2B4D128FB35F04313451D26642F2B5DA37EB1A1391CC5586AEB92B5C38485EAFBE2891ECB0A3C8DE4B8302DCB45FCF7526A8354442B12602A769}
fz-dsa/q: #{F77045DD7E72F5D1DA16C1896BC60024BD5F471A3497CBADC83ACF55}
fz-dsa/g: #{15AF318D22BD74A8F25863D57E83FFD978A5E3D02F02AC03F73B8EE43996D02E4DF6DB6AD6285C6DBB00EB53A05F26810174AF86CA29218858F7BB06248F6B63E56E524B091FB33390301C3E8722668C13D866999EC59E35A28BFE56B4EF883F9D0D3BCFB1E430B63D037DE116D1CFA97DF138100BBD93DDEB654556EE73CB4A}
dsa-generate-key fz-dsa
fz-check: func [ok [logic!] what [string!]] [if not ok [fz-fault: what]]
fz-crypt: func [spec pieces finish /local p out] [
    p: open spec
    foreach piece pieces [insert p piece]
    if finish [update p]
    out: copy p
    close p
    out
]
)";

const char* const ALGORITHMS[] = {"'blowfish", "'rijndael", "'des", "'des2", "'des3", "'arcfour", "'idea", "none", "1"};
const char* const PADDINGS[] = {"none", "'none", "'pkcs1", "'oaep", "'ssl", "'rot13"};

std::string pieces_of(Random& rng, uint32_t count, uint32_t max_length) {
    std::string out = "[";
    for (uint32_t i = 0; i < count; ++i) out += random_binary(rng, max_length) + " ";
    return out + "]";
}

std::string crypt_case(Random& rng) {
    std::string key = rng.chance(8) ? "\"\"" : random_binary(rng, rng.chance(2) ? 40 : 12);
    std::string spec = "[scheme: 'crypt direction: ";
    spec += rng.chance(4) ? "'encrypt" : rng.chance(10) ? "'sideways" : "'decrypt";
    spec += std::string(" algorithm: ") + rng.pick(ALGORITHMS) + " key: " + key;
    if (rng.chance(3)) spec += " strength: " + (rng.chance(4) ? std::string("'export") : std::to_string((int)rng.below(300) - 20));
    if (rng.chance(2)) spec += " block-chaining: 'ecb";
    if (rng.chance(2)) spec += " init-vector: " + random_binary(rng, 20);
    if (rng.chance(2)) spec += " padding: true";
    spec += "]";
    std::string text = "fz-crypt " + spec + " " + pieces_of(rng, 1 + rng.below(5), 40) + (rng.chance(5) ? " false" : " true");
    // Encrypting then decrypting in pieces gives the data back (copy of a
    // port with nothing to read answers none).
    if (rng.chance(3)) {
        std::string data = random_binary(rng, 70);
        const char* algorithm = rng.pick(ALGORITHMS);
        std::string mode = rng.chance(2) ? " block-chaining: 'ecb" : "";
        std::string common = std::string(" algorithm: ") + algorithm + " key: " + random_binary(rng, 30) + mode +
                             " init-vector: #{0102030405060708090A0B0C0D0E0F10} padding: true]";
        text = "fz-data: " + data + " fz-c: fz-crypt [scheme: 'crypt direction: 'encrypt" + common +
               " reduce [fz-data] true fz-check fz-data = any [fz-crypt [scheme: 'crypt direction: 'decrypt" + common +
               " reduce [copy/part fz-c 5 copy at fz-c 6] true #{}] {crypt round trip}";
    }
    return text;
}

std::string rsa_case(Random& rng) {
    std::string key = "fz-rsa";
    if (rng.chance(3)) {
        // A random key object: random numbers, some missing, some of the wrong type.
        key = "make fz-rsa [";
        const char* fields[] = {"n", "e", "d", "p", "q", "dmp1", "dmq1", "iqmp"};
        for (const char* f : fields) {
            uint32_t kind = rng.below(6);
            key += std::string(f) + ": ";
            if (kind == 0) key += "none ";
            else if (kind == 1) key += std::to_string((int)rng.below(70000)) + " ";
            else if (kind == 2) key += "{text} ";
            else key += random_binary(rng, rng.chance(2) ? 64 : 130) + " ";
        }
        key += "]";
    }
    std::string refinements = "rsa-encrypt/decrypt";
    if (rng.chance(2)) refinements += "/private";
    bool padded = rng.chance(2);
    if (padded) refinements += "/padding";
    std::string text = refinements + " " + key + " " + random_binary(rng, rng.chance(2) ? 64 : 100);
    if (padded) text += std::string(" ") + rng.pick(PADDINGS);
    // With the real key, a round trip gives the data back.
    if (rng.chance(3)) {
        const char* pad = rng.pick(PADDINGS);
        text = "fz-data: " + random_binary(rng, 40) + " fz-check fz-data = rsa-encrypt/decrypt/private/padding fz-rsa "
               "rsa-encrypt/padding fz-rsa fz-data " + pad + " " + pad + " {rsa round trip}";
    }
    return text;
}

std::string number(Random& rng) {
    switch (rng.below(5)) {
    case 0: return "none";
    case 1: return std::to_string((int)rng.below(1000));
    case 2: return "{text}";
    default: return random_binary(rng, rng.chance(2) ? 28 : 96);
    }
}

std::string dsa_case(Random& rng) {
    std::string key = rng.chance(2) ? "fz-dsa" : "make fz-dsa [pub-key: " + number(rng) + (rng.chance(3) ? " q: " + number(rng) : "") + "]";
    std::string sig = "make dsa-make-signature [r: " + number(rng) + " s: " + number(rng) + "]";
    if (rng.chance(3)) sig = "dsa-make-signature/sign fz-dsa " + random_binary(rng, 30);
    std::string text = "dsa-verify-signature " + key + " " + random_binary(rng, 30) + " " + sig;
    // A signature verifies for its own digest and not for a changed one.
    if (rng.chance(3))
        text = "fz-data: " + random_binary(rng, 20) + " fz-sig: dsa-make-signature/sign fz-dsa fz-data"
               " fz-check dsa-verify-signature fz-dsa fz-data fz-sig {dsa verify}"
               " fz-check not dsa-verify-signature fz-dsa join fz-data #{01} fz-sig {dsa forged}";
    return text;
}

std::string dh_case(Random& rng) {
    std::string key = rng.chance(2) ? "fz-dh" : "make fz-dh [priv-key: " + number(rng) + " p: " + number(rng) + "]";
    return "dh-compute-key " + key + " " + random_binary(rng, rng.chance(2) ? 96 : 8);
}

std::string checksum_case(Random& rng) {
    static const char* const methods[] = {"sha1", "md4", "md5"};
    const char* m = rng.pick(methods);
    std::string pieces = pieces_of(rng, rng.below(8), 70);
    return std::string("fz-p: open [scheme: 'checksum algorithm: '") + m + "] fz-all: copy #{} foreach fz-x " + pieces +
           " [insert fz-p fz-x append fz-all fz-x] update fz-p fz-check (copy fz-p) = checksum/method fz-all '" + m +
           " {checksum port} close fz-p";
}

std::string make_iteration(Random& rng, uint64_t) {
    std::string body;
    switch (rng.below(5)) {
    case 0: body = crypt_case(rng); break;
    case 1: body = rsa_case(rng); break;
    case 2: body = dsa_case(rng); break;
    case 3: body = dh_case(rng); break;
    default: body = checksum_case(rng); break;
    }
    return "error? try [" + body + "]";
}

}  // namespace

int main(int argc, char** argv) {
    fuzz::Driver driver;
    driver.prelude = [] { return std::string(PRELUDE); };
    driver.iteration = make_iteration;
    return fuzz::run_main("crypt_fuzz", argc, argv, driver);
}
