// The host file layer keeps a file as it was when a write fails (a file-size
// limit stands in for a full disk), renames never replace, listings sort and
// keep links plain; the file devices give a file over 4 GiB whole or not at
// all, and never report its size cut to 32 bits.
#include "host/files.h"
#include "ports/security.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Checks the host file layer by calling it directly, then through scripts that use the file
// devices. Each test works in a scratch directory of its own, where slurp and spit set up and read
// content with standard streams, past the layer under test. FileSizeLimit makes writes fail part
// way, and names() shows whether anything extra was left behind. Tests that run scripts must call
// boot_full and allow_all_security first.
class FileLayerTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        // Process id and test name together keep tests apart, also when several test processes run
        // at the same time.
        dir = fs::temp_directory_path() /
              ("zavil-files-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would otherwise add its files to
        // names().
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        // Entries can only be removed from a directory that is writable and searchable. The
        // error_code overloads keep a failed cleanup from throwing out of TearDown.
        fs::permissions(dir, fs::perms::all, ignored);
        fs::remove_all(dir, ignored);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    // Sorted because directory_iterator gives no fixed order. It skips only "." and "..", so a
    // temporary file under a hidden name would show up here too.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A missing file also reads as "", so an empty result alone does not prove that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream closes on return, so the content is in the file before the next step opens it.
void spit(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Writes past a size fail with EFBIG, as they would on a full disk.
struct FileSizeLimit {
    rlimit saved{};
    void (*old_handler)(int);
    // Passing the limit raises SIGXFSZ, which by default ends the process; with the signal
    // ignored, the write returns an error instead. The limit holds for every file this process
    // writes while the object lives.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back before the handler does, so the low limit is never in force with the
        // old signal action.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
    }
};

// A whole content written anew, as `write` and `save` write it.
constexpr uint32_t WRITE_WHOLE = HOST_OPEN_WRITE | HOST_OPEN_CREATE | HOST_OPEN_NEW | HOST_OPEN_REPLACE;

TEST_F(FileLayerTest, ContentWrittenAnewReplacesTheFileAtClose) {
    spit(path("f"), "old content");
    uint32_t t = host_file_open(path("f"), WRITE_WHOLE, -1);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(host_file_write(t, "new", 3, -1), 3);
    // Read between write and close: until the close, a reader of the name still gets the old
    // content.
    EXPECT_EQ(slurp(path("f")), "old content");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});  // the replacement is not listed
    EXPECT_TRUE(host_file_close(t));
    EXPECT_EQ(slurp(path("f")), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(FileLayerTest, AFailedWriteAnewLeavesTheFileAsItWas) {
    spit(path("f"), "old content");
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so the last
    // check can tell kept permissions from fresh ones.
    fs::permissions(path("f"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        FileSizeLimit limit(64);
        uint32_t t = host_file_open(path("f"), WRITE_WHOLE, -1);
        ASSERT_NE(t, 0u);
        std::string big(1000, 'x');
        // The system can take the first 64 bytes before it refuses more, yet the answer must be -1
        // and not a short count.
        EXPECT_EQ(host_file_write(t, big.data(), big.size(), -1), -1);
        EXPECT_EQ(host_file_write(t, "y", 1, -1), -1);  // nothing half-written follows
        host_file_close(t);
    }
    EXPECT_EQ(slurp(path("f")), "old content");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
    // A replacement that does take the file's place keeps its permissions.
    uint32_t t = host_file_open(path("f"), WRITE_WHOLE, -1);
    host_file_write(t, "new", 3, -1);
    EXPECT_TRUE(host_file_close(t));
    EXPECT_EQ(fs::status(path("f")).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileLayerTest, AFailedWholeWriteOfANewFileLeavesNoFile) {
    // The limit lasts for the whole test; the later writes of 3 and 6 bytes stay well under 64.
    FileSizeLimit limit(64);
    std::string big(1000, 'x');
    // Written anew, and appended to a file that was not there.
    for (uint32_t flags : {WRITE_WHOLE, WRITE_WHOLE & ~(uint32_t)HOST_OPEN_NEW}) {
        // The second round drops HOST_OPEN_NEW. It too starts without a file, because the first
        // round ends by checking that none was left.
        uint32_t t = host_file_open(path("f"), flags, -1);
        ASSERT_NE(t, 0u);
        EXPECT_TRUE(names().empty());  // named only once complete
        EXPECT_EQ(host_file_write(t, big.data(), big.size(), -1), -1);
        host_file_close(t);
        EXPECT_TRUE(names().empty());
    }
    // One that succeeds gets the name, with the permissions of a new file.
    uint32_t t = host_file_open(path("f"), WRITE_WHOLE, -1);
    EXPECT_EQ(host_file_write(t, "new", 3, -1), 3);
    EXPECT_TRUE(host_file_close(t));
    EXPECT_EQ(slurp(path("f")), "new");
    // The expected mode is worked out from the umask in force, so the test does not depend on the
    // environment's setting; 022 would give 0644.
    EXPECT_EQ((uint32_t)fs::status(path("f")).permissions(), host_apply_umask(0666));
    // Through a link to a missing file, the file it names is made.
    fs::create_symlink("target", path("via"));
    // The link's target is relative, so it counts from the directory that holds the link and not
    // from the working directory.
    t = host_file_open(path("via"), WRITE_WHOLE, -1);
    EXPECT_EQ(host_file_write(t, "linked", 6, -1), 6);
    EXPECT_TRUE(host_file_close(t));
    // A replacement put under the link's own name would have turned "via" into a plain file.
    EXPECT_TRUE(fs::is_symlink(path("via")));
    EXPECT_EQ(slurp(path("target")), "linked");
}

TEST_F(FileLayerTest, OpenNewEmptiesTheFileItselfAtOnce) {
    spit(path("f"), "old content");
    // The second hard link shows whether the same file is kept: had a new file taken the name "f",
    // "link" would still read "old content".
    fs::create_hard_link(path("f"), path("link"));
    uint32_t t = host_file_open(path("f"), HOST_OPEN_WRITE | HOST_OPEN_CREATE | HOST_OPEN_NEW, -1);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(slurp(path("f")), "");
    EXPECT_EQ(host_file_write(t, "new", 3, -1), 3);
    // What is written is there under the name and under every link to it.
    EXPECT_EQ(slurp(path("f")), "new");
    EXPECT_EQ(slurp(path("link")), "new");
    EXPECT_TRUE(host_file_close(t));
    EXPECT_EQ(slurp(path("link")), "new");
}

TEST_F(FileLayerTest, AFileOpenedToWriteOnlyIsWrittenInPlaceAndNeverRead) {
    std::string content = "abcdefghijklmnopqrstuvwxyz012345";
    spit(path("f"), content);
    for (uint32_t seek : {0u, (uint32_t)HOST_OPEN_SEEK}) {
        uint32_t t = host_file_open(path("f"), HOST_OPEN_WRITE | seek, -1);
        ASSERT_NE(t, 0u);
        // Offset -1 writes where the handle stands, which is the start after this open. The first
        // round covers bytes 0 and 1, the second bytes 2 and 3, giving "ABAB" before the untouched
        // rest.
        EXPECT_EQ(host_file_write(t, "AB", 2, seek ? 2 : -1), 2);
        char byte;
        EXPECT_EQ(host_file_read(t, &byte, 1, 0), -1);
        EXPECT_TRUE(host_file_close(t));
    }
    EXPECT_EQ(slurp(path("f")), "ABAB" + content.substr(4));
    // A failed write through it still puts back what it overwrote.
    FileSizeLimit limit(40);
    uint32_t t = host_file_open(path("f"), HOST_OPEN_WRITE | HOST_OPEN_SEEK, -1);
    std::string over(20, '#');
    // The file has 32 bytes. From 25, only 15 of the 20 bytes fit below 40, so bytes 25 to 31 may
    // be overwritten and 8 more added before the failure. Both must be undone, though this handle
    // refuses reads.
    EXPECT_EQ(host_file_write(t, over.data(), over.size(), 25), -1);
    host_file_close(t);
    EXPECT_EQ(slurp(path("f")), "ABAB" + content.substr(4));
}

TEST_F(FileLayerTest, StreamsAreToldFromFilesWhoseSizeIsTheirContent) {
    // Neither file type nor size settles it alone: /proc/self/status is a regular file that
    // reports size 0 but has content, while "empty" also reports 0 and truly has none.
    const struct { std::string path; bool stream; } cases[] = {
        {"/dev/zero", true}, {"/dev/null", true}, {"/proc/self/status", true}, {path("f"), false}, {path("empty"), false},
    };
    spit(path("f"), "content");
    spit(path("empty"), "");
    for (const auto& c : cases) {
        uint32_t t = host_file_open(c.path, HOST_OPEN_READ, -1);
        ASSERT_NE(t, 0u) << c.path;
        FileStatus st{};
        ASSERT_TRUE(host_file_handle_status(t, &st));
        EXPECT_EQ(st.stream, c.stream) << c.path;
        host_file_close(t);
    }
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    FileStatus st{};
    // Asked by path, since an ordinary open of a FIFO for reading waits until a writer comes.
    ASSERT_TRUE(host_file_status(path("fifo"), &st));
    EXPECT_TRUE(st.stream);
}

TEST_F(FileLayerTest, LinksInAPathAreFollowedAsTheSystemFollowsThem) {
    // The temporary directory may itself be reached through links, so the expected paths are built
    // on its resolved form.
    std::string real = fs::canonical(dir).string();
    fs::create_directory(path("sub"));
    fs::create_directory_symlink("sub", path("rel"));
    fs::create_directory_symlink("/", path("root"));
    fs::create_symlink(real + "/sub/missing", path("dangling"));
    // A target counts from the link's own directory: rel/chain is sub/chain, which leads to
    // sub/../rel/x, then through rel to sub/x.
    fs::create_symlink("../rel/x", path("sub/chain"));
    // A link to itself has no end to find; the expected answer is its own path, so resolving must
    // stop by itself.
    fs::create_symlink("loop", path("loop"));
    const struct { std::string path; bool keep_last; std::string resolved; } cases[] = {
        {dir.string(), false, real},
        {path("rel/f"), false, real + "/sub/f"},
        {path("rel/new/deeper"), false, real + "/sub/new/deeper"},
        {path("root/etc"), false, "/etc"},
        {path("dangling"), false, real + "/sub/missing"},  // the name a create would make
        {path("dangling"), true, real + "/dangling"},      // the link itself, for delete and rename
        {path("rel/chain"), false, real + "/sub/x"},
        {path("rel/.."), false, real},                    // ".." of a link's target
        {path("loop"), false, real + "/loop"},
        {"/", false, "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_resolve_links(c.path, c.keep_last), c.resolved) << c.path;
}

TEST_F(FileLayerTest, AFailedAppendCutsTheFileBackToItsOldEnd) {
    spit(path("f"), "old");
    FileSizeLimit limit(64);
    uint32_t t = host_file_open(path("f"), HOST_OPEN_WRITE | HOST_OPEN_CREATE, -1);
    ASSERT_NE(t, 0u);
    // Without this, writes at -1 would begin at the start and go over "old".
    ASSERT_TRUE(host_file_move_to_end(t));
    EXPECT_EQ(host_file_write(t, "0123456789", 10, -1), 10);
    std::string big(1000, 'x');
    EXPECT_EQ(host_file_write(t, big.data(), big.size(), -1), -1);
    host_file_close(t);
    // The cut goes back to 3 bytes, not to the 13 reached by the first write: a failure also
    // undoes the appends that had succeeded on this handle.
    EXPECT_EQ(slurp(path("f")), "old");
}

TEST_F(FileLayerTest, AFailedWriteInPlacePutsBackWhatItOverwrote) {
    std::string content = "abcdefghijklmnopqrstuvwxyz012345";
    spit(path("f"), content);
    FileSizeLimit limit(40);
    uint32_t t = host_file_open(path("f"), HOST_OPEN_READ | HOST_OPEN_WRITE | HOST_OPEN_SEEK, -1);
    ASSERT_NE(t, 0u);
    std::string over(20, '#');  // from 25 to 45: past the limit of 40
    EXPECT_EQ(host_file_write(t, over.data(), over.size(), 25), -1);
    // A failed write in place does not bar the handle, unlike a failed write anew, after which
    // even one byte is refused.
    EXPECT_EQ(host_file_write(t, "AB", 2, 0), 2);  // within the limit: fine
    host_file_close(t);
    EXPECT_EQ(slurp(path("f")), "AB" + content.substr(2));
}

TEST_F(FileLayerTest, ARewriteTakesThePlaceOfTheFileOnceComplete) {
    spit(path("f"), "old");
    uint32_t t = host_file_open(path("f"), HOST_OPEN_READ | HOST_OPEN_WRITE | HOST_OPEN_CREATE, -1);
    ASSERT_NE(t, 0u);
    // The second argument announces the length of the new content. After "hel" 3 of 5 bytes are in
    // and the name still shows the old file; "lo" completes the 5 and makes the switch.
    ASSERT_TRUE(host_file_begin_rewrite(t, 5));
    EXPECT_EQ(host_file_write(t, "hel", 3, -1), 3);
    EXPECT_EQ(slurp(path("f")), "old");
    EXPECT_EQ(host_file_write(t, "lo", 2, -1), 2);
    EXPECT_EQ(slurp(path("f")), "hello");  // before the close
    // Rewrites cut short, or bound to fail, are dropped at close.
    for (int64_t expected : {10, -1}) {
        // The first round announces 10 bytes and gives 3, so it never completes. The second starts
        // on the same handle and must drop that unfinished one.
        ASSERT_TRUE(host_file_begin_rewrite(t, expected));
        EXPECT_EQ(host_file_write(t, "abc", 3, -1), 3);
    }
    host_file_close(t);
    EXPECT_EQ(slurp(path("f")), "hello");
}

TEST_F(FileLayerTest, ARewriteThatCannotStartRefusesTheWritesAfterIt) {
    spit(path("f"), "old");
    uint32_t t = host_file_open(path("f"), HOST_OPEN_READ, -1);
    ASSERT_NE(t, 0u);
    EXPECT_FALSE(host_file_begin_rewrite(t, 3));
    // A caller that overlooks the false answer above still cannot change the file.
    EXPECT_EQ(host_file_write(t, "new", 3, -1), -1);
    host_file_close(t);
    EXPECT_EQ(slurp(path("f")), "old");
}

TEST_F(FileLayerTest, AFileNobodyMayWriteDoesNotOpenForWriting) {
    spit(path("f"), "keep");
    fs::permissions(path("f"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The system would let a new file be renamed over a read-only one, as that needs rights on the
    // directory only. The layer therefore has to refuse at open.
    EXPECT_EQ(host_file_open(path("f"), WRITE_WHOLE, -1), 0u);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(host_file_open(path("f"), HOST_OPEN_WRITE, -1), 0u);
    uint32_t t = host_file_open(path("f"), HOST_OPEN_READ, -1);
    EXPECT_NE(t, 0u);
    host_file_close(t);
    EXPECT_EQ(slurp(path("f")), "keep");
    // Neither does a directory, for reading or writing.
    EXPECT_EQ(host_file_open(dir.string(), HOST_OPEN_READ, -1), 0u);
}

TEST_F(FileLayerTest, RenameNeverReplacesATarget) {
    spit(path("a"), "A");
    spit(path("b"), "B");
    // The standard rename replaces an existing file without a word, so the layer must turn this
    // case into EEXIST.
    EXPECT_FALSE(host_rename(path("a"), path("b")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(path("a")), "A");
    EXPECT_EQ(slurp(path("b")), "B");
    fs::create_directory(path("d"));
    EXPECT_FALSE(host_rename(path("a"), path("d")));
    // Works only if both refused renames left "a" in place.
    EXPECT_TRUE(host_rename(path("a"), path("c")));
    EXPECT_EQ(slurp(path("c")), "A");
}

TEST_F(FileLayerTest, ListingsAreSortedAndALinkToADirectoryIsAPlainEntry) {
    fs::create_directory(path("sub"));
    spit(path("b"), "");
    // Two names that differ only in case, so the test needs a case-sensitive file system.
    spit(path("B"), "");
    fs::create_directory_symlink("sub", path("a-link"));
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(host_list_directory(dir.string(), &entries));
    ASSERT_EQ(entries.size(), 4u);
    // Byte order: "B" (0x42) comes before "a-link" (0x61), where an order that ignores case would
    // put "a-link" first.
    const char* order[] = {"B", "a-link", "b", "sub"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i].name, order[i]);
    // Code that descends by this flag does not walk through links, and so cannot be led round in a
    // circle.
    EXPECT_FALSE(entries[1].directory);
    EXPECT_TRUE(entries[3].directory);
    EXPECT_FALSE(host_list_directory(path("b"), &entries));
}

// ---- through the file devices ----------------------------------------------------------------

std::string script_text(const char* expression) {
    Value* r = do_string_global(expression);
    Value form = *r;
    std::string out;
    if (is_string_type(val_type(&form))) out.assign(reinterpret_cast<const char*>(val_bytes_at(&form)), val_length(&form));
    return out;
}

template <typename F>
int raised_code(F f) {
    CatchFrame frame;
    try {
        f();
    } catch (const RaisedError&) {
        frame.restore();
        return val_error_code(thrown_error);
    }
    return 0;
}

TEST_F(FileLayerTest, AFileOver4GiBIsReadWholeOrNotAtAll) {
    ASSERT_TRUE(boot_full());
    allow_all_security();
    std::string big = path("big");
    {
        std::ofstream out(big, std::ios::binary);
        out << "head";
    }
    fs::resize_file(big, (1ull << 32) + 1);  // sparse: 4 GiB and one byte
    std::string file = "%" + big;
    EXPECT_EQ(script_text(("form size? " + file).c_str()), "4294967297.0");
    EXPECT_EQ(raised_code([&] { do_string_global(("read " + file).c_str()); }), ERR_NO_MEMORY);
    EXPECT_EQ(raised_code([&] { do_string_global(("load " + file).c_str()); }), ERR_NO_MEMORY);
    // A /part read takes its part, and a direct port reads what it is asked for.
    EXPECT_EQ(script_text(("to string! read/part/binary " + file + " 4").c_str()), "head");
    EXPECT_EQ(script_text(("p: open/direct/binary " + file + " to string! copy/part p 4").c_str()), "head");
    do_string_global("close p");
}

// A writer that never stops by itself: it ends when the reader goes away (or
// after a bound, so that a reader reading to the end fails instead of hanging).
struct EndlessFifoWriter {
    static constexpr long BOUND = 64l << 20;
    std::thread thread;
    long sent = 0;
    explicit EndlessFifoWriter(const std::string& fifo) {
        signal(SIGPIPE, SIG_IGN);
        thread = std::thread([this, fifo] {
            int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            const char chunk[] = "abcdefghij\n";
            while (sent < BOUND) {
                ssize_t n = ::write(fd, chunk, sizeof chunk - 1);
                if (n <= 0) break;
                sent += n;
            }
            ::close(fd);
        });
    }
    // Whether the reader went away before the writer's bound.
    bool cut_short() {
        thread.join();
        return sent < BOUND;
    }
    ~EndlessFifoWriter() {
        if (thread.joinable()) thread.join();
    }
};

TEST_F(FileLayerTest, APipeIsReadAsFarAsAsked) {
    ASSERT_TRUE(boot_full());
    allow_all_security();
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct { std::string code, result; } cases[] = {
        {"read/part %" + fifo + " 5", "abcde"},
        {"p: open/read %" + fifo + " first reduce [copy/part p 3 close p]", "abc"},
        {"pick read/part/lines %" + fifo + " 2 2", "abcdefghij"},
    };
    for (const auto& c : cases) {
        EndlessFifoWriter writer(fifo);
        EXPECT_EQ(script_text(c.code.c_str()), c.result) << c.code;
        EXPECT_TRUE(writer.cut_short()) << c.code;
    }
}

TEST_F(FileLayerTest, AFailedWriteOrSaveLeavesNoNewFileAndTheOldContent) {
    ASSERT_TRUE(boot_full());
    allow_all_security();
    spit(path("old"), "old content");
    std::string text(1000, 'x');
    const char* writes[] = {"write %{} text", "write/binary %{} to binary! text", "write/append %{} text",
                            "save %{} text"};
    {
        FileSizeLimit limit(64);
        do_string_global(("text: \"" + text + "\"").c_str());
        for (const char* form : writes) {
            for (const char* name : {"new", "old"}) {
                std::string code = form;
                code.replace(code.find("{}"), 2, path(name));
                EXPECT_EQ(raised_code([&] { do_string_global(code.c_str()); }), ERR_WRITE_ERROR) << code;
            }
        }
    }
    EXPECT_EQ(names(), std::vector<std::string>{"old"});
    EXPECT_EQ(slurp(path("old")), "old content");
}

}  // namespace
