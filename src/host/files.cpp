// POSIX calls behind the file layer: open files in a table of records named
// by tickets (slot and generation), replacements for whole-content writes,
// undo of failed writes in place, directory listings, renames that never
// replace, file times and modes, and the following of symbolic links.
#include "host/files.h"
#include "host/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

struct OpenFile {
    int fd = -1;
    uint32_t ticket = 0;
    bool standard = false;
    bool regular = false;
    bool writable = false;
    bool readable = false;       // the port may read it
    bool can_read_back = false;  // the descriptor reads: a failed write in place can be undone
    bool created = false;        // no file had the name: the replacement is all there is
    uint32_t created_mode = 0666;
    std::string path;            // the real path, where a replacement goes
    int64_t position = 0;        // the file's own position
    int64_t append_base = -1;    // where the append began; a failed write cuts back to it
    bool refuse_writes = false;  // a rewrite could not start

    // A replacement being written, which takes the file's name when done.
    int replacement_fd = -1;
    std::string replacement_name;  // empty: an unnamed file, linked in at commit
    int64_t expected = -1;         // rewrite: bytes that complete it
    int64_t written = 0;
    bool rewriting = false;
};

std::vector<OpenFile> files;
uint32_t generation = 1;

OpenFile* record(uint32_t ticket) {
    uint32_t slot = (ticket & 0xFFFF) - 1;
    if (ticket == 0 || slot >= files.size() || files[slot].ticket != ticket) return nullptr;
    return &files[slot];
}

uint32_t new_record(const OpenFile& file) {
    size_t slot = 0;
    while (slot < files.size() && files[slot].ticket) ++slot;
    if (slot >= 0xFFFF) {
        errno = EMFILE;
        return 0;
    }
    if (slot == files.size()) files.emplace_back();
    generation = generation % 0x7FFF + 1;
    files[slot] = file;
    files[slot].ticket = generation << 16 | (uint32_t)(slot + 1);
    return files[slot].ticket;
}

int current_fd(const OpenFile* f) { return f->replacement_fd >= 0 ? f->replacement_fd : f->fd; }

void keep_errno_close(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

FileTime time_of(const timespec& t) { return {(int64_t)t.tv_sec, (int32_t)t.tv_nsec}; }

void fill_status(const struct stat& st, FileStatus* status) {
    status->directory = S_ISDIR(st.st_mode);
    status->regular = S_ISREG(st.st_mode);
    status->size = status->regular || status->directory ? (uint64_t)st.st_size : 0;
    status->mode = st.st_mode & 07777;
    status->stream = !status->regular && !status->directory;
    status->modified = time_of(st.st_mtim);
    status->accessed = time_of(st.st_atim);
    const timespec& earlier = st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim;
    status->created = time_of(earlier);
}

// The birth time, where the file system keeps one.
void fill_birth_time(int dirfd, const char* path, int at_flags, FileStatus* status) {
    struct statx sx;
    if (statx(dirfd, path, at_flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        status->created = {(int64_t)sx.stx_btime.tv_sec, (int32_t)sx.stx_btime.tv_nsec};
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside the file, for a replacement while it is written (the
// caller tries again when it is taken).
std::string temporary_name(const std::string& path) {
    static uint32_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".zv%x-%x%05x", (unsigned)getpid(), ++counter, (unsigned)(now.tv_nsec & 0xFFFFF));
    return directory_of(path) + "/." + base_name_of(path) + suffix;
}

bool proc_fd_usable() {
    static int usable = -1;
    if (usable < 0) usable = access("/proc/self/fd", X_OK) == 0;
    return usable;
}

// A replacement file beside the original: unnamed when the file system can
// make one, so that nothing shows in the directory until it is committed.
bool start_replacement(OpenFile* f) {
    std::string dir = directory_of(f->path);
    int fd = -1;
    if (proc_fd_usable()) {
        do fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); while (fd < 0 && errno == EINTR);
    }
    f->replacement_name.clear();
    if (fd < 0) {
        for (uint32_t attempt = 0; attempt < 64 && fd < 0; ++attempt) {
            std::string name = temporary_name(f->path);
            do fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); while (fd < 0 && errno == EINTR);
            if (fd >= 0) f->replacement_name = name;
            else if (errno != EEXIST) break;
        }
    }
    if (fd < 0) return false;
    f->replacement_fd = fd;
    f->written = 0;
    f->position = 0;
    return true;
}

void discard_replacement(OpenFile* f) {
    if (f->replacement_fd < 0) return;
    keep_errno_close(f->replacement_fd);
    if (!f->replacement_name.empty()) unlink(f->replacement_name.c_str());
    f->replacement_fd = -1;
    f->replacement_name.clear();
    f->rewriting = false;
}

// The replacement takes the file's name, with the original's permissions and
// (where allowed) its owner; the original stays when anything fails.
bool commit_replacement(OpenFile* f) {
    if (f->replacement_fd < 0) return true;
    struct stat original;
    if (f->created) {
        if (fchmod(f->replacement_fd, f->created_mode) != 0) { /* the replacement keeps 0600 */ }
    } else if (fstat(f->fd, &original) == 0) {
        if (fchmod(f->replacement_fd, original.st_mode & 07777) != 0) { /* the replacement keeps 0600 */ }
        if (fchown(f->replacement_fd, original.st_uid, original.st_gid) != 0) { /* not ours to give away */ }
    }
    std::string name = f->replacement_name;
    if (name.empty()) {
        char link_path[64];
        std::snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", f->replacement_fd);
        bool linked = false;
        for (uint32_t attempt = 0; attempt < 64 && !linked; ++attempt) {
            name = temporary_name(f->path);
            if (linkat(AT_FDCWD, link_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) linked = true;
            else if (errno != EEXIST) break;
        }
        if (!linked) {
            discard_replacement(f);
            return false;
        }
    }
    if (rename(name.c_str(), f->path.c_str()) != 0) {
        int saved = errno;
        unlink(name.c_str());
        f->replacement_name.clear();
        discard_replacement(f);
        errno = saved;
        return false;
    }
    if (f->fd >= 0) keep_errno_close(f->fd);
    f->fd = f->replacement_fd;
    f->created = false;
    f->replacement_fd = -1;
    f->replacement_name.clear();
    f->rewriting = false;
    return true;
}

int64_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

// Writes every byte or fails.
bool write_fully(int fd, const uint8_t* bytes, uint64_t count, int64_t position, bool positioned) {
    uint64_t done = 0;
    while (done < count) {
        size_t chunk = (size_t)std::min<uint64_t>(count - done, 0x40000000);
        ssize_t n = positioned ? pwrite(fd, bytes + done, chunk, (off_t)(position + (int64_t)done))
                               : ::write(fd, bytes + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += (uint64_t)n;
    }
    return true;
}

uint32_t process_umask() {
    mode_t mask = umask(022);
    umask(mask);
    return (uint32_t)mask;
}

}  // namespace

bool host_file_status(const std::string& path, FileStatus* status) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    fill_status(st, status);
    fill_birth_time(AT_FDCWD, path.c_str(), 0, status);
    return true;
}

uint32_t host_apply_umask(uint32_t mode) { return mode & ~process_umask() & 07777; }

uint32_t host_file_open(const std::string& path, uint32_t flags, int permissions) {
    bool write = flags & HOST_OPEN_WRITE;
    bool replace = write && (flags & HOST_OPEN_REPLACE);
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    if (!exists && !(flags & HOST_OPEN_CREATE)) {
        errno = ENOENT;
        return 0;
    }
    if (exists && (flags & HOST_OPEN_SEEK) && !S_ISREG(st.st_mode)) {
        errno = ESPIPE;
        return 0;
    }
    uint32_t created_mode = permissions >= 0 ? host_apply_umask((uint32_t)permissions) : host_apply_umask(0666);
    if (exists && permissions >= 0 && S_ISREG(st.st_mode)) {
        if (chmod(path.c_str(), created_mode) != 0) return 0;
        st.st_mode = (st.st_mode & ~07777u) | created_mode;
    }
    // A file nobody may write is read-only, for the superuser too.
    if (exists && write && S_ISREG(st.st_mode) && !(st.st_mode & 0222)) {
        errno = EACCES;
        return 0;
    }
    OpenFile f;
    f.writable = write;
    f.readable = flags & HOST_OPEN_READ;
    f.created_mode = created_mode;
    f.path = path;
    if (replace && !exists) {
        // A new file gets its name only with its whole content (the name a
        // dangling link points to, as creating it through the link would).
        f.path = host_resolve_links(path, false);
        f.regular = true;
        f.created = true;
        f.can_read_back = true;
        if (!start_replacement(&f)) return 0;
        uint32_t ticket = new_record(f);
        if (!ticket) discard_replacement(&f);
        return ticket;
    }
    bool regular_target = !exists || S_ISREG(st.st_mode);
    // A file written but not read is still opened for reading where it may
    // be, so that a failed write in place can put back the bytes it overwrote.
    bool read_back = write && !f.readable && regular_target;
    int access = !write ? O_RDONLY : (f.readable || read_back) ? O_RDWR : O_WRONLY;
    int oflags = O_CLOEXEC;
    if (!exists) oflags |= O_CREAT;
    if (write && (flags & HOST_OPEN_NEW) && !replace && exists && S_ISREG(st.st_mode)) oflags |= O_TRUNC;
    int fd;
    do fd = ::open(path.c_str(), oflags | access, created_mode); while (fd < 0 && errno == EINTR);
    if (fd < 0 && read_back && (errno == EACCES || errno == EPERM)) {
        access = O_WRONLY;
        do fd = ::open(path.c_str(), oflags | access, created_mode); while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return 0;
    // What was opened is checked again: the path may have changed meanwhile.
    struct stat opened;
    int problem = fstat(fd, &opened) != 0 ? errno
                : S_ISDIR(opened.st_mode) ? EISDIR
                : (flags & HOST_OPEN_SEEK) && !S_ISREG(opened.st_mode) ? ESPIPE : 0;
    if (problem) {
        ::close(fd);
        errno = problem;
        return 0;
    }
    f.fd = fd;
    f.regular = S_ISREG(opened.st_mode);
    f.can_read_back = access == O_RDWR;
    if (f.regular) {
        char* real = realpath(path.c_str(), nullptr);
        if (real) {
            f.path = real;
            std::free(real);
        }
    }
    // A whole content written over an existing file goes to a replacement,
    // so that a failed write leaves the file as it was.
    if (replace && (flags & HOST_OPEN_NEW) && exists && f.regular && opened.st_size > 0 && !start_replacement(&f)) {
        if (ftruncate(fd, 0) != 0) {
            keep_errno_close(fd);
            return 0;
        }
    }
    uint32_t ticket = new_record(f);
    if (!ticket) {
        discard_replacement(&f);
        keep_errno_close(fd);
    }
    return ticket;
}

uint32_t host_file_standard(int which) {
    OpenFile f;
    f.fd = which ? 1 : 0;
    f.standard = true;
    f.writable = which != 0;
    f.readable = which == 0;
    // Whatever the handle is (a terminal, a pipe, a file), it is read and
    // written where it stands, never positioned.
    f.regular = false;
    return new_record(f);
}

bool host_file_is_open(uint32_t ticket) { return record(ticket) != nullptr; }

bool host_file_handle_status(uint32_t ticket, FileStatus* status) {
    OpenFile* f = record(ticket);
    if (!f) {
        errno = EBADF;
        return false;
    }
    struct stat st;
    if (fstat(current_fd(f), &st) != 0) return false;
    fill_status(st, status);
    fill_birth_time(current_fd(f), "", AT_EMPTY_PATH, status);
    // A /proc file says it is empty and has content made as it is read.
    struct statfs fs;
    if (status->regular && st.st_size == 0 && fstatfs(current_fd(f), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
        status->stream = true;
    return true;
}

int64_t host_file_read(uint32_t ticket, void* destination, uint64_t count, int64_t position) {
    OpenFile* f = record(ticket);
    if (!f || !f->readable) {
        errno = EBADF;
        return -1;
    }
    if (count == 0) return 0;
    int fd = current_fd(f);
    uint8_t* bytes = static_cast<uint8_t*>(destination);
    if (!f->regular) {
        // A stream (a FIFO, a terminal) may block for ever: escape ends the wait.
        if (!wait_until_readable(fd)) {
            errno = EINTR;
            return -1;
        }
        ssize_t n;
        do n = ::read(fd, bytes, (size_t)std::min<uint64_t>(count, 0x40000000)); while (n < 0 && errno == EINTR);
        return n;
    }
    // A regular file delivers all it has, however many calls it takes.
    int64_t at = position >= 0 ? position : f->position;
    uint64_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, bytes + done, (size_t)std::min<uint64_t>(count - done, 0x40000000), (off_t)(at + (int64_t)done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? (int64_t)done : -1;
        if (n == 0) break;
        done += (uint64_t)n;
    }
    if (position < 0) f->position = at + (int64_t)done;
    return (int64_t)done;
}

int64_t host_file_write(uint32_t ticket, const void* source, uint64_t count, int64_t position) {
    OpenFile* f = record(ticket);
    if (!f || !f->writable) {
        errno = EBADF;
        return -1;
    }
    if (f->refuse_writes) {
        errno = EIO;
        return -1;
    }
    if (count == 0) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(source);
    int fd = current_fd(f);
    if (!f->regular) return write_fully(fd, bytes, count, 0, false) ? (int64_t)count : -1;

    int64_t at = position >= 0 ? position : f->position;
    bool into_replacement = f->replacement_fd >= 0;
    // What this write changes, so that a failure can put it back: the old
    // bytes it overwrites and the old length (a replacement is simply dropped).
    int64_t old_size = into_replacement ? 0 : file_size(fd);
    std::string old_bytes;
    if (!into_replacement && f->can_read_back && old_size > at) {
        uint64_t overlap = std::min<uint64_t>(count, (uint64_t)(old_size - at));
        old_bytes.resize(overlap);
        uint64_t got = 0;
        while (got < overlap) {
            ssize_t n = pread(fd, &old_bytes[got], (size_t)(overlap - got), (off_t)(at + (int64_t)got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            got += (uint64_t)n;
        }
    }
    if (!write_fully(fd, bytes, count, at, true)) {
        int saved = errno;
        if (into_replacement) {
            discard_replacement(f);
            f->refuse_writes = true;  // the rest of this content has nowhere to go
        } else {
            if (!old_bytes.empty()) write_fully(fd, reinterpret_cast<const uint8_t*>(old_bytes.data()), old_bytes.size(), at, true);
            int64_t keep = f->append_base >= 0 ? std::min(f->append_base, old_size) : old_size;
            if (old_size >= 0 && ftruncate(fd, (off_t)keep) != 0) { /* nothing more can be done */ }
        }
        errno = saved;
        return -1;
    }
    if (position < 0) f->position = at + (int64_t)count;
    if (into_replacement) {
        f->written += (int64_t)count;
        if (f->rewriting && f->expected >= 0 && f->written >= f->expected && !commit_replacement(f)) {
            f->refuse_writes = true;
            return -1;
        }
    }
    return (int64_t)count;
}

bool host_file_move_to_end(uint32_t ticket) {
    OpenFile* f = record(ticket);
    if (!f) {
        errno = EBADF;
        return false;
    }
    if (!f->regular) return true;
    int64_t size = file_size(current_fd(f));
    if (size < 0) return false;
    f->position = size;
    f->append_base = size;
    return true;
}

bool host_file_move_to(uint32_t ticket, int64_t position) {
    OpenFile* f = record(ticket);
    if (!f) {
        errno = EBADF;
        return false;
    }
    if (!f->regular) {
        // Bytes to pass over in a stream are read and dropped.
        uint8_t scratch[4096];
        for (int64_t left = position; left > 0;) {
            int64_t n = host_file_read(ticket, scratch, (uint64_t)std::min<int64_t>(left, sizeof scratch), -1);
            if (n <= 0) break;
            left -= n;
        }
        return true;
    }
    f->position = position < 0 ? 0 : position;
    return true;
}

bool host_file_set_end(uint32_t ticket, int64_t position) {
    OpenFile* f = record(ticket);
    if (!f || !f->writable) {
        errno = EBADF;
        return false;
    }
    if (!f->regular) return true;
    int fd = current_fd(f);
    if (ftruncate(fd, (off_t)(position < 0 ? 0 : position)) != 0) return false;
    if (f->replacement_fd >= 0) f->written = std::min<int64_t>(f->written, position);
    return true;
}

bool host_file_begin_rewrite(uint32_t ticket, int64_t expected) {
    OpenFile* f = record(ticket);
    if (!f || !f->writable) {
        if (f) f->refuse_writes = true;
        errno = EBADF;
        return false;
    }
    f->refuse_writes = false;
    f->append_base = -1;
    if (!f->regular) return true;
    discard_replacement(f);
    f->position = 0;
    if (!start_replacement(f)) {
        // No room for a replacement beside the file (a directory that may not
        // be written): the file is emptied where it stands.
        if (f->fd < 0 || ftruncate(f->fd, 0) != 0) {
            f->refuse_writes = true;
            return false;
        }
        return true;
    }
    f->rewriting = true;
    f->expected = expected;
    if (expected == 0 && !commit_replacement(f)) {
        f->refuse_writes = true;
        return false;
    }
    return true;
}

bool host_file_commit(uint32_t ticket) {
    OpenFile* f = record(ticket);
    if (!f) {
        errno = EBADF;
        return false;
    }
    if (f->replacement_fd < 0 || f->rewriting) return true;
    return commit_replacement(f);
}

bool host_file_close(uint32_t ticket) {
    OpenFile* f = record(ticket);
    if (!f) return true;
    bool ok = true;
    if (f->replacement_fd >= 0) {
        // A rewrite still pending was cut short (a complete one has taken the
        // file's place already): it is dropped. Content written anew is kept.
        if (f->rewriting) discard_replacement(f);
        else ok = commit_replacement(f);
    }
    if (!f->standard && f->fd >= 0) ::close(f->fd);
    int saved = errno;
    *f = OpenFile();
    errno = saved;
    return ok;
}

bool host_list_directory(const std::string& path, std::vector<DirectoryEntry>* entries) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    int dfd = dirfd(dir);
    errno = 0;
    while (dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries->push_back({name, is_dir});
        errno = 0;
    }
    int failure = errno;
    closedir(dir);
    if (failure) {
        errno = failure;
        return false;
    }
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return true;
}

bool host_make_directory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool host_delete_file(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return unlink(path.c_str()) == 0;
}

bool host_delete_directory(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool host_rename(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // A file system without the no-replace rename: a hard link cannot
    // replace anything; a directory (or a file system without links) is
    // checked first.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    if (lstat(from.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (link(from.c_str(), to.c_str()) == 0) {
            if (unlink(from.c_str()) == 0) return true;
            int saved = errno;
            unlink(to.c_str());
            errno = saved;
            return false;
        }
        if (errno == EEXIST) return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

bool host_set_file_times(const std::string& path, const FileTime* accessed, const FileTime* modified) {
    timespec times[2];
    const FileTime* given[2] = {accessed, modified};
    for (int i = 0; i < 2; ++i) {
        if (given[i]) {
            times[i].tv_sec = (time_t)given[i]->seconds;
            times[i].tv_nsec = given[i]->nanos;
        } else {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
        }
    }
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool host_set_file_mode(const std::string& path, uint32_t mode) { return chmod(path.c_str(), mode & 07777) == 0; }

std::string host_resolve_links(const std::string& path, bool keep_last) {
    // Names still to walk, the next one last.
    std::vector<std::string> pending;
    auto push_names = [&pending](const std::string& text) {
        std::vector<std::string> names;
        for (size_t i = 0; i <= text.size();) {
            size_t j = text.find('/', i);
            if (j == std::string::npos) j = text.size();
            if (j > i) names.push_back(text.substr(i, j - i));
            i = j + 1;
        }
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    push_names(path);
    std::string last;
    if (keep_last && !pending.empty()) {
        last = pending.front();
        pending.erase(pending.begin());
    }
    std::string done;  // empty: the root
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            done.erase(std::min(done.size(), done.rfind('/')));
            continue;
        }
        std::string next = done + "/" + name;
        struct stat st;
        if (!missing && lstat(next.c_str(), &st) != 0) missing = true;
        // As many links as the system follows before it gives up.
        if (!missing && S_ISLNK(st.st_mode) && links < 40) {
            std::string target(PATH_MAX, '\0');
            ssize_t n = readlink(next.c_str(), &target[0], target.size());
            if (n > 0) {
                ++links;
                target.resize((size_t)n);
                if (target[0] == '/') done.clear();
                push_names(target);
                continue;
            }
        }
        done = next;
    }
    if (keep_last) done += "/" + last;
    return done.empty() ? "/" : done;
}

std::string host_current_directory() {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return std::string();
    std::string dir = cwd;
    std::free(cwd);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

bool host_change_directory(const std::string& path) { return chdir(path.c_str()) == 0; }

LocalClock host_local_clock_at(int64_t seconds) { return local_clock_at(seconds, 0); }

int64_t host_seconds_of_local(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return (int64_t)mktime(&local);
}
