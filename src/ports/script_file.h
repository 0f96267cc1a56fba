// Whole-file reads and writes for the loader (load, save, script?, do of a
// file), done with POSIX calls until the file port serves them through its
// device. Paths are the file! text as it stands: POSIX paths, relative ones
// against the process's current directory.
#pragma once

#include "core/memory.h"

#include <string>

// The whole file as a new string series (width 1, NUL-ended). Raises 500
// cannot-open with the file when it cannot be opened or read.
Series* read_file_whole(const Value* file);

// Replaces the file's contents with the bytes. Raises 500 cannot-open or
// 519 write-error with the file.
void write_file_whole(const Value* file, const uint8_t* bytes, uint32_t length);

// The absolute directory of the file (with a trailing slash), for
// system/script/path.
std::string file_directory(const Value* file);
