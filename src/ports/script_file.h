// Whole-file reads and writes for the loader (load, save, script?, do of a
// file), through the host file layer. Paths resolve as file ports resolve
// them (relative ones against system/script/path), and the security policy
// is asked first (514 security when it refuses).
#pragma once

#include "core/memory.h"

#include <string>

// The whole file as a new string series (width 1, NUL-ended). Raises 500
// cannot-open with the file when it cannot be opened or read.
Series* read_file_whole(const Value* file);

// Replaces the file's contents with the bytes; a failed write leaves the old
// contents. Raises 500 cannot-open or 519 write-error with the file.
void write_file_whole(const Value* file, const uint8_t* bytes, uint32_t length);

// The absolute directory of the file (with a trailing slash), for
// system/script/path.
std::string file_directory(const Value* file);
