// Start-up and shut-down. The interpreter runs on its own thread with a large
// stack (see main.cpp); this file parses the command line, runs the start-up
// sequence in its fixed order and decides the exit code.
#include "startup.h"
#include "boot.h"
#include "components.h"
#include "diag.h"
#include "error.h"
#include "eval.h"
#include "gc.h"
#include "natives.h"
#include "scan.h"
#include "ports/console.h"
#include "ports/file_port.h"
#include "ports/port.h"
#include "ports/cgi.h"
#include "ports/security.h"
#include "ports/wait.h"
#include "host/os_process.h"
#include "host/terminal.h"

#include <cstring>
#include <strings.h>

// Turns argv into a StartupOptions, boots the interpreter in stages, runs boot section 8 and the
// console loop, and reduces the way the run ended to a process exit code. The options filled by
// parse_command_line are read during the boot, which copies them into the system object once that
// exists. Quits and uncaught errors travel as C++ exceptions to the catch sites in
// run_interpreter, which pass a small number to shut_down. The global exit_code is shared by all
// of these steps, and a failure claims it only while it is still 0.
StartupOptions startup_options;
// 0 while the core is being set up, 1 once the natives and the system object exist, 2 after the
// components are loaded, 3 when the boot is complete.
int boot_level = 0;
// A negative code silences the quit message and the closing prompt; shut_down then flips its sign,
// so -5 leaves as 5 after a quit with a message.
int exit_code = 0;
bool top_level_running = false;

// ---- the command line -------------------------------------------------------------

bool parse_secure_level(const char* text, StartupOptions* o) {
    // The level is the table position plus one, so "throw" at index 2 gives 3, and 0 stays free to
    // mean not given.
    static const char* const levels[] = {"allow", "ask", "throw", "quit"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(text, levels[i]) == 0) {
            o->security.library = o->security.shell = o->security.network = o->security.file = i + 1;
            return true;
        }
    return false;
}

// Reads left to right, so a later option overrides an earlier one. script_index is an index into
// argv, where 0 can mean no script because argv[0] is the program.
void parse_command_line(int argc, char** argv, StartupOptions* o) {
    o->program = argc > 0 ? argv[0] : "zavil";
    // Quiet is the default and +q is what clears it; run_interpreter shows the banner only when
    // both quiet and nowindow are off.
    o->flags = OPT_QUIET;
    o->script_index = 0;
    o->args.assign(argv, argv + argc);
    bool locked_security = false;  // after -l, -s and --secure have no effect
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Consumes the following argument by advancing i, and leaves *out alone at the end of
        // argv. The has_ flags below must be set before this call, while i still points at the
        // option.
        auto next = [&](std::string* out) { if (i + 1 < argc) *out = argv[++i]; };
        if (a[0] == '-' && a[1] == '-') {
            const char* w = a + 2;
            // The marker takes the script position, so plain words after it are not mistaken for a
            // script. set_script_args later turns the index back to 0.
            if (!*w) { o->script_index = i; continue; }
            if (!strcmp(w, "\r")) continue;
            if (!strcasecmp(w, "nowindow")) o->flags |= OPT_NOWINDOW;
            else if (!strcasecmp(w, "secure")) {
                if (i + 1 < argc) {
                    // The level is consumed even when security is locked; otherwise the word would
                    // be read next as the script name.
                    const char* level = argv[++i];
                    if (!locked_security) {
                        if (!parse_secure_level(level, o)) o->flags |= OPT_HELP;
                        // Keeps boot_interpreter from calling default_file_access_allow later.
                        o->flags |= OPT_SECURE_GIVEN;
                    }
                }
            } else if (!strcasecmp(w, "secure-cmd")) o->security.library = o->security.shell = 2;
            else if (!strcasecmp(w, "quiet")) o->flags |= OPT_QUIET;
            else if (!strcasecmp(w, "cgi")) o->flags |= OPT_CGI | OPT_QUIET | OPT_NOWINDOW;
            else if (!strcasecmp(w, "script")) {
                // The next argument is the script even if it starts with a dash, and everything
                // after it is left for the script.
                if (i + 1 < argc) o->script_index = i + 1;
                break;
            }
            else if (!strcasecmp(w, "trace")) o->flags |= OPT_TRACE;
            else if (!strcasecmp(w, "do")) { o->has_do = i + 1 < argc; next(&o->do_text); }
            else if (!strcasecmp(w, "nexo")) { o->has_nexo = i + 1 < argc; next(&o->nexo_url); }
            else if (!strcasecmp(w, "server")) { o->has_server = i + 1 < argc; next(&o->server); }
            else if (!strcasecmp(w, "version")) { o->has_version = i + 1 < argc; next(&o->version_text); }
            else if (!strcasecmp(w, "noinstall") || !strcasecmp(w, "no-install")) o->flags |= OPT_NOINSTALL;
            else if (!strcasecmp(w, "reinstall")) o->flags |= OPT_REINSTALL;
            else if (!strcasecmp(w, "uninstall")) o->flags |= OPT_UNINSTALL;
            else if (!strcasecmp(w, "no-restart")) o->flags |= OPT_NO_RESTART;
            else if (!strcasecmp(w, "nolumotop")) o->flags |= OPT_NO_DESKTOP;
            else o->flags |= OPT_HELP;
            continue;
        }
        if (a[0] == '+' && a[1]) {
            if (a[1] == 'i' && !a[2]) o->flags |= OPT_REINSTALL;
            else if (a[1] == 'q' && !a[2]) o->flags &= ~OPT_QUIET;
            else if (a[1] == 's' && !a[2]) {
                o->flags |= OPT_SECURE_GIVEN;
                // Level 2 is ask, where -s below sets 1, allow. Both leave library and shell as
                // they were.
                o->security.network = 2;
                o->security.file = 2;
            }
            continue;
        }
        if (a[0] == '-' && a[1]) {
            // Letters combine: "-cs" turns on CGI, quiet and nowindow, then sets network and file
            // to allow.
            for (const char* c = a + 1; *c; ++c) {
                switch (*c) {
                case 'c': o->flags |= OPT_CGI | OPT_QUIET | OPT_NOWINDOW; break;
                case 'i': o->flags |= OPT_NOINSTALL; break;
                // The lock counts from its position on, so "-ls" ignores the s while "-sl" keeps
                // it.
                case 'l': locked_security = true; break;
                case 'q': o->flags |= OPT_QUIET; break;
                case 's':
                    if (!locked_security) {
                        o->flags |= OPT_SECURE_GIVEN;
                        o->security.network = 1;
                        o->security.file = 1;
                    }
                    break;
                case 't': o->flags |= OPT_TRACE; break;
                case 'u': o->flags |= OPT_UNINSTALL; break;
                case 'v': o->flags |= OPT_NO_DESKTOP; break;
                case 'w': o->flags |= OPT_NOWINDOW; break;
                case '\r': break;
                default: o->flags |= OPT_HELP; break;
                }
            }
            continue;
        }
        // The first plain argument becomes the script and ends parsing, which leaves later dashes
        // to the script. A lone "-" also lands here.
        if (o->script_index == 0) { o->script_index = i; break; }
    }
}

// ---- system/options ---------------------------------------------------------------

static Value* options_field(int slot) {
    // Returns the live cell, so writing through it changes system/options itself. The system
    // object must exist before the first call.
    return frame_value(frm(val_object_frame(system_field(SYS_OPTIONS))), (uint32_t)slot);
}
static Value* script_field(int slot) {
    return frame_value(frm(val_object_frame(system_field(SYS_SCRIPT))), (uint32_t)slot);
}

// Builds a string and then relabels the cell, which is how url and file values get their text.
static void set_text(Value* cell, uint8_t type, const std::string& text) {
    set_string_value(cell, text.data(), (uint32_t)text.size());
    set_val_type(cell, type);
}

// Must run before set_startup_options, which reads the script_index that may be cleared here. For
// "zavil run.r -- a b" the index is 1, the "--" at 2 is skipped, and the arguments are "a" and
// "b". For "zavil -- a b" there is no script and the arguments are the same.
static void set_script_args(StartupOptions* o) {
    int argc = (int)o->args.size();
    int i = o->script_index;
    set_none(options_field(5));
    set_none(script_field(5));
    if (i && o->args[i] == "--") o->script_index = 0;
    if (!i) return;
    int first = i + 1;
    if (o->script_index && first < argc && o->args[first] == "--") first++;
    if (first >= argc) return;
    Series* block = make_block(nullptr, (uint32_t)(argc - first));
    // The block is stored before it is filled, so it is reachable if an allocation in the loop
    // starts a collection.
    set_series_value(options_field(5), T_BLOCK, block, 0);
    std::string joined;
    for (int k = first; k < argc; ++k) {
        set_text(append_none_cell(block), T_STRING, o->args[k]);
        if (k > first) joined += ' ';
        joined += o->args[k];
    }
    // The script object gets the same arguments as one string joined by spaces, so an argument's
    // own spaces can no longer be told apart there.
    set_text(script_field(5), T_STRING, joined);
}

// The slot numbers are positions in the options object and must follow its field order. Text
// options that were not given, apart from the version, keep what the system object already holds.
static void set_startup_options(StartupOptions* o) {
    set_logic(options_field(9), o->flags & OPT_QUIET);
    set_logic(options_field(11), o->flags & OPT_HELP);
    set_logic(options_field(10), o->flags & OPT_TRACE);
    set_integer(options_field(13), (int32_t)o->flags);
    if (o->has_version) set_text(options_field(14), T_STRING, o->version_text); else set_none(options_field(14));
    if (o->has_do) set_text(options_field(6), T_STRING, o->do_text);
    if (o->has_nexo) set_text(options_field(7), T_STRING, o->nexo_url);
    if (o->has_server) set_text(options_field(8), T_STRING, o->server);
    if (o->script_index) {
        const std::string& s = o->args[o->script_index];
        // rfind with position 0 tests for a prefix. A leading % is dropped, so "%run.r" becomes
        // the file run.r; other text is converted as a local path.
        if (s.rfind("http:", 0) == 0 || s.rfind("ftp:", 0) == 0) set_text(options_field(2), T_URL, s);
        else if (s[0] == '%') set_text(options_field(2), T_FILE, s.substr(1));
        else *options_field(2) = *local_path_to_file(s.data(), (uint32_t)s.size());
    }
    const char* home = host_env("HOME");
    if (home && *home) {
        std::string h = home;
        // The added slash makes the path name a directory: "/home/me" becomes "/home/me/".
        if (h.back() != '/') h += '/';
        *options_field(1) = *local_path_to_file(h.data(), (uint32_t)h.size());
    }
}

static void set_install_option(StartupOptions* o) {
    // If several were given, uninstall wins over reinstall, and reinstall over noinstall.
    const char* word = o->flags & OPT_UNINSTALL ? "uninstall" : o->flags & OPT_REINSTALL ? "reinstall"
                     : o->flags & OPT_NOINSTALL ? "noinstall" : nullptr;
    if (word) init_word_cell(options_field(12), intern_word(word));
}

// ---- quitting ------------------------------------------------------------------------

void quit_to_top_level(const char* message) {
    // An interrupt that came in after the last poll still stops the script:
    // it halts as it would have a moment earlier.
    if (!message && poll_console_interrupt()) throw_to_error_level();
    if (message) {
        // A quit with a message counts as a failure, so it gets code 20 unless the script chose
        // another.
        if (exit_code == 0) exit_code = 20;
        if (exit_code > 0) print_line(message);
    }
    // The value 2 lets shut_down wait for a key on an interactive terminal; 1 leaves without
    // asking.
    throw QuitToTopLevel{message ? 2 : 1};
}

void console_prompt_enter(const char* message) {
    print_line(message ? message : "Press ENTER to continue...");
    // The prompt has to be written out before the read blocks, or the user would wait at a blank
    // line.
    flush_console_output();
    std::string line;
    console_read_line(&line);
}

// ---- the sequence --------------------------------------------------------------------

static void init_runtime() {
    boot_level = 0;
    // Tracing stays off through the boot; run_interpreter turns it on just before the start-up
    // script.
    trace_eval = false;
    // Memory comes first because later steps, such as the symbol table, allocate series and
    // blocks.
    init_memory();
    init_argument_stack();
    init_print_buffers();
    init_symbol_table();
    init_scan_stack();
    make_global_context();
}

// The boot block's first two sections make the actions, the datatypes and
// the natives; then the system object.
static void init_natives_and_system() {
    load_boot_block();
    define_action_makers();
    do_block_global(val_block_at(boot_section(1)));
    init_action_words();
    init_well_known_words();
    define_datatypes_block();
    {
        // The frame, the spec and the object have no root until the copy below, so collection is
        // held off for this block.
        GcDisableScope nogc;
        Frame* empty = make_frame(nullptr, 0, false);
        Series* spec = scan_text_to_block("[self: self]", 12);
        // The scan may wrap the bracketed text in an outer block; in that case the inner block is
        // the spec.
        Value* base = make_object(ser_cells(spec)->type == T_BLOCK ? val_series(ser_cells(spec)) : spec,
                                  empty, nullptr, OBJ_EVALUATE);
        *alloc_root_cell() = *base;
        base_object_frame = frm(val_object_frame(base));
    }
    define_native_maker();
    do_block_global(val_block_at(boot_section(2)));
    init_system_object();
    // Called a second time after boot_core_minimal, now with the system object in place.
    init_error_support();
}

Frame* base_object_frame = nullptr;

// The minimal core (memory, symbols, global context, datatype words) for code
// that needs no boot block; the whole boot goes on from it.
void boot_core_minimal() {
    // Has to be first, since the word steps after it intern into the symbol table.
    init_runtime();
    init_datatype_words();
    init_operator_words();
    init_core_symbols();
    reset_native_table();
    init_error_support();
}

static void print_banner() {
    print_line("ZAVIL/Lumo 2.7.7.3.1 (21-May-2010)");
    print_line("Copyright the ZAVIL developers.");
    print_line("This is free software: you may use, copy and change it.");
    print_line("It comes with no warranty.");
}

// The whole boot short of the start-up script.
void boot_interpreter(StartupOptions* o, bool banner) {
    boot_core_minimal();
    if (banner) print_banner();
    init_natives_and_system();
    boot_level = 1;
    // Writes into the system object, so it must follow init_natives_and_system.
    set_script_args(o);
    set_startup_options(o);
    start_port_devices();
    // The command line levels are applied before section 3 and the components run.
    apply_command_line_security(o->security.library, o->security.shell, o->security.network, o->security.file);
    do_block_global(val_block_at(boot_section(3)));
    set_install_option(o);
    load_components(false);
    boot_level = 2;
    if (o->flags & OPT_CGI) load_cgi_environment();
    run_component_deferred_blocks();
    // Runs unless -s, +s or --secure was accepted; --secure-cmd does not set the flag, so the
    // default still applies with it.
    if (!(o->flags & OPT_SECURE_GIVEN)) default_file_access_allow();
    do_block_global(val_block_at(boot_section(7)));
    boot_level = 3;
}


namespace {
// The destructor also runs during unwinding, so the flag is already false when a handler in
// run_interpreter or shut_down executes.
struct TopLevelScope {
    TopLevelScope() { top_level_running = true; }
    ~TopLevelScope() { top_level_running = false; }
};
}  // namespace

// Runs one step of the way out: whatever it raises or unwinds with is
// dropped, since nothing is left to catch it and the process must still end
// with its exit code.
template <class Step> static void without_raising(Step step) {
    try {
        // Declared outside the inner try so that it still exists when the handler restores it. The
        // outer try covers a throw from the frame itself.
        CatchFrame frame;
        try {
            step();
        } catch (...) {
            frame.restore();
        }
    } catch (...) {
    }
}

static void shut_down(int top_value) {
    // Ports close before the flush, so text printed while closing them still gets out.
    without_raising(close_all_ports);
    without_raising(flush_console_output);
    if (top_value == 2) {
        if (exit_code < 0) exit_code = -exit_code;
        else if (terminal_is_interactive()) without_raising([] { console_prompt_enter("** Press enter to quit..."); });
    }
    without_raising(flush_console_output);
}

int run_interpreter(StartupOptions* o) {
    int top_value = 0;
    set_stack_base();
    try {
        TopLevelScope top_level;
        boot_interpreter(o, !(o->flags & (OPT_QUIET | OPT_NOWINDOW)));
        if (o->flags & OPT_TRACE) trace_eval = true;
        // Section 8 is fetched after this call, so the release has to leave it in place.
        release_boot_sections();
        try {
            Value* r = do_block_global(val_block_at(boot_section(8)));
            if (val_type(r) == T_ERROR) {
                // A break or throw that nothing caught is reported like an error.
                Value e = *r;
                push_gc_protect(&e);
                print_error(&e);
                if (exit_code == 0) exit_code = 1;
            }
        } catch (const HaltToErrorLevel&) {
            // A script that ends in an error reports failure to the shell.
            if (exit_code == 0) exit_code = 1;
        }
        // An error caught just above still leads to the console; with nowindow the run goes
        // straight to shut-down.
        if (!(o->flags & OPT_NOWINDOW)) run_console_loop();
    } catch (const QuitToTopLevel& q) {
        top_value = q.value;
    } catch (const HaltToErrorLevel&) {
        // A halt that arrives here comes from the boot or the console loop, since the inner
        // handler takes those of section 8.
        top_value = 2;
        if (exit_code == 0) exit_code = 1;
    } catch (const RaisedError&) {
        top_value = 2;
        if (exit_code == 0) exit_code = 1;
        // Printing could raise again, and from inside a handler that would escape this function
        // and skip shut_down.
        without_raising([] { print_error(thrown_error); });
    }
    shut_down(top_value);
    // Output that could not be written makes the run a failure, whatever the script asked.
    if (int status = finish_standard_output(); status && exit_code == 0) exit_code = status;
    // A process status holds one byte: without the limit, 256 would reach the shell as 0, a
    // success. A code still negative after a plain quit also gives 255.
    return exit_code > 255 ? 255 : exit_code < 0 ? 255 : exit_code;
}
