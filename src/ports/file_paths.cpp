// Language file paths: conversion to and from local (POSIX) paths, resolution
// of relative paths against system/script/path, cleaning of "." and ".."
// segments, the process's current directory, and the natives to-local-file
// and to-zavil-file.
#include "ports/file_port.h"
#include "ports/port.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/natives.h"
#include "host/files.h"

#include <cstring>
#include <vector>

namespace {

// Gives the text the file type, so the error shows a file value and not a string.
[[noreturn]] void raise_invalid_path(const std::string& text) {
    Value file;
    set_string_value(&file, text.data(), (uint32_t)text.size());
    set_val_type(&file, T_FILE);
    raise_error_1(ERR_INVALID_FILE_PATH, &file);
}

// Goes by length and not by a terminator, so a zero byte in the value is kept and can be detected
// later.
std::string text_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// The process's current directory as a language directory text.
std::string process_directory_text() {
    // Nothing is appended here, so the host text must already end in the slash that
    // resolve_file_path demands of a directory.
    std::string local = host_current_directory();
    return local_to_file_path(local.data(), (uint32_t)local.size());
}

// system/script/path as a directory text. Until start-up has set it (it is
// not a file! yet), relative paths start at the process's current directory.
std::string script_directory() {
    // Early in start-up there may be no system frame at all, so that is tested before its fields
    // are read.
    if (!system_frame || !is_type(system_field(SYS_SCRIPT), T_OBJECT)) return process_directory_text();
    Frame* script = frm(val_object_frame(system_field(SYS_SCRIPT)));
    int i = context_index_of_symbol(script, symbol_canon(intern_word("path")));
    if (i <= 0 || !is_type(frame_value(script, (uint32_t)i), T_FILE)) return process_directory_text();
    return text_of(frame_value(script, (uint32_t)i));
}

}  // namespace

// ---- conversion -------------------------------------------------------------------------------

std::string file_to_local_path(const char* text, uint32_t length) {
    std::string path(text, length);
    if (path == "/") return path;
    // A double leading slash is relative to the script's path and has no local meaning until
    // clean_path_text has resolved it.
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') raise_invalid_path(path);
    // A directory loses its closing slash, so /a/b/ becomes /a/b. The root was returned above,
    // since it would end up empty.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string local_to_file_path(const char* text, uint32_t length) {
    // Linux takes a run of slashes for one.
    std::string path;
    path.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        // Drops a slash that follows another: /a//b///c becomes /a/b/c. One closing slash is kept,
        // so a directory stays recognizable.
        if (text[i] == '/' && !path.empty() && path.back() == '/') continue;
        path += text[i];
    }
    return path;
}

std::string local_path_of(const std::string& language_path) {
    // System calls end a path at the first zero byte and would act on a shorter path than the one
    // given.
    if (language_path.find('\0') != std::string::npos) raise_invalid_path(language_path);
    return file_to_local_path(language_path.data(), (uint32_t)language_path.size());
}

// ---- resolution and cleaning --------------------------------------------------------------------

std::string clean_path_text(const std::string& text) {
    if (text.find('\0') != std::string::npos) raise_invalid_path(text);
    std::string path = text;
    size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') ++slashes;
    if (slashes >= 2) {
        // Each slash after the first brings one leading segment of the script's path.
        std::string base = script_directory();
        // With the script in /home/work/app/, //x takes one segment and becomes /home/x, and ///x
        // becomes /home/work/x. When the slashes outnumber the segments, the whole base is used.
        std::string prefix;
        size_t at = 1;
        for (size_t n = 1; n < slashes && at < base.size(); ++n) {
            size_t end = base.find('/', at);
            if (end == std::string::npos) end = base.size();
            prefix.append("/").append(base, at, end - at);
            at = end + 1;
        }
        // A script path of / has no segment to give, so the text cannot be resolved.
        if (prefix.empty()) raise_invalid_path(text);
        path = prefix + "/" + path.substr(slashes);
    }
    std::vector<std::string> segments;
    bool directory = false;
    size_t at = path[0] == '/' ? 1 : 0;
    // The bound includes the size itself, so that the empty segment after a closing slash is still
    // seen and marks a directory.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        bool last = end == std::string::npos;
        if (last) end = path.size();
        std::string segment = path.substr(at, end - at);
        if (segment.empty()) {
            // An empty segment is allowed only at the end; a double slash in the middle is an
            // error here and is not merged.
            if (!last) raise_invalid_path(text);
            directory = !segments.empty() || at > 1;
        } else if (segment == ".") {
            directory = last;
        } else if (segment == "..") {
            // Going up from the root is an error, not a stay at the root: /a/../b gives /b, but
            // /../b raises.
            if (segments.empty()) raise_invalid_path(text);
            segments.pop_back();
            directory = last;
        } else {
            segments.push_back(segment);
            directory = false;
        }
        at = end + 1;
    }
    // Every segment gets a slash in front, so the result is absolute even for relative text.
    // /a/b/.. gives /a/, with the slash because a closing dot segment names a directory.
    std::string clean;
    for (const std::string& s : segments) clean += "/" + s;
    if (clean.empty()) return "/";
    if (directory) clean += '/';
    return clean;
}

std::string resolve_file_path(const Value* base, const Value* file) {
    if (!is_type(file, T_FILE)) raise_error_1(ERR_INVALID_FILE_PATH, file);
    std::string text = text_of(file);
    bool none_base = !base || is_none(base);
    if (!text.empty() && text[0] == '/') {
        // An absolute file and a base contradict each other, so the pair is refused and the base
        // is not silently ignored.
        if (!none_base) raise_error_1(ERR_INVALID_FILE_PATH, file);
        return clean_path_text(text);
    }
    std::string dir;
    if (none_base) {
        dir = script_directory();
    } else {
        const Value* b = is_type(base, T_PORT) ? port_field(base, PF_PATH) : base;
        if (!is_type(b, T_FILE)) raise_error_1(ERR_INVALID_FILE_PATH, file);
        dir = text_of(b);
    }
    // The two texts are simply joined, so without the closing slash /a/b and c would become /a/bc.
    if (dir.empty() || dir.front() != '/' || dir.back() != '/') raise_error_1(ERR_INVALID_FILE_PATH, file);
    return clean_path_text(dir + text);
}

std::string resolve_file_text(const Value* file) { return resolve_file_path(nullptr, file); }

// ---- the process's current directory --------------------------------------------------------------

std::string get_process_dir() { return host_current_directory(); }

// A relative file starts at the script's directory, not at the process's current one. The error
// shows the resolved path, so the user sees which directory was tried.
void set_process_dir(const Value* file) {
    std::string path = resolve_file_text(file);
    if (!host_change_directory(local_path_of(path))) {
        Value where;
        set_string_value(&where, path.data(), (uint32_t)path.size());
        set_val_type(&where, T_FILE);
        raise_error_1(ERR_CANNOT_OPEN, &where);
    }
}

Value* local_path_to_file(const char* text, uint32_t length) {
    std::string path = local_to_file_path(text, length);
    // Answers in the second result cell, which leaves a value waiting in RESULT_VALUE intact.
    set_string_value(RESULT2_VALUE, path.data(), (uint32_t)path.size());
    set_val_type(RESULT2_VALUE, T_FILE);
    return RESULT2_VALUE;
}

// ---- natives ------------------------------------------------------------------------------------

// to-local-file path [file! string!]
ZV_NATIVE(to_local_file) {
    (void)position;
    // Converts the text only: a relative path stays relative, and one that starts with two slashes
    // raises.
    std::string local = file_to_local_path(reinterpret_cast<const char*>(val_bytes_at(args)), val_length(args));
    set_string_value(RESULT_VALUE, local.data(), (uint32_t)local.size());
    return RESULT_VALUE;
}

// to-zavil-file path [file! string!]
ZV_NATIVE(to_zavil_file) {
    (void)position;
    // Nothing is resolved or looked up, so a directory given without a closing slash comes back
    // without one.
    std::string path = local_to_file_path(reinterpret_cast<const char*>(val_bytes_at(args)), val_length(args));
    set_string_value(RESULT_VALUE, path.data(), (uint32_t)path.size());
    set_val_type(RESULT_VALUE, T_FILE);
    return RESULT_VALUE;
}
