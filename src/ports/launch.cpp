// launch, run, browse, set-browser-path and create-link: starting other
// programs without waiting for them, and shortcuts. Documents and web
// addresses are opened with the desktop's opener, xdg-open (the environment
// variable ZAVIL_OPENER names another, which tests point at a stub); a
// shortcut is a .desktop file. Started programs run in system/script/path,
// get the interpreter's three standard streams and are reaped when they end.
#include "core/error.h"
#include "core/mold.h"
#include "core/natives.h"
#include "core/startup.h"
#include "host/process.h"
#include "host/os_process.h"
#include "ports/file_port.h"
#include "ports/script_file.h"
#include "ports/security.h"
#include "ports/shell.h"

#include "arg_slots.h"

#include <cstdlib>
#include <string>

Value* local_path_to_file(const char* text, uint32_t length);  // file_paths.cpp

namespace {

Value* browser_path_cell;     // a string (the local start line), or none
bool browser_path_set = false;  // until set-browser-path runs, the opener is the browser

std::string text_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

std::string opener_program() {
    const char* opener = host_env("ZAVIL_OPENER");
    return opener && *opener ? opener : "xdg-open";
}

Value* browser_path() {
    if (!browser_path_cell) {
        browser_path_cell = alloc_root_cell();
        set_none(browser_path_cell);
    }
    if (!browser_path_set) {
        std::string line = "\"";
        line += opener_program();
        line += "\" %1";
        set_string_value(browser_path_cell, line.data(), (uint32_t)line.size());
    }
    return browser_path_cell;
}

[[noreturn]] void raise_call_fail(int error_number) {
    std::string text = host_error_text(error_number);
    Value message;
    set_string_value(&message, text.data(), (uint32_t)text.size());
    raise_error_1(ERR_CALL_FAIL, &message);
}

// A start line split into its arguments and started; the child runs on its own.
void launch_process(const std::string& line) {
    SpawnRequest request;
    request.argv = split_command_line(line);
    request.directory = script_directory_local();
    for (ChildStream& s : request.streams) s = CHILD_INHERIT;
    request.new_session = true;
    ChildProcess child;
    if (int error = host_spawn(request, &child)) raise_call_fail(error);
    host_release_child(child.pid);
}

}  // namespace

// The start line with the target in double quotes in place of %1 (a quote
// around the placeholder is dropped), or appended after a space. A quote in
// the target is escaped, so the target stays one argument.
std::string insert_quoted_target(const std::string& line, const std::string& target) {
    std::string quoted;
    for (char c : target) {
        if (c == '"') quoted += "\\\"";
        else quoted += c;
    }
    size_t at = line.find("%1");
    if (at == std::string::npos) return line + " \"" + quoted + "\"";
    std::string before = line.substr(0, at), after = line.substr(at + 2);
    if (!before.empty() && before.back() == '"') before.back() = ' ';
    if (!after.empty() && after.front() == '"') after.front() = ' ';
    return before + "\"" + quoted + "\"" + after;
}

ZV_NATIVE(launch) {
    (void)position;
    using namespace launch_args;
    std::string line = host_program_path();
    if (line.empty()) line = startup_options.program;
    if (ref(args, reboot)) {
        size_t slash = line.find_last_of('/');
        line = line.substr(0, slash == std::string::npos ? 0 : slash + 1) + "zavx";
    }
    line.insert(0, 1, '"');
    line += "\" ";
    if (ref(args, uninstall)) line += "-u ";
    if (ref(args, install)) line += "+i ";
    if (ref(args, secure_cmd)) line += "--secure-cmd ";
    if (ref(args, nexo)) line += "--nexo " + text_of(args + url) + " ";
    std::string script = text_of(args + value);
    if (!script.empty()) {
        if (ref(args, as_is) || script[0] == '"') raise_error_0(ERR_FEATURE_NA);
        line += "\"" + script + "\"";
    }
    launch_process(line);
    if (ref(args, quit)) quit_to_top_level(nullptr);
    return UNSET_VALUE;
}

ZV_NATIVE(run) {
    (void)position;
    SpawnRequest request;
    request.argv = {opener_program(), text_of(args + run_args::file)};
    request.directory = script_directory_local();
    for (ChildStream& s : request.streams) s = CHILD_INHERIT;
    request.new_session = true;
    ChildProcess child;
    if (host_spawn(request, &child) != 0) return FALSE_VALUE;
    // The opener hands the document over and ends; one that stays is taken as started.
    int code = 0;
    if (!host_wait_child(child.pid, 2000, &code)) {
        host_release_child(child.pid);
        return TRUE_VALUE;
    }
    return logic_value(code == 0);
}

ZV_NATIVE(browse) {
    (void)position;
    const Value* v = args + browse_args::value;
    std::string target = val_type(v) == T_FILE ? local_path_of(resolve_file_text(v)) : text_of(v);
    Value* path = browser_path();
    if (val_type(path) != T_STRING) return UNSET_VALUE;
    GcDisableScope nogc;
    launch_process(insert_quoted_target(text_of(path), target));
    return UNSET_VALUE;
}

ZV_NATIVE(set_browser_path) {
    (void)position;
    Value* path = browser_path();
    Value previous;
    set_none(&previous);
    GcProtectScope scope;
    if (val_type(path) == T_STRING) {
        std::string local = text_of(path);
        previous = *local_path_to_file(local.data(), (uint32_t)local.size());
        push_gc_protect(&previous);
    }
    const Value* next = args + set_browser_path_args::path;
    browser_path_set = true;
    if ((val_type(next) == T_FILE || val_type(next) == T_STRING) && val_length(next) > 0) {
        std::string line = val_type(next) == T_FILE ? local_path_of(resolve_file_text(next)) : text_of(next);
        set_string_value(path, line.data(), (uint32_t)line.size());
    } else {
        set_none(path);
    }
    *RESULT_VALUE = previous;
    return RESULT_VALUE;
}

// ---- shortcuts --------------------------------------------------------------------------------

namespace {

// A value of a desktop entry line: no line break may end the entry early.
std::string desktop_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// One argument of an Exec line, quoted as the desktop entry format asks.
std::string exec_argument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

ZV_NATIVE(create_link) {
    (void)position;
    using namespace create_link_args;
    const Value* target = args + dest;
    check_security(8, SEC_FILE, target);
    std::string name = text_of(target);
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.rfind(".desktop");
    if (dot != std::string::npos && dot + 8 == name.size()) name.resize(dot);

    std::string exec = exec_argument(text_of(args + source));
    if (ref(args, create_link_args::args) && val_type(args + arg_str) == T_STRING) {
        std::string rest = text_of(args + arg_str);
        for (char& c : rest)
            if (c == '\n' || c == '\r') c = ' ';
        // The arguments are written as given (already a command line), % doubled.
        std::string escaped;
        for (char c : rest) {
            if (c == '%') escaped += '%';
            escaped += c;
        }
        rest = escaped;
        exec += " " + rest;
    }
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + desktop_value(name) + "\nExec=" +
                        desktop_value(exec) + "\n";
    if (ref(args, note)) entry += "Comment=" + desktop_value(text_of(args + desc)) + "\n";
    if (ref(args, start)) entry += "Path=" + desktop_value(text_of(args + dir)) + "\n";

    Value file = *target;
    set_val_type(&file, T_FILE);
    CatchFrame frame;
    try {
        write_file_whole(&file, reinterpret_cast<const uint8_t*>(entry.data()), (uint32_t)entry.size());
    } catch (const RaisedError&) {
        frame.restore();
        return FALSE_VALUE;
    }
    return TRUE_VALUE;
}
