// Drives the real interpreter's console as a user would: under a pseudo-
// terminal for the interactive cases (keys in, the terminal's byte stream
// out), or with pipes for the plain console. One case per run:
//   console_pty_test ZAVIL CASE
// Exit code 0 passed, 1 failed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* zavil_path = nullptr;
fs::path scratch;

// Keys as a terminal sends them.
const std::string ENTER = "\r";
const std::string UP = "\x1b[A", DOWN = "\x1b[B", RIGHT = "\x1b[C", LEFT = "\x1b[D";
const std::string HOME = "\x1b[H", END = "\x1b[F", DELETE = "\x1b[3~", BACKSPACE = "\x7f", TAB = "\t";

std::string visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\n') out += "\\n\n";
        else if (c == '\r') out += "\\r";
        else if (c == 27) out += "\\e";
        else if (c < 32 || c >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else out += (char)c;
    }
    return out;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env = {"HOME=" + (scratch / "home").string(), "TERM=xterm", "LC_ALL=C", "TZ=UTC",
                                    "TMPDIR=" + (scratch / "tmp").string()};
    if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

[[noreturn]] void exec_zavil(const std::vector<std::string>& args) {
    if (chdir((scratch / "work").c_str()) != 0) _exit(126);
    std::vector<std::string> env = child_environment();
    std::vector<char*> argv = {const_cast<char*>(zavil_path)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(zavil_path, argv.data(), envp.data());
    _exit(127);
}

// One interpreter under a pseudo-terminal.
struct Session {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;  // kept open here to read the terminal's settings
    std::string output;
    size_t mark = 0;
    int exit_status = -1;

    bool start(const std::vector<std::string>& args = {}, int columns = 80, int rows = 24) {
        struct winsize ws = {};
        ws.ws_col = (unsigned short)columns;
        ws.ws_row = (unsigned short)rows;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(master);
            if (slave > 2) close(slave);
            exec_zavil(args);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        return true;
    }

    void pump(int timeout_ms) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, (size_t)n);
        }
    }

    // Waits until `text` appears after the mark; the mark moves past it.
    bool expect(const std::string& text, int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t at = output.find(text, mark);
            if (at != std::string::npos) {
                mark = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "expected: %s\nafter: %s\n", visible(text).c_str(),
                             visible(output.substr(mark)).c_str());
                return false;
            }
            pump(50);
        }
    }

    // Reads for a while and answers whether `text` came after the mark.
    bool appears_within(const std::string& text, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) pump(20);
        return output.find(text, mark) != std::string::npos;
    }

    void send(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(master, keys.data() + done, keys.size() - done);
            if (n > 0) done += (size_t)n;
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // A key, then a pause (a lone ESC is the Escape key only when nothing follows).
    void press(const std::string& key, int pause_ms = 150) {
        send(key);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }

    bool in_raw_mode() {
        struct termios t;
        return tcgetattr(slave, &t) == 0 && !(t.c_lflag & (ICANON | ECHO));
    }
    bool settings_restored() {
        struct termios t;
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_iflag & ICRNL);
    }

    bool wait_exit(int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exit_status = status;
                pump(0);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "the interpreter did not exit\n");
                return false;
            }
            pump(20);
        }
    }

    ~Session() {
        if (pid > 0 && exit_status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) {                                                     \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            return false;                                                       \
        }                                                                       \
    } while (0)

// A session at its first prompt.
bool start_at_prompt(Session* s) {
    CHECK(s->start());
    CHECK(s->expect(">> "));
    return true;
}

bool quits_cleanly(Session* s) {
    s->send("quit" + ENTER);
    CHECK(s->wait_exit());
    CHECK(WIFEXITED(s->exit_status) && WEXITSTATUS(s->exit_status) == 0);
    CHECK(s->settings_restored());
    return true;
}

// ---- the cases ------------------------------------------------------------------------------

bool case_results() {
    Session s;
    CHECK(start_at_prompt(&s));
    CHECK(s.in_raw_mode());
    s.send("1 + 2" + ENTER);
    CHECK(s.expect("\r\n== 3\r\n>> "));
    s.send("print \"a\"" + ENTER);
    CHECK(s.expect("\r\na\r\n>> "));
    s.send("make object! [a: 1]" + ENTER);
    CHECK(s.expect("\r\n>> "));
    s.send("'word" + ENTER);
    CHECK(s.expect("== word\r\n"));
    // A long result is cut to 128 characters (the terminal wraps it at 80).
    s.send("\"" + std::string(300, 'x') + "\"" + ENTER);
    CHECK(s.expect("== {" + std::string(76, 'x') + "\r\n" + std::string(51, 'x') + "\r\n>> "));
    s.send("system/console/prompt: [1 / 0]" + ENTER);
    CHECK(s.expect("** Script Error: Error executing prompt block"));
    CHECK(s.expect(">> "));
    s.send("2 * 4" + ENTER);
    CHECK(s.expect("== 8\r\n>> "));
    return quits_cleanly(&s);
}

bool case_multiline() {
    Session s;
    CHECK(start_at_prompt(&s));
    s.send("length? [" + ENTER);
    CHECK(s.expect("\r\n[    "));
    s.send("1 2" + ENTER);
    CHECK(s.expect("\r\n[    "));
    CHECK(!s.appears_within("==", 300));
    s.send("3]" + ENTER);
    CHECK(s.expect("\r\n== 3\r\n>> "));
    // Brackets inside a brace string do not count; the prompt shows the depth.
    s.send("print [{x[" + ENTER);
    CHECK(s.expect("\r\n{        "));
    s.send("y}]" + ENTER);
    CHECK(s.expect("\r\nx[\r\ny\r\n>> "));
    // A string left open at the end of a line.
    s.send("print \"abc" + ENTER);
    CHECK(s.expect("** Syntax Error: Missing \" at print \"abc"));
    CHECK(s.expect(">> "));
    return quits_cleanly(&s);
}

bool case_editing() {
    Session s;
    CHECK(start_at_prompt(&s));
    // Home, right, delete, end.
    s.send("print 12" + HOME + RIGHT + RIGHT + RIGHT + RIGHT + RIGHT + RIGHT + DELETE + END + "3" + ENTER);
    CHECK(s.expect("\r\n23\r\n>> "));
    // Left and backspace.
    s.send("print 45" + LEFT + BACKSPACE + ENTER);
    CHECK(s.expect("\r\n5\r\n>> "));
    // Insert in the middle; right arrow moves over the text.
    s.send("print 78" + LEFT + LEFT + RIGHT + "0" + ENTER);
    CHECK(s.expect("\r\n708\r\n>> "));
    // Keys that do nothing at the line's ends, and ignored control bytes.
    s.send(LEFT + BACKSPACE + "print 6" + RIGHT + DELETE + "\x01\x02" + ENTER);
    CHECK(s.expect("\r\n6\r\n>> "));
    // A line longer than the terminal is wide wraps, and editing still works
    // across the wrap.
    // A line is handed out in parts as readers ask; a read without wait
    // finds nothing.
    s.send("p: open [scheme: 'console] b: copy {} read-io p b 3 x: copy b clear b read-io p b 3 print mold reduce [x b]" +
           ENTER + "abcd" + ENTER);
    CHECK(s.expect("\r\n[\"abc\" \"d^/\"]\r\n>> "));
    s.send("q: open/binary/no-wait [scheme: 'console] print read-io q b 4" + ENTER);
    CHECK(s.expect("\r\n-4\r\n>> "));
    s.send("print length? \"" + std::string(100, '1') + "\"" + HOME);
    for (int i = 0; i < 16; ++i) s.send(RIGHT);
    s.send(DELETE + DELETE + END + LEFT + BACKSPACE + ENTER);
    CHECK(s.expect("\r\n97\r\n>> "));
    return quits_cleanly(&s);
}

bool case_history() {
    Session s;
    CHECK(start_at_prompt(&s));
    s.send("print 111" + ENTER);
    CHECK(s.expect("\r\n111\r\n>> "));
    s.send("  print 222" + ENTER);
    CHECK(s.expect("\r\n222\r\n>> "));
    // Up twice: the older entry.
    s.send(UP + UP + ENTER);
    CHECK(s.expect("\r\n111\r\n>> "));
    // History is now print 111, print 222: up past the oldest stays on it.
    s.send(UP + UP + UP + UP + ENTER);
    CHECK(s.expect("\r\n222\r\n>> "));
    // Down comes back; down to the start gives an empty line.
    s.send(UP + UP + DOWN + "0" + ENTER);
    CHECK(s.expect("\r\n2220\r\n>> "));
    s.send(UP + DOWN + "print 3" + ENTER);
    CHECK(s.expect("\r\n3\r\n>> "));
    // The entries, newest first, without leading spaces or duplicates.
    s.send("print mold copy/part next system/console/history 4" + ENTER);
    CHECK(s.expect("[\"print 3\" \"print 2220\" \"print 222\" \"print 111\"]"));
    return quits_cleanly(&s);
}

bool case_completion() {
    for (const char* name : {"alphabet-soup.txt", "alpha-two.txt", "Beta.txt"})
        std::ofstream(scratch / "work" / name) << "content of " << name;
    Session s;
    CHECK(start_at_prompt(&s));
    // A listing of the current directory is what the boot script's lookup uses.
    s.send("print either block? attempt [read %./] [\"listing\"] [\"none\"]" + ENTER);
    CHECK(s.expect("\r\nlisting\r\n>> ", 5000));
    // The common start of two names, then the one name.
    s.send("print %alp");
    s.press(TAB);
    s.send("b");
    s.press(TAB);
    s.send(ENTER);
    CHECK(s.expect("\r\nalphabet-soup.txt\r\n>> "));
    // Names match without regard to case.
    s.send("print read %b");
    s.press(TAB);
    s.send(ENTER);
    CHECK(s.expect("\r\ncontent of Beta.txt\r\n>> "));
    // Words of the global context, with a space after a single match.
    s.send("probe-me-please: 5" + ENTER);
    CHECK(s.expect("== 5\r\n>> "));
    s.send("print probe-me");
    s.press(TAB);
    s.send("+ 1" + ENTER);
    CHECK(s.expect("\r\n6\r\n>> "));
    // Several words: the first TAB extends, the second adds nothing, the
    // third lists them and shows the line again.
    s.send("zz-item-one: zz-item-two: 1" + ENTER);
    CHECK(s.expect("== 1\r\n>> "));
    s.send("print zz-i");
    s.press(TAB);
    s.press(TAB);
    s.press(TAB);
    CHECK(s.expect("zz-item-one zz-item-two\r\nprint zz-item-"));
    s.send("two" + ENTER);
    CHECK(s.expect("\r\n1\r\n>> "));
    return quits_cleanly(&s);
}

bool case_escape() {
    Session s;
    CHECK(start_at_prompt(&s));
    s.send("forever []" + ENTER);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.press("\x1b");
    CHECK(s.expect("(escape)\r\n>> "));
    s.send("1 + 1" + ENTER);
    CHECK(s.expect("== 2\r\n>> "));
    // Ctrl-C does the same.
    s.send("forever [print \"x\"]" + ENTER);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.press("\x03");
    CHECK(s.expect("(escape)\r\n>> "));
    s.send("3 + 3" + ENTER);
    CHECK(s.expect("== 6\r\n>> "));
    // Escape while typing drops the line.
    s.send("print 5");
    s.press("\x1b");
    CHECK(s.expect("(escape)\r\n>> "));
    s.send("4 + 4" + ENTER);
    CHECK(s.expect("== 8\r\n>> "));
    // With break off, Escape is an ordinary key for the editor (ignored).
    s.send("system/console/break: false" + ENTER);
    CHECK(s.expect(">> "));
    s.send("print 7");
    s.press("\x1b");
    s.send(ENTER);
    CHECK(s.expect("\r\n7\r\n>> "));
    return quits_cleanly(&s);
}

bool case_break() {
    Session s;
    CHECK(start_at_prompt(&s));
    s.send("break" + ENTER);
    CHECK(s.expect("** Throw Error: Nothing to break"));
    CHECK(s.expect(">> "));
    s.send("1 / 0" + ENTER);
    CHECK(s.expect("** Math Error: Attempt to divide by zero"));
    CHECK(s.expect(">> "));
    s.send("halt" + ENTER);
    CHECK(s.expect("\r\n>> "));
    return quits_cleanly(&s);
}

// What scripts print reaches the terminal as its own sequences.
bool case_emulator() {
    Session s;
    CHECK(start_at_prompt(&s));
    struct Row { std::string typed, seen; };
    const Row rows[] = {
        {"prin \"^[[5;10Hat\"", "\x1b[5;10Hat"},          // cursor to row 5, column 10
        {"prin \"^[[2Jone\"", "\x1b[H\x1b[2Jone"},       // clear, whatever the parameter
        {"prin \"^[[Jtwo\"", "\x1b[H\x1b[2Jtwo"},
        {"prin \"^[[3Cx^[[2Dy\"", "\x1b[3Cx\x1b[2Dy"},   // right and left
        {"prin \"^[[Kz^[[2Pz^[[4@z\"", "\x1b[Kz\x1b[2Pz\x1b[4@z"},
        {"prin \"^[x^[[9q\"", "^[x^[[9q"},                 // not a sequence: shown
        {"prin \"^[[1;2;3H\"", "^[[1;2;3H"},               // a second separator
        {"prin \"^[[" + std::string(40, '7') + "A\"", "^[[" + std::string(29, '7') + std::string(11, '7') + "A"},
        {"prin \"^[[2Jabcde^-|\"", "\x1b[H\x1b[2Jabcde   |"},  // TAB to the next stop of 4
        {"system/console/tab-size: 0 prin \"^[[2Jab^-|\"", "\x1b[H\x1b[2Jab  |"},
        {"system/console/tab-size: 3 prin \"^[[2Ja^-|\"", "\x1b[H\x1b[2Ja  |"},
        {"prin \"^[[6n\"", "\x1b[6n"},                    // the terminal answers it
    };
    for (const Row& row : rows) {
        s.send(row.typed + ENTER);
        if (!s.expect("\r\n" + row.seen)) {
            std::fprintf(stderr, "typed: %s\n", row.typed.c_str());
            return false;
        }
        CHECK(s.expect(">> "));
    }
    // The size report is queued as typed input; a raw read takes it.
    s.send("p: open/binary [scheme: 'console] b: make binary! 20 prin \"^[[7n\" read-io p b 20 print mold to-string b" + ENTER);
    CHECK(s.expect("\"^[[24;80R\""));
    CHECK(s.expect(">> "));
    // With break off, the Escape key reaches a raw read as two ESC bytes.
    s.send("system/console/break: false clear b read-io p b 2 print mold to-string b" + ENTER);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.press("\x1b");
    CHECK(s.expect("\"^[^[\""));
    CHECK(s.expect(">> "));
    return quits_cleanly(&s);
}

// The terminal is given back however the program ends.
bool case_restore() {
    {
        Session s;
        CHECK(start_at_prompt(&s));
        CHECK(s.in_raw_mode());
        s.send("quit/return 3" + ENTER);
        CHECK(s.wait_exit());
        CHECK(WIFEXITED(s.exit_status) && WEXITSTATUS(s.exit_status) == 3);
        CHECK(s.settings_restored());
    }
    {
        Session s;
        CHECK(start_at_prompt(&s));
        kill(s.pid, SIGTERM);
        CHECK(s.wait_exit());
        CHECK(WIFSIGNALED(s.exit_status) && WTERMSIG(s.exit_status) == SIGTERM);
        CHECK(s.settings_restored());
    }
    {
        // A script run on the terminal: raw only while it runs.
        std::ofstream(scratch / "work" / "ask.zv")
            << "ZAVIL []\nprint [\"got\" mold input]\nprint [\"hid\" mold input/hide]\n";
        Session s;
        CHECK(s.start({"ask.zv"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.send("hello" + LEFT + "x" + ENTER);
        CHECK(s.expect("got \"hellxo\""));
        CHECK(s.in_raw_mode());
        s.send("ab" + BACKSPACE + "c" + ENTER);
        CHECK(s.expect("**\b \b*\r\nhid \"ac\""));
        CHECK(s.wait_exit());
        CHECK(WIFEXITED(s.exit_status) && WEXITSTATUS(s.exit_status) == 0);
        CHECK(s.settings_restored());
    }
    return true;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// A script whose first use of the console is a wait or input? finds the
// terminal in raw mode already: typed text shows once (the editor's echo)
// and a typed line is seen as waiting.
bool case_first_use() {
    struct Row { std::string script, typed, seen; };
    const Row rows[] = {
        {"wait 1 print input? print mold input", "hello", "true\r\n"},
        {"print port? wait [system/ports/input 5] print mold input", "there", "true\r\n"},
    };
    for (const Row& row : rows) {
        std::ofstream(scratch / "work" / "first.zv") << "ZAVIL []\n" << row.script << "\n";
        Session s;
        CHECK(s.start({"first.zv"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.send(row.typed + ENTER);
        CHECK(s.expect(row.seen));
        CHECK(s.expect("\"" + row.typed + "\""));
        CHECK(s.wait_exit());
        // The editor's echo and the molded line: nothing from the terminal itself.
        if (occurrences(s.output, row.typed) != 2) {
            std::fprintf(stderr, "script: %s\noutput: %s\n", row.script.c_str(), visible(s.output).c_str());
            return false;
        }
        CHECK(WIFEXITED(s.exit_status) && WEXITSTATUS(s.exit_status) == 0);
        CHECK(s.settings_restored());
    }
    return true;
}

// A read of a FIFO whose writer sends nothing blocks; Escape and Ctrl-C end
// it as they end any other wait.
bool case_fifo() {
    fs::path fifo = scratch / "work" / "quiet-pipe";
    CHECK(mkfifo(fifo.c_str(), 0600) == 0);
    int writer = open(fifo.c_str(), O_RDWR);  // a writer that never writes
    CHECK(writer >= 0);
    Session s;
    bool passed = [&] {
        CHECK(start_at_prompt(&s));
        for (const char* key : {"\x1b", "\x03"}) {
            s.send("print length? read %quiet-pipe" + ENTER);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            s.press(key);
            CHECK(s.expect("(escape)\r\n>> "));
        }
        s.send("p: open/direct/read %quiet-pipe" + ENTER);
        CHECK(s.expect(">> "));
        s.send("print length? copy/part p 1" + ENTER);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.press("\x1b");
        CHECK(s.expect("(escape)\r\n>> "));
        // Data that does come is read as before.
        CHECK(write(writer, "abc", 3) == 3);
        s.send("print copy/part p 3" + ENTER);
        CHECK(s.expect("\r\nabc\r\n>> "));
        return quits_cleanly(&s);
    }();
    close(writer);
    return passed;
}

// ---- the plain console: pipes, no terminal -----------------------------------------------------

struct PlainRun {
    std::string output;
    int status = -1;
};

// interrupt_after_ms > 0: SIGINT (Ctrl-C where there is no raw terminal)
// that long after the input was written.
bool run_with_pipes(const std::string& input, PlainRun* run, const std::vector<std::string>& args = {},
                    int interrupt_after_ms = 0) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        exec_zavil(args);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    if (interrupt_after_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interrupt_after_ms));
        kill(pid, SIGINT);
    }
    close(in[1]);
    char buffer[4096];
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) {
            kill(pid, SIGKILL);
            std::fprintf(stderr, "no end of output\n");
            break;
        }
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run->output.append(buffer, (size_t)n);
    }
    close(out[0]);
    waitpid(pid, &run->status, 0);
    return true;
}

bool no_prompt_garbage(const std::string& output) {
    return output.find(">>") == std::string::npos && output.find("==") == std::string::npos &&
           output.find('\x1b') == std::string::npos && output.find('\r') == std::string::npos &&
           output.find("[    ") == std::string::npos;
}

bool case_pipe() {
    PlainRun run;
    CHECK(run_with_pipes("print 1 + 2\n", &run));
    CHECK(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    CHECK(run.output.size() >= 2 && run.output.compare(run.output.size() - 2, 2, "3\n") == 0);
    CHECK(no_prompt_garbage(run.output));

    // Entries over several lines, results not shown, errors shown, and a last
    // line without its line end.
    PlainRun more;
    CHECK(run_with_pipes("print [\n1 2\n]\n1 + 1\n1 / 0\nprint length? {a\nb}\nprint \"end\"", &more));
    CHECK(WIFEXITED(more.status) && WEXITSTATUS(more.status) == 0);
    size_t at = more.output.find("1 2\n");
    if (at == std::string::npos || more.output.find("\n** Math Error: Attempt to divide by zero\n", at) == std::string::npos ||
        more.output.find("\n3\nend\n", at) == std::string::npos) {
        std::fprintf(stderr, "output: %s\n", visible(more.output).c_str());
        return false;
    }
    CHECK(no_prompt_garbage(more.output));

    // input reads the following lines; none at the end of input.
    PlainRun asked;
    CHECK(run_with_pipes("print mold input\nfirst line\nprint mold input\n", &asked));
    if (asked.output.find("\"first line\"\nnone\n") == std::string::npos) {
        std::fprintf(stderr, "output: %s\n", visible(asked.output).c_str());
        return false;
    }
    CHECK(no_prompt_garbage(asked.output));

    // Ctrl-C stops a running entry; the next line is read.
    PlainRun stopped;
    CHECK(run_with_pipes("forever []\nprint 9\n", &stopped, {}, 500));
    CHECK(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0);
    if (stopped.output.find("(escape)\n9\n") == std::string::npos) {
        std::fprintf(stderr, "output: %s\n", visible(stopped.output).c_str());
        return false;
    }
    return true;
}

// ---- standard output that fails ---------------------------------------------------------------

struct OutputRun {
    std::string error_text;  // what came on standard error
    int status = -1;
    bool ended = false;
};

// Runs the interpreter with standard input from `input`; standard output is
// /dev/full, or a pipe closed after its first line (a reader such as head -1).
bool run_with_failing_output(const std::vector<std::string>& args, const std::string& input, bool to_dev_full,
                             OutputRun* run) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], 0);
        if (to_dev_full) {
            int full = open("/dev/full", O_WRONLY);
            if (full < 0) _exit(125);
            dup2(full, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        exec_zavil(args);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) != (ssize_t)input.size()) return false;
    close(in[1]);
    if (!to_dev_full) {
        std::string got;
        char c;
        while (got.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) got.push_back(c);
    }
    close(out[0]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (;;) {
        ssize_t n;
        while ((n = read(err[0], buffer, sizeof buffer)) > 0) run->error_text.append(buffer, (size_t)n);
        if (waitpid(pid, &run->status, WNOHANG) == pid) {
            run->ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &run->status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) run->error_text.append(buffer, (size_t)n);
    close(err[0]);
    return true;
}

// A reader that goes away ends the program quietly with status 141, as a
// broken pipe ends a Unix tool; any other failure is raised once as 519,
// what follows goes to standard error, and the status is not 0.
bool case_stdout() {
    std::ofstream(scratch / "work" / "yes.zv") << "ZAVIL []\nforever [print \"y\"]\n";
    std::ofstream(scratch / "work" / "once.zv") << "ZAVIL []\nprint \"a\"\n";
    std::ofstream(scratch / "work" / "caught.zv")
        << "ZAVIL []\nprobe error? try [loop 1000 [prin \"0123456789\"]]\nprint \"b\"\nquit/return 0\n";
    const std::string write_error = "** Access Error: Writing to port standard output\n";
    struct Row {
        std::vector<std::string> args;
        std::string input;
        bool to_dev_full;
        int status;
        std::string error_text;  // what standard error begins with
    };
    const Row rows[] = {
        {{"-w", "yes.zv"}, "", false, 141, ""},
        {{"yes.zv"}, "", false, 141, ""},
        {{}, "forever [print \"y\"]\n", false, 141, ""},
        {{"-w", "once.zv"}, "", true, 1, write_error},
        {{"once.zv"}, "", true, 1, write_error},
        {{"-w", "caught.zv"}, "", true, 1, "true\nb\n"},
        {{"caught.zv"}, "", true, 1, "true\nb\n"},
    };
    for (const Row& row : rows) {
        OutputRun run;
        CHECK(run_with_failing_output(row.args, row.input, row.to_dev_full, &run));
        bool passed = run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == row.status &&
                      run.error_text.compare(0, row.error_text.size(), row.error_text) == 0 &&
                      (row.error_text.empty() ? run.error_text.empty() : occurrences(run.error_text, "Access Error") <= 1);
        if (!passed) {
            std::string shown;
            for (const std::string& a : row.args) shown += a + " ";
            std::fprintf(stderr, "args: %s\nended: %d status: %d\nstandard error: %s\n", shown.c_str(), run.ended,
                         WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, visible(run.error_text).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: console_pty_test ZAVIL CASE\n");
        return 2;
    }
    static std::string absolute = fs::absolute(argv[1]).string();
    zavil_path = absolute.c_str();
    const std::map<std::string, std::function<bool()>> cases = {
        {"results", case_results}, {"multiline", case_multiline}, {"editing", case_editing},
        {"history", case_history}, {"completion", case_completion}, {"escape", case_escape},
        {"break", case_break},     {"restore", case_restore},     {"pipe", case_pipe},
        {"emulator", case_emulator}, {"first-use", case_first_use},
        {"fifo", case_fifo},             {"stdout", case_stdout},
    };
    auto found = cases.find(argv[2]);
    if (found == cases.end()) {
        std::fprintf(stderr, "no case %s\n", argv[2]);
        return 2;
    }
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zavil-console.XXXXXX";
    if (!mkdtemp(pattern.data())) return 2;
    scratch = pattern;
    for (const char* d : {"home", "work", "tmp"}) fs::create_directories(scratch / d);
    bool passed = found->second();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return passed ? 0 : 1;
}
