// The compress format shared by the whole program: a complete zlib stream
// followed by the uncompressed length as 4 bytes little-endian. The length
// trailer of data from outside is never trusted for an allocation: output
// grows as the stream inflates, bounded by the trailer.
#pragma once

#include "memory.h"

constexpr uint32_t COMPRESS_TRAILER_SIZE = 4;

// A new binary series in the compress format of `length` bytes.
// Raises 316 no-memory or 321 bad-press.
Series* compress_buffer(const uint8_t* bytes, uint32_t length);

// A new string series of the bytes decompressed from `length` bytes in the
// compress format. Raises 316 no-memory (out of memory, or the data holds
// more than its trailer says) or 321 bad-press with the zlib code.
Series* decompress_buffer(uint32_t length, const uint8_t* bytes);

// The same without raising for bad data: answers 0 (Z_OK) with the text in
// *text, or the zlib result code (*text null). Only running out of memory
// while allocating the output can still raise 316.
int inflate_compressed(const uint8_t* bytes, uint32_t length, Series** text);
