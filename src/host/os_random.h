// The operating system's cryptographic random source (getrandom on Linux).
// Everything cryptographic and `random/secure` draw from here.
#pragma once

#include <cstddef>

// Fills the buffer completely; a source that cannot deliver ends the process.
void fill_os_random_bytes(void* buffer, size_t length);
