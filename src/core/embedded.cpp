// Lookup and unpacking of the scripts built into the executable. Their bytes
// were made by our own packer, so damage here is a broken build: fatal, not
// an error a script could catch.
#include "embedded.h"
#include "compress.h"
#include "diag.h"

#include <cstring>

const EmbeddedScript* find_embedded_script(const char* name) {
    for (const EmbeddedScript* e = embedded_scripts; e->name; ++e)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

Series* unpack_embedded_script(const char* name) {
    const EmbeddedScript* e = find_embedded_script(name);
    if (!e) return nullptr;
    Series* text = nullptr;
    int code = e->size > 0xFFFFFFFFu ? -3 : inflate_compressed(e->data, (uint32_t)e->size, &text);
    if (code != 0) {
        if (std::strcmp(name, "boot") == 0) fatal_error(1, code);  // "Boot error: %d"
        fatal_error(403);  // a component script that does not load
    }
    return text;
}
