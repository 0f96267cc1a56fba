// The POSIX file layer under the file and directory devices and the loader's
// whole-file reads and writes. Open files are records in a table here, named
// by tickets: a port holds a ticket, never a descriptor, so no script can
// forge one that reaches another descriptor of the process.
// Writes never lose what was there: a whole-content write (and a rewrite
// after truncate) goes to a replacement beside the file that takes its name
// only when complete; a failed write in place is undone.
// Paths are local (POSIX) paths. Nothing here raises: failures answer false,
// 0 or -1 with errno set.
#pragma once

#include "host/os_time.h"

#include <cstdint>
#include <string>
#include <vector>

struct FileTime {
    int64_t seconds;  // since 1970-01-01 UTC
    int32_t nanos;
};

struct FileStatus {
    bool directory;
    bool regular;
    uint64_t size;
    uint32_t mode;       // permission bits
    bool stream;         // its size says nothing of its content: a device, a pipe, a /proc file
    FileTime modified;
    FileTime accessed;
    FileTime created;    // the birth time, or the earlier of the change and modification times
};

// The file a path names (links followed); false when there is none.
bool host_file_status(const std::string& path, FileStatus* status);

enum HostOpenFlag : uint32_t {
    HOST_OPEN_READ = 0x1,
    HOST_OPEN_WRITE = 0x2,
    HOST_OPEN_CREATE = 0x4,   // a missing file is created
    HOST_OPEN_NEW = 0x8,      // the file is emptied at open
    HOST_OPEN_SEEK = 0x10,    // only a regular file will do
    // What is written goes to a replacement that takes the file's name at
    // close, with the file's permissions: a failed write leaves the file as
    // it was, or no file where there was none. With NEW the content starts
    // empty; without it (an append) a file that exists is written in place.
    HOST_OPEN_REPLACE = 0x20
};

// Opens a file; answers its ticket, or 0. A directory never opens, and a
// file without any write permission bit does not open for writing (as a
// read-only file, even for the superuser). A file opened to write but not
// read answers no reads. `permissions` (or -1) are the
// permission bits an existing file is given before opening and a created
// file is created with (the process's umask applied).
uint32_t host_file_open(const std::string& path, uint32_t flags, int permissions);
// The process's standard input (0) or output (1); closing it keeps the descriptor.
uint32_t host_file_standard(int which);
bool host_file_is_open(uint32_t ticket);
bool host_file_handle_status(uint32_t ticket, FileStatus* status);

// Reads at most `count` bytes at `position` (-1: the file's own position,
// which moves on). Answers the count (0 at the end), or -1; errno EINTR when
// the console interrupt ended the wait for a stream's data.
int64_t host_file_read(uint32_t ticket, void* destination, uint64_t count, int64_t position);
// Writes all `count` bytes at `position` (-1: the file's own position).
// Answers the count, or -1 after putting back what the write changed.
int64_t host_file_write(uint32_t ticket, const void* source, uint64_t count, int64_t position);
// Moves the file's own position: to its end (the start of an append, which a
// failed write then cuts the file back to) or to an offset.
bool host_file_move_to_end(uint32_t ticket);
bool host_file_move_to(uint32_t ticket, int64_t position);
// Sets the end of the file at `position`.
bool host_file_set_end(uint32_t ticket, int64_t position);
// Empties the file for a rewrite of `expected` bytes: the writes that follow
// go to a replacement, which becomes the file once that many bytes are
// written; one still short of them at close (or given -1) is dropped, and
// the file stays as it was. Writes are refused after a failed rewrite start,
// so that nothing is written twice.
bool host_file_begin_rewrite(uint32_t ticket, int64_t expected);
// Puts a pending replacement in the file's place now.
bool host_file_commit(uint32_t ticket);
// Closes the file, committing what was written; false when the written data
// could not take the file's place (the file is then as it was).
bool host_file_close(uint32_t ticket);

struct DirectoryEntry {
    std::string name;
    bool directory;  // a real directory: a link to one counts as a plain entry
};
// The entries of a directory but . and .., sorted by name bytes.
bool host_list_directory(const std::string& path, std::vector<DirectoryEntry>* entries);
bool host_make_directory(const std::string& path);
bool host_delete_file(const std::string& path);
bool host_delete_directory(const std::string& path);
// Renames, never replacing an existing target.
bool host_rename(const std::string& from, const std::string& to);
// Sets the access and modification times (null: left as they are).
bool host_set_file_times(const std::string& path, const FileTime* accessed, const FileTime* modified);
bool host_set_file_mode(const std::string& path, uint32_t mode);
// The path with every symbolic link in it followed, as the system will
// follow them: the real path of the longest existing prefix and the rest of
// the text after it. With `keep_last` the last name stays as it is (delete
// and rename act on a link itself). The path is absolute and clean.
std::string host_resolve_links(const std::string& path, bool keep_last);
// The permission bits with the process's umask applied.
uint32_t host_apply_umask(uint32_t mode);

// The process's current directory, ending in "/"; empty when unknown.
std::string host_current_directory();
bool host_change_directory(const std::string& path);

// Local calendar time of a moment, and the moment of a local calendar time
// (daylight saving decided by the zone rules).
LocalClock host_local_clock_at(int64_t seconds);
int64_t host_seconds_of_local(int year, int month, int day, int hour, int minute, int second);
