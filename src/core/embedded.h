// The scripts built into the executable, each stored in the compress format by
// the build's packer (tools/zvpack.cpp): "boot" is the boot block, every other
// entry is named by its path under scripts/. The stored bytes are read-only.
#pragma once

#include "memory.h"
#include <cstddef>

struct EmbeddedScript {
    const char* name;
    const uint8_t* data;
    size_t size;
};

// Generated; ended by an entry whose name is null.
extern const EmbeddedScript embedded_scripts[];

// The entry of that name, or null.
const EmbeddedScript* find_embedded_script(const char* name);

// A new string series of the script's text, or null when there is no such
// script. Stored data that does not decompress is a fatal error.
Series* unpack_embedded_script(const char* name);
