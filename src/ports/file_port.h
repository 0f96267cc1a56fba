// Language file paths and the file ports. A language path is the POSIX path
// (%/home/u/x.zv is /home/u/x.zv; "/" is the root; there are no drives);
// relative paths are resolved against system/script/path, and a text
// beginning with "//" takes leading segments of that path.
#pragma once

#include "core/value.h"

#include <string>

// Conversion between a language path and a local path, in both directions.
// A language text beginning with "//" raises 515 invalid-path.
std::string file_to_local_path(const char* text, uint32_t length);
std::string local_to_file_path(const char* text, uint32_t length);
// The local path for an OS call from a clean absolute language path; 515
// when it holds a NUL byte (which would name another file).
std::string local_path_of(const std::string& language_path);
// A local path as a file! (start-up paths), in the second result cell.
Value* local_path_to_file(const char* text, uint32_t length);

// A clean absolute language path for a file!: relative to `base`, which is
// null or none (system/script/path), a port (its path field) or a file!.
// Raises 515 for what cannot be resolved.
std::string resolve_file_path(const Value* base, const Value* file);
std::string resolve_file_text(const Value* file);  // base none
// Removes "." and ".." segments from an absolute path text; 515 for an empty
// segment, ".." above the root or a NUL byte.
std::string clean_path_text(const std::string& text);

// The process's current directory: set from a resolved directory (500
// cannot-open when it cannot be), read as a local path ending in "/".
void set_process_dir(const Value* file);
std::string get_process_dir();

// A file port on the process's standard input (0) or output (1), open,
// direct, and never closed by its close or by the collector.
Value* make_std_handle_port(int output);
