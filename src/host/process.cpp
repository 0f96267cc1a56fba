// Child processes through posix_spawn (see process.h).
#include "host/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// Passed to posix_spawnp, so a child starts with our current environment.
extern char** environ;

// Goes through the text once, a word at a time. Quotes may open and close inside a word: a"b c"d
// is the one argument ab cd. An empty pair of quotes gives an empty argument, and a quote left
// open runs to the end of the text.
std::vector<std::string> split_command_line(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0, n = text.size();
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        while (i < n && is_space(text[i])) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !is_space(text[i]))) {
            char c = text[i];
            // Tested before the plain quote, and inside quotes as well, so an escaped quote never
            // opens or closes a group.
            if (c == '\\' && i + 1 < n && text[i + 1] == '"') {
                word += '"';
                i += 2;
            } else if (c == '"') {
                quoted = !quoted;
                ++i;
            } else {
                word += c;
                ++i;
            }
        }
        out.push_back(std::move(word));
    }
    return out;
}

namespace {

// Owns what only the spawn call needs. The destructor closes the child's pipe ends in this process
// on success too: while we held a write end open, reading the child's output would never reach its
// end.
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int child_ends[3] = {-1, -1, -1};
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int fd : child_ends)
            if (fd >= 0) close(fd);
    }
};

}  // namespace

int host_spawn(const SpawnRequest& request, ChildProcess* child) {
    if (request.argv.empty() || request.argv[0].empty()) return ENOENT;
    SpawnResources r;
    int ours[3] = {-1, -1, -1};
    // Closes our own pipe ends made so far; the child's ends are left to the destructor of r.
    auto fail = [&](int error) {
        for (int fd : ours)
            if (fd >= 0) close(fd);
        return error;
    };
    // CHILD_INHERIT matches neither branch, so that descriptor passes to the child as it is.
    for (int s = 0; s < 3; ++s) {
        if (request.streams[s] == CHILD_PIPE) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return fail(errno);
            // The child reads from input and writes to output and error.
            ours[s] = s == 0 ? p[1] : p[0];
            r.child_ends[s] = s == 0 ? p[0] : p[1];
            // The copy made by dup2 does not carry close-on-exec, so it survives into the program
            // while the original end does not.
            posix_spawn_file_actions_adddup2(&r.actions, r.child_ends[s], s);
        } else if (request.streams[s] == CHILD_NULL) {
            posix_spawn_file_actions_addopen(&r.actions, s, "/dev/null", s == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // Nothing of ours but the three standard streams reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);
    if (!request.directory.empty()) posix_spawn_file_actions_addchdir_np(&r.actions, request.directory.c_str());
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, and so does a blocked mask; the child therefore
    // starts with these three at their defaults and nothing blocked.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&r.attributes, &none);
    posix_spawnattr_setsigdefault(&r.attributes, &defaults);
    if (request.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&r.attributes, flags);

    std::vector<char*> argv;
    for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns the error number itself, so errno is not consulted.
    int error = posix_spawnp(&pid, argv[0], &r.actions, &r.attributes, argv.data(), environ);
    if (error) return fail(error);
    child->pid = pid;
    for (int s = 0; s < 3; ++s) child->fds[s] = ours[s];
    // poll may report room for less than the caller wants to write; without O_NONBLOCK such a
    // write would sleep until the child had read enough.
    if (ours[0] >= 0) fcntl(ours[0], F_SETFL, fcntl(ours[0], F_GETFL) | O_NONBLOCK);
    return 0;
}

static int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

bool host_wait_child(pid_t pid, int milliseconds, int* exit_code) {
    int status = 0;
    if (milliseconds < 0) {
        pid_t r;
        do r = waitpid(pid, &status, 0); while (r < 0 && errno == EINTR);
        if (r != pid) return false;
        *exit_code = exit_code_of(status);
        return true;
    }
    // Polls every 5 ms and looks before it sleeps, so 0 means a single check. The limit is rounded
    // up to a multiple of 5: with 12 ms the last check comes at about 15.
    for (int waited = 0;; waited += 5) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            *exit_code = exit_code_of(status);
            return true;
        }
        // Fails at once when the pid is not a child of ours or has already been reaped.
        if (r < 0 && errno != EINTR) return false;
        if (waited >= milliseconds) return false;
        struct timespec step = {0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

void host_release_child(pid_t pid) {
    // The pid is captured by value because the thread outlives this call. Without the waitpid the
    // ended child would stay a zombie for as long as we run.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

std::string host_error_text(int error_number) { return std::strerror(error_number); }

std::string host_program_path() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    // readlink adds no terminating zero, so the string is built from the length it returned.
    return std::string(buffer, (size_t)n);
}

long host_pipe_read(int fd, void* buffer, size_t length) {
    ssize_t r = read(fd, buffer, length);
    if (r >= 0) return (long)r;
    return errno == EAGAIN || errno == EINTR ? PIPE_NOTHING_NOW : PIPE_CLOSED;
}

long host_pipe_write(int fd, const void* bytes, size_t length) {
    ssize_t w = write(fd, bytes, length);
    if (w >= 0) return (long)w;
    return errno == EAGAIN || errno == EINTR ? PIPE_NOTHING_NOW : PIPE_CLOSED;
}

void host_pipe_close(int fd) { close(fd); }

int host_pipes_wait(const int* fds, const bool* writing, bool* ready, int count, int milliseconds) {
    struct pollfd polled[8];
    // Only the first eight pipes are watched; entries of ready beyond them are not written.
    if (count > 8) count = 8;
    for (int i = 0; i < count; ++i) polled[i] = {fds[i], (short)(writing[i] ? POLLOUT : POLLIN), 0};
    int n = poll(polled, (nfds_t)count, milliseconds);
    // A hang-up or error counts as ready too, so the caller goes on to read or write and learns
    // there that the pipe has ended.
    for (int i = 0; i < count; ++i) ready[i] = n > 0 && polled[i].revents != 0;
    // A poll that fails or is interrupted by a signal looks like a timeout: 0, with none ready.
    return n > 0 ? n : 0;
}
