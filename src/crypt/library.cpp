// The private library context (see library.h).
#include "crypt/library.h"
#include "core/diag.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>

namespace {

OSSL_LIB_CTX* context = nullptr;

}  // namespace

OSSL_LIB_CTX* crypto_library() {
    if (context) return context;
    context = OSSL_LIB_CTX_new();
    // The default provider is required; without legacy only Blowfish, DES and
    // RC4 are missing, and fetching them then fails where they are used.
    if (!context || !OSSL_PROVIDER_load(context, "default")) fatal_error(405);
    OSSL_PROVIDER_load(context, "legacy");
    return context;
}

void LibraryDeleter::operator()(BIGNUM* p) const { BN_clear_free(p); }
void LibraryDeleter::operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
void LibraryDeleter::operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }

void wipe_secret(void* buffer, size_t length) {
    if (buffer && length) OPENSSL_cleanse(buffer, length);
}
