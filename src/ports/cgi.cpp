// CGI mode: the web server's request variables copied from the environment
// into system/options/cgi at start-up, the 17 standard ones by position and
// every HTTP_* header as a name and value pair in other-headers.
#include "ports/cgi.h"
#include "core/boot.h"
#include "host/os_process.h"

#include <cstring>


void load_cgi_environment() {
    static const char* const names[] = {
        "SERVER_SOFTWARE", "SERVER_NAME", "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "SERVER_PORT",
        "REQUEST_METHOD", "PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME", "QUERY_STRING",
        "REMOTE_HOST", "REMOTE_ADDR", "AUTH_TYPE", "REMOTE_USER", "REMOTE_IDENT",
        "CONTENT_TYPE", "CONTENT_LENGTH"};
    constexpr uint32_t OTHER_HEADERS = 18;  // after self and the 17 variables
    Value* options = system_field(SYS_OPTIONS);
    if (!is_type(options, T_OBJECT)) return;
    Frame* of = frm(val_object_frame(options));
    int i = context_index_of_symbol(of, symbol_canon(intern_word("cgi")));
    if (i <= 0 || !is_type(frame_value(of, (uint32_t)i), T_OBJECT)) return;
    Frame* cgi = frm(val_object_frame(frame_value(of, (uint32_t)i)));
    if (frame_length(cgi) <= OTHER_HEADERS) return;
    for (uint32_t k = 0; k < 17; ++k) {
        const char* value = host_env(names[k]);
        if (value) set_string_value(frame_value(cgi, k + 1), value, (uint32_t)std::strlen(value));
    }
    Value* headers = frame_value(cgi, OTHER_HEADERS);
    if (!is_type(headers, T_BLOCK)) set_series_value(headers, T_BLOCK, make_block(nullptr, 8), 0);
    Series* block = val_series(frame_value(cgi, OTHER_HEADERS));
    GcDisableScope no_collection;  // each new string is unreachable until appended
    for (const char* const* entry = host_environment(); *entry; ++entry) {
        if (std::strncmp(*entry, "HTTP_", 5) != 0) continue;
        const char* equals = std::strchr(*entry, '=');
        if (!equals) continue;
        Value v;
        set_string_value(&v, *entry, (uint32_t)(equals - *entry));
        append_value(block, &v);
        if (equals[1]) set_string_value(&v, equals + 1, (uint32_t)std::strlen(equals + 1));
        else set_none(&v);
        append_value(block, &v);
    }
}
