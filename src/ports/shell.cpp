// The shell component: `call` runs another program with its standard streams
// fed from and collected into values, ports or files. The child is started
// by posix_spawn (host/process.cpp); a block command is an argument vector,
// so no value in it can be read as another command; a string command is split
// into arguments, and only /shell hands the text to /bin/sh. The streams are
// moved on the main thread by one poll loop, which also watches the escape key.
#include "core/boot.h"
#include "core/components.h"
#include "core/error.h"
#include "core/mold.h"
#include "host/process.h"
#include "ports/console.h"
#include "ports/file_port.h"
#include "ports/port.h"
#include "ports/security.h"
#include "ports/shell.h"
#include "ports/wait.h"

#include <string>
#include <vector>

namespace {

namespace call_args {
enum : int { cmd = 0, input, in, output, out, error, err, wait, console, shell, info, show };
}

Value* shell_prototype;  // system/standard/shell, kept for /info

std::string string_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

std::string formed_text(const Value* v) {
    Series* s = form_value(v, nullptr);
    return std::string(ser_chars(s), s->tail);
}

std::string local_file_of(const Value* file) { return local_path_of(resolve_file_text(file)); }

}  // namespace

// system/script/path as a local directory: where started programs run.
std::string script_directory_local() {
    GcProtectScope scope;
    Value here;
    set_string_value(&here, "./", 2);
    set_val_type(&here, T_FILE);
    push_gc_protect(&here);
    return local_file_of(&here);
}

namespace {

// A text quoted for /bin/sh: single quotes, each inner one as '\''.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct Command {
    std::string text;               // what the security check shows
    std::vector<std::string> argv;  // what is started
};

Command command_of(const Value* cmd, bool shell) {
    Command c;
    switch (val_type(cmd)) {
    case T_STRING:
        c.text = string_of(cmd);
        c.argv = shell ? std::vector<std::string>{"/bin/sh", "-c", c.text} : split_command_line(c.text);
        return c;
    case T_FILE: {
        std::string local = local_file_of(cmd);
        c.text = "\"" + local + "\"";
        c.argv = shell ? std::vector<std::string>{"/bin/sh", "-c", shell_quoted(local)}
                       : std::vector<std::string>{local};
        return c;
    }
    default: {  // a block: one argument per value
        std::string shell_text;
        for (const Value* v = val_block_at(cmd); !is_end(v); ++v) {
            bool file = val_type(v) == T_FILE;
            std::string piece = file ? local_file_of(v) : formed_text(v);
            bool separate = !c.text.empty() && c.text.back() != '\n';
            if (separate) c.text += ' ';
            c.text += file ? "\"" + piece + "\"" : piece;
            if (!shell_text.empty()) shell_text += ' ';
            shell_text += file ? shell_quoted(piece) : piece;
            c.argv.push_back(piece);
        }
        if (shell) c.argv = {"/bin/sh", "-c", shell_text};
        return c;
    }
    }
}

// One redirected stream: where its data comes from or goes.
struct Stream {
    int fd = -1;
    Value target;           // none, a string or binary, a port, or a file!/url!
    bool binary = false;
    bool pending_cr = false;  // text output: a CR ended the last chunk
    Series* collected = nullptr;  // output bound for a file!/url!, written at the end
    std::string input;        // input: the bytes still to write
    size_t written = 0;
};

void close_stream(Stream* s) {
    if (s->fd >= 0) host_pipe_close(s->fd);
    s->fd = -1;
}

// The bytes an input target gives the child, whole.
std::string input_bytes(const Value* target) {
    uint8_t t = val_type(target);
    if (t != T_FILE && t != T_URL && t != T_PORT) return string_of(target);
    Value data;
    if (t == T_PORT) {
        data = *do_port_action(target, A_COPY);
    } else {
        data = *read_whole_port(target, true);
        if (val_type(&data) == T_ERROR) throw_error_value(&data);
    }
    if (!is_string_type(val_type(&data)) && val_type(&data) != T_BINARY) return std::string();
    return string_of(&data);
}

// Output bytes into the stream's target; text streams turn CR LF and a lone CR into LF.
void deliver_output(Stream* s, const uint8_t* bytes, size_t count, bool at_end) {
    std::string text;
    if (s->binary) {
        text.assign(reinterpret_cast<const char*>(bytes), count);
    } else {
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[i];
            if (s->pending_cr) {
                s->pending_cr = false;
                text += '\n';
                if (b == '\n') continue;
            }
            if (b == '\r') s->pending_cr = true;
            else text += (char)b;
        }
        if (at_end && s->pending_cr) {
            s->pending_cr = false;
            text += '\n';
        }
    }
    if (text.empty()) return;
    uint8_t t = val_type(&s->target);
    if (t == T_PORT) {
        GcProtectScope scope;
        Value chunk;
        set_series_value(&chunk, s->binary ? T_BINARY : T_STRING, make_string(text.data(), (uint32_t)text.size()));
        push_gc_protect(&chunk);
        do_port_action(&s->target, A_INSERT, &chunk);
    } else if (s->collected) {
        append_series_units(s->collected, text.data(), (uint32_t)text.size());
    } else {
        Series* series = val_series(&s->target);
        uint32_t index = std::min(val_index(&s->target), series->tail);
        insert_series_units(series, index, text.data(), (uint32_t)text.size());
        set_val_index(&s->target, index + (uint32_t)text.size());
    }
}

// Moves the streams until the child has ended and its pipes are drained.
// Answers whether the child ended (its code in *exit_code).
bool run_streams(ChildProcess* child, Stream* streams, int* exit_code) {
    bool ended = false;
    int quiet_after_end = 0;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        if (!ended) ended = host_wait_child(child->pid, 0, exit_code);
        Stream* in = &streams[0];
        if (in->fd >= 0 && in->written >= in->input.size()) close_stream(in);
        int fds[3], which[3], n = 0;
        bool writing[3], ready[3];
        for (int i = 0; i < 3; ++i) {
            if (streams[i].fd < 0) continue;
            fds[n] = streams[i].fd;
            writing[n] = i == 0;
            which[n++] = i;
        }
        if (n == 0 && ended) return true;
        // A program that left its pipes to a child of its own still ends the call.
        if (ended && quiet_after_end >= 2) return true;
        int count = host_pipes_wait(fds, writing, ready, n, ended ? 50 : 20);
        if (console_poll_interrupt() == CONSOLE_ESCAPE) return ended;
        if (count == 0) {
            if (ended) ++quiet_after_end;
            continue;
        }
        quiet_after_end = 0;
        for (int k = 0; k < n; ++k) {
            if (!ready[k]) continue;
            Stream* s = &streams[which[k]];
            if (which[k] == 0) {
                long w = host_pipe_write(s->fd, s->input.data() + s->written, s->input.size() - s->written);
                if (w > 0) s->written += (size_t)w;
                else if (w == PIPE_CLOSED) close_stream(s);  // the child stopped reading
                continue;
            }
            long r = host_pipe_read(s->fd, buffer.data(), buffer.size());
            if (r > 0) {
                deliver_output(s, buffer.data(), (size_t)r, false);
            } else if (r == 0 || r == PIPE_CLOSED) {
                deliver_output(s, nullptr, 0, true);
                close_stream(s);
            }
        }
    }
}

void finish_collected(Stream* streams) {
    for (int i = 1; i < 3; ++i) {
        Stream* s = &streams[i];
        if (!s->collected) continue;
        Value data;
        set_series_value(&data, T_BINARY, s->collected);
        push_gc_protect(&data);
        write_whole_port(&s->target, &data, true);
    }
}

}  // namespace

ZV_NATIVE(call) {
    (void)position;
    GcProtectScope scope;
    bool shell = ref(args, call_args::shell);
    Command command = command_of(args + call_args::cmd, shell);
    {
        Value text;
        set_series_value(&text, T_STRING, make_string(command.text.data(), (uint32_t)command.text.size()));
        push_gc_protect(&text);
        check_security(6, SEC_SHELL, &text);
    }
    if (command.argv.empty()) halt_with_message_error(28);

    SpawnRequest request;
    request.argv = command.argv;
    request.directory = script_directory_local();
    Stream streams[3];
    bool console = ref(args, call_args::console);
    bool waiting = ref(args, call_args::wait) || console;
    const int slots[3][2] = {{call_args::input, call_args::in}, {call_args::output, call_args::out},
                             {call_args::error, call_args::err}};
    for (int i = 0; i < 3; ++i) {
        Stream* s = &streams[i];
        set_none(&s->target);
        if (ref(args, slots[i][0])) s->target = args[slots[i][1]];
        if (is_none(&s->target)) {
            request.streams[i] = console ? CHILD_INHERIT : CHILD_NULL;
            continue;
        }
        waiting = true;
        request.streams[i] = CHILD_PIPE;
        uint8_t t = val_type(&s->target);
        if (t == T_BINARY) s->binary = true;
        if (t == T_PORT) s->binary = port_has_flags(&s->target, PORT_BINARY);
        if (i == 0) {
            s->input = input_bytes(&s->target);
        } else if (t == T_FILE || t == T_URL) {
            s->binary = true;
            s->collected = make_series(256, 1, false);
            Value keep;
            set_series_value(&keep, T_BINARY, s->collected);
            push_gc_protect(&keep);
        }
    }

    ChildProcess child;
    if (host_spawn(request, &child) != 0) halt_with_message_error(28);
    for (int i = 0; i < 3; ++i) streams[i].fd = child.fds[i];

    int exit_code = 0;
    if (waiting) {
        bool ended = run_streams(&child, streams, &exit_code);
        for (Stream& s : streams) close_stream(&s);
        if (!ended) {
            host_release_child(child.pid);
            exit_code = 259;  // still running: the wait was interrupted
        }
        finish_collected(streams);
        halt_on_console_interrupt();
    } else {
        host_release_child(child.pid);
    }

    if (ref(args, call_args::info)) {
        Frame* f = copy_frame(frm(val_object_frame(shell_prototype)), false);
        int slot = context_index_of_symbol(f, symbol_canon(intern_word("exit-code")));
        if (slot > 0) set_integer(frame_value(f, (uint32_t)slot), exit_code);
        set_object_value(RESULT_VALUE, f);
        return RESULT_VALUE;
    }
    set_integer(RESULT_VALUE, exit_code);
    return RESULT_VALUE;
}

bool init_shell_component() {
    shell_prototype = alloc_root_cell();
    *shell_prototype = *standard_object_cell(STD_SHELL);
    return true;
}
