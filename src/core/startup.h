// Start-up and shut-down: the command line, the start-up sequence in its
// fixed order, boot levels and exit codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Frame;

enum StartupFlag : uint32_t {
    OPT_NOWINDOW = 0x1, OPT_TRACE = 0x4, OPT_QUIET = 0x10, OPT_CGI = 0x20, OPT_HELP = 0x40,
    OPT_NOINSTALL = 0x80, OPT_REINSTALL = 0x100, OPT_UNINSTALL = 0x200, OPT_NO_RESTART = 0x400,
    OPT_SECURE_SET = 0x800, OPT_SECURE_GIVEN = 0x1000, OPT_NO_DESKTOP = 0x8000
};

// Security levels asked for on the command line (applied by the security
// start-up step once it exists): 0 = not given, 1 allow .. 4 quit.
struct CommandLineSecurity {
    int library = 0, shell = 0, network = 0, file = 0;
};

struct StartupOptions {
    uint32_t flags = OPT_QUIET;
    std::string program;
    int script_index = 0;
    bool has_do = false, has_nexo = false, has_server = false, has_version = false;
    std::string do_text, nexo_url, server, version_text;
    CommandLineSecurity security;
    std::vector<std::string> args;  // argv as given
};

extern StartupOptions startup_options;
extern int boot_level;
extern int exit_code;
// True while the top level's catch sites stand, so that a quit or an error
// may unwind to them; false before them and during shut-down.
extern bool top_level_running;

void parse_command_line(int argc, char** argv, StartupOptions* options);
bool parse_secure_level(const char* text, StartupOptions* options);
int run_interpreter(StartupOptions* options);
void boot_core_minimal();                   // for unit tests: no boot block
void boot_interpreter(StartupOptions* o, bool banner = false);  // everything but the start-up script

// Unwinds to the top level (ends the program); with a message it is printed.
struct QuitToTopLevel { int value; };
[[noreturn]] void quit_to_top_level(const char* message);
void console_prompt_enter(const char* message);
// The frame every `make object!` extends (made at start-up from [self: self]).
extern Frame* base_object_frame;

// The console read-eval-print loop (console_loop.cpp).
void run_console_loop();
