// Child processes: posix_spawn with pipes. Every descriptor the interpreter
// opens is close-on-exec, and the child gets only the three standard ones
// (the rest are closed in it), so no pipe or file leaks into another
// program. Every child is reaped: by `host_wait_child`, or by a detached
// reaper when nobody waits for it. Nothing here raises.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Splits a command line into arguments: white space separates, double quotes
// group (and are dropped), a backslash before a double quote makes it a plain
// quote; other backslashes stand as they are.
std::vector<std::string> split_command_line(const std::string& text);

// What each standard stream of the child is.
enum ChildStream { CHILD_INHERIT = 0, CHILD_PIPE, CHILD_NULL };

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
    std::string directory;          // the child's working directory ("": ours)
    ChildStream streams[3] = {CHILD_NULL, CHILD_NULL, CHILD_NULL};
    bool new_session = false;       // detached from our terminal's signals (launch, run)
};

struct ChildProcess {
    pid_t pid = -1;
    int fds[3] = {-1, -1, -1};  // our pipe ends: write for 0, read for 1 and 2; -1 when none
};

// Starts the program; answers 0, or the errno of the failure (the program
// not found, not executable, the directory missing...).
int host_spawn(const SpawnRequest& request, ChildProcess* child);
// Waits up to `milliseconds` (-1: for ever) for the child to end; answers
// true with its exit status once it has ended (then it is reaped). A child
// ended by a signal reports 128 plus the signal number, as a shell does.
bool host_wait_child(pid_t pid, int milliseconds, int* exit_code);
// Leaves the child running; a detached thread reaps it when it ends.
void host_release_child(pid_t pid);
// Our pipe ends to a child. A read or write moves what can move now: it
// answers the byte count, PIPE_NOTHING_NOW when it would wait, or
// PIPE_CLOSED when the other end is gone or the pipe failed (a read of 0 is
// the end of the child's output).
constexpr long PIPE_NOTHING_NOW = -2, PIPE_CLOSED = -1;
long host_pipe_read(int fd, void* buffer, size_t length);
long host_pipe_write(int fd, const void* bytes, size_t length);
void host_pipe_close(int fd);
// Waits up to `milliseconds` until one of the pipes can move data (written
// for those marked `writing`, else read); sets ready[i] and answers how many
// are ready, 0 when the time ran out.
int host_pipes_wait(const int* fds, const bool* writing, bool* ready, int count, int milliseconds);

// The text of an errno value.
std::string host_error_text(int error_number);
// The absolute path of this program (/proc/self/exe).
std::string host_program_path();
