// The console scheme: its device and wait hook, and the console's start-up
// (system/options/home and friends, system/ports/input and output).
#include "ports/console_internal.h"
#include "ports/file_port.h"
#include "ports/port.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/startup.h"
#include "host/os_process.h"

using namespace console_internal;

// ---- the console scheme ---------------------------------------------------------------------

Value* console_device(Value* frame, int action) {
    // The port sits in the first frame cell. A read or a write also uses the cell after it, frame
    // + 1, for its data.
    Value* port = frame;
    switch (action) {
    case A_INIT:
        *RESULT_VALUE = *port;
        return RESULT_VALUE;
    case A_OPEN:
        set_port_flags(port, port_flags(port) | PORT_DIRECT);
        // Opening puts an empty string in PS_MISC and zeroes the tail. Closing unsets PS_MISC
        // again, so the string lasts only from open to close.
        set_string_value(port_state_field(port, PS_MISC), "", 0);
        set_port_state_int(port, PS_TAIL, 0);
        return UNSET_VALUE;
    case A_READ: {
        uint32_t flags = port_flags(port);
        int n = console_read(frame + 1, port_state_int(port, PS_NUM), !(flags & PORT_NO_WAIT), flags & PORT_BINARY);
        set_integer(RESULT_VALUE, n);
        return RESULT_VALUE;
    }
    case A_WRITE: {
        int32_t num = port_state_int(port, PS_NUM);
        int status = 0;
        // A count of zero writes nothing, returns status 0 and does not even check the data's
        // type.
        if (num != 0) {
            const Value* data = frame + 1;
            if (!is_string_type(val_type(data)) || ser_width(val_series(data)) != 1) raise_error_1(ERR_INVALID_ARG, data);
            uint32_t length = val_length(data);
            // A negative count means the whole string, and a count past the end is cut to the
            // length: with 5 bytes of data, -1 and 9 both write 5, while 3 writes 3.
            uint32_t n = num < 0 || (uint32_t)num > length ? length : (uint32_t)num;
            // The bytes are copied out first, so the write does not depend on the series' own
            // storage while it runs.
            std::string bytes(reinterpret_cast<const char*>(val_bytes_at(data)), n);
            status = console_write_bytes(bytes.data(), bytes.size());
        }
        set_integer(RESULT_VALUE, status);
        return RESULT_VALUE;
    }
    case A_CLOSE:
        set_unset(port_state_field(port, PS_MISC));
        return UNSET_VALUE;
    case A_AWAKE:
        return NONE_VALUE;
    default:
        raise_bad_port_action(action);
    }
}

int console_port_wait_hook(WaitNode* node, Value* port) {
    // The node gets its kind and a copy of the port cell. The hook does no waiting and does not
    // look at whether input is ready.
    node->kind = WAIT_CONSOLE;
    node->data = *port;
    return WAIT_NODE_FILLED;
}

// ---- start-up ---------------------------------------------------------------------------------

static void set_file_value(Value* cell, const std::string& text) {
    set_string_value(cell, text.data(), (uint32_t)text.size());
    // The cell is filled as a string and then retagged, so the type change has to come second.
    set_val_type(cell, T_FILE);
}

// A local directory as a file! ending in one slash.
static void set_directory_path(Value* cell, const std::string& local) {
    std::string path = local_to_file_path(local.data(), (uint32_t)local.size());
    // The slash is added only when missing, so /home/me and /home/me/ both end as /home/me/. An
    // empty path becomes a single slash.
    if (path.empty() || path.back() != '/') path += '/';
    set_file_value(cell, path);
}

void init_console_and_paths() {
    // The device is registered before the console ports are made further down.
    register_device(intern_word("console"), console_device, console_port_wait_hook);
    if (Value* history = console_field(CF_HISTORY)) set_series_value(history, T_BLOCK, make_block(nullptr, 100), 0);
    {
        // Collection stays off while the path cells are filled, and comes back at the closing
        // brace, before the ports are made.
        GcDisableScope no_collection;
        std::string current = get_process_dir();
        if (Value* path = object_field(SYS_SCRIPT, SCRIPT_PATH); path && !current.empty())
            set_directory_path(path, current);
        const char* home = host_env("HOME");
        if (Value* cell = object_field(SYS_OPTIONS, OPTIONS_HOME)) {
            // A HOME that starts with % is taken as already in file form: the % is dropped and no
            // local path conversion is done, so %/home/me gives /home/me/. Any other non-empty
            // value is converted, and without one the current directory is used.
            if (home && home[0] == '%') {
                std::string text = home + 1;
                if (text.empty() || text.back() != '/') text += '/';
                set_file_value(cell, text);
            } else if (home && *home) {
                set_directory_path(cell, home);
            } else if (!current.empty()) {
                set_directory_path(cell, current);
            }
        }
        // There is no fallback here: with HOME unset or empty the field keeps what it had.
        if (Value* cell = object_field(SYS_USER, USER_HOME); cell && home && *home) set_directory_path(cell, home);
        const std::string& program = startup_options.program;
        if (Value* cell = object_field(SYS_OPTIONS, OPTIONS_BOOT); cell && !program.empty())
            set_file_value(cell, local_to_file_path(program.data(), (uint32_t)program.size()));
    }
    Value* in = ports_field(PORTS_INPUT);
    Value* out = ports_field(PORTS_OUTPUT);
    // Without both port fields the function ends here, so neither the ports nor the output hooks
    // are installed.
    if (!in || !out) return;
    if (boot_flags() & OPT_NOWINDOW) {
        // Standard input belongs to its file port: the console leaves it alone.
        input.stdin_is_a_port = true;
        *in = *make_std_handle_port(0);
        *ports_field(PORTS_OUTPUT) = *make_std_handle_port(1);
    } else {
        *in = *make_console_port(0);
        *ports_field(PORTS_OUTPUT) = *make_console_port(1);
        // A terminal is raw from here on: otherwise what is typed before the
        // first output echoes twice and is not seen as waiting.
        console_setup();
    }
    // The hooks go in last, for both kinds of port, after any console set-up has run.
    console_output = output_hook;
    console_flush = flush_hook;
}
