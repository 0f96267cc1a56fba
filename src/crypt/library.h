// The cryptographic library's private context: one OpenSSL library context
// with the default and legacy providers (Blowfish, single DES and RC4 live in
// legacy), made on first use. Everything in src/crypt/ fetches its
// algorithms here, never from the library's global default context. The
// library keeps its own generator, seeded by the operating system.
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

#include <memory>

OSSL_LIB_CTX* crypto_library();

// Owning pointers for the library's objects; freed however a native ends.
struct LibraryDeleter {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIGNUM* p) const;
    void operator()(OSSL_PARAM_BLD* p) const;
    void operator()(OSSL_PARAM* p) const;
};
template <class T> using Owned = std::unique_ptr<T, LibraryDeleter>;

// Wipes a buffer that held a secret (the compiler may not drop it).
void wipe_secret(void* buffer, size_t length);
