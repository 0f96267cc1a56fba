// Whole-file reads and writes for the loader, through the host file layer
// (the one implementation of file access): paths are resolved as file ports
// resolve them, the security policy is asked first, and a file written anew
// keeps its old content until the new one is complete. Nothing here knows
// about scripts: the loader normalises line breaks and finds headers.
#include "ports/script_file.h"
#include "ports/file_port.h"
#include "ports/security.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/error.h"
#include "host/files.h"

#include <cerrno>

namespace {

[[noreturn]] void raise_file_error(int code, const Value* file) {
    Value f = *file;
    raise_error_1(code, &f);
}

// Whether the path is the script named on the command line, which the user
// asked to run: reading it never asks the policy, whatever its level.
bool is_command_line_script(const std::string& path) {
    if (!system_frame || !is_type(system_field(SYS_OPTIONS), T_OBJECT)) return false;
    Frame* options = frm(val_object_frame(system_field(SYS_OPTIONS)));
    int i = context_index_of_symbol(options, symbol_canon(intern_word("script")));
    if (i <= 0 || !is_type(frame_value(options, (uint32_t)i), T_FILE)) return false;
    Value script = *frame_value(options, (uint32_t)i);
    GcProtectScope protect;
    push_gc_protect(&script);
    return resolve_file_text(&script) == path;
}

// The local path of a file!, resolved as a file port resolves it, after the
// security check for `access` (0 read, 1 write).
std::string checked_path(const Value* file, int access) {
    std::string path = resolve_file_text(file);
    if (access != 0 || !is_command_line_script(path)) {
        Value resolved;
        set_string_value(&resolved, path.data(), (uint32_t)path.size());
        set_val_type(&resolved, T_FILE);
        GcProtectScope protect;
        push_gc_protect(&resolved);
        check_security(access, SEC_FILE, &resolved);
    }
    return local_path_of(path);
}

// Closes the file however the caller leaves.
struct OpenTicket {
    uint32_t ticket;
    ~OpenTicket() {
        if (ticket) host_file_close(ticket);
    }
};

}  // namespace

Series* read_file_whole(const Value* file) {
    std::string path = checked_path(file, 0);
    OpenTicket open{host_file_open(path, HOST_OPEN_READ, -1)};
    if (!open.ticket) raise_file_error(ERR_CANNOT_OPEN, file);
    FileStatus st{};
    uint64_t hint = host_file_handle_status(open.ticket, &st) && st.regular ? st.size : 0;
    // The whole file or an error, never a part of it.
    if (hint + 1 > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    Series* text = nullptr;
    GcDisableScope nogc;  // nothing refers to the text until it is answered
    text = make_series(hint + 1, 1, false);
    text->tail = 0;
    for (;;) {
        if (ser_capacity(text) < text->tail + 4097) {
            if ((uint64_t)text->tail + 65536 > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
            extend_series_capacity(text, text->tail < 65536 ? 65536 : text->tail);
        }
        uint64_t room = ser_capacity(text) - text->tail - 1;
        int64_t n = host_file_read(open.ticket, ser_bytes(text) + text->tail, room, -1);
        if (n < 0 && errno == EINTR) halt_on_console_interrupt();
        if (n < 0) raise_file_error(ERR_CANNOT_OPEN, file);
        if (n == 0) break;
        text->tail += (uint32_t)n;
    }
    ser_bytes(text)[text->tail] = 0;
    return text;
}

void write_file_whole(const Value* file, const uint8_t* bytes, uint32_t length) {
    std::string path = checked_path(file, 1);
    uint32_t ticket = host_file_open(path, HOST_OPEN_WRITE | HOST_OPEN_CREATE | HOST_OPEN_NEW | HOST_OPEN_REPLACE, -1);
    if (!ticket) raise_file_error(ERR_CANNOT_OPEN, file);
    // A failed write leaves the old content, or no file where there was
    // none (the layer drops what it wrote).
    bool written = host_file_write(ticket, bytes, length, -1) == (int64_t)length;
    bool closed = host_file_close(ticket);
    if (!written || !closed) raise_file_error(ERR_WRITE_ERROR, file);
}

std::string file_directory(const Value* file) {
    std::string path = resolve_file_text(file);
    return path.substr(0, path.rfind('/') + 1);
}
