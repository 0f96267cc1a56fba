// The process layer: command-line splitting and what a started child gets.
#include "host/process.h"
#include "ports/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using Args = std::vector<std::string>;

// Quotes group text without ending the argument, so a"b c"d is one argument, ab cd. A backslash is
// an escape only before a quote; back\slash keeps it. An empty text gives no arguments, but a pair
// of quotes gives one empty argument, and an unterminated quote runs to the end of the text.
TEST(SplitCommandLine, WhiteSpaceQuotesAndEscapedQuotes) {
    const struct {
        const char* text;
        Args expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"ls -l", {"ls", "-l"}},
        {"  a \t b\n c  ", {"a", "b", "c"}},
        {"printf \"two words\" x", {"printf", "two words", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"say \"a \\\"b\\\" c\"", {"say", "a \"b\" c"}},
        {"back\\slash", {"back\\slash"}},
        {"\"\"", {""}},
        {"'single quotes' group nothing", {"'single", "quotes'", "group", "nothing"}},
        {"open \"unterminated quote", {"open", "unterminated quote"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.expected) << c.text;
}

namespace {

// Collects bytes until read returns 0 or fails. On a pipe the 0 comes only when no write end is
// open, so it waits for the child to finish writing. The tests call it before host_wait_child,
// because a child facing a full pipe would block and not exit.
std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, (size_t)n);
    return out;
}

}  // namespace

TEST(HostSpawn, ChildGetsOnlyTheStandardDescriptors) {
    int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(stray, 3);
    SpawnRequest request;
    // $$ is the shell's process id, so the listing shows the shell's descriptors. If the spawn let
    // stray through, its number would appear as a fourth line.
    request.argv = {"sh", "-c", "ls /proc/$$/fd"};
    request.streams[1] = CHILD_PIPE;
    ChildProcess child;
    ASSERT_EQ(host_spawn(request, &child), 0);
    std::string listed = read_all(child.fds[1]);
    close(child.fds[1]);
    int code = -1;
    EXPECT_TRUE(host_wait_child(child.pid, -1, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(listed, "0\n1\n2\n");
    close(stray);
}

TEST(HostSpawn, ExitCodesDirectoryAndMissingProgram) {
    SpawnRequest request;
    request.argv = {"sh", "-c", "pwd; exit 4"};
    request.directory = "/tmp";
    request.streams[1] = CHILD_PIPE;
    ChildProcess child;
    ASSERT_EQ(host_spawn(request, &child), 0);
    EXPECT_EQ(read_all(child.fds[1]), "/tmp\n");
    close(child.fds[1]);
    int code = -1;
    EXPECT_TRUE(host_wait_child(child.pid, -1, &code));
    EXPECT_EQ(code, 4);

    // The request is reused, so directory is still /tmp. Stream 1 goes to CHILD_NULL, which leaves
    // no pipe to read or close. A child killed by signal 9 reports 128 + 9 = 137, as shells do.
    request.argv = {"sh", "-c", "kill -9 $$"};
    request.streams[1] = CHILD_NULL;
    ASSERT_EQ(host_spawn(request, &child), 0);
    EXPECT_TRUE(host_wait_child(child.pid, -1, &code));
    EXPECT_EQ(code, 128 + 9);

    request.argv = {"no-such-program-for-this-test"};
    // A missing program is reported by host_spawn itself, not by an exit code, so there is no
    // child to wait for. An empty argv is refused the same way.
    EXPECT_NE(host_spawn(request, &child), 0);
    request.argv = {};
    EXPECT_NE(host_spawn(request, &child), 0);
}

TEST(InsertQuotedTarget, PlaceholderQuotedOrBareOrMissing) {
    const struct {
        const char* line;
        const char* target;
        const char* expected;
    } cases[] = {
        {"/usr/bin/browser %1", "/c/docs/a.htm", "/usr/bin/browser \"/c/docs/a.htm\""},
        {"/usr/bin/browser \"%1\" -new", "http://x/", "/usr/bin/browser  \"http://x/\"  -new"},
        {"/usr/bin/browser", "http://x/", "/usr/bin/browser \"http://x/\""},
        {"b %1", "a\"b", "b \"a\\\"b\""},
    };
    // Old quotes around %1 become spaces, which is why the second case has two spaces on each
    // side; otherwise they would pair with the inserted ones. Without %1 the target is appended
    // after a space.
    for (const auto& c : cases) {
        std::string line = insert_quoted_target(c.line, c.target);
        EXPECT_EQ(line, c.expected) << c.line;
    }
    // However it was quoted, the target comes back as one argument.
    EXPECT_EQ(split_command_line(insert_quoted_target("b %1", "x\" --evil")), (Args{"b", "x\" --evil"}));
}
