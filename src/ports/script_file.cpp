// Whole-file reads and writes for the loader, with POSIX calls (the least the
// file port will later serve through its own device). Nothing here knows
// about scripts: the loader normalises line breaks and finds headers.
#include "ports/script_file.h"
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The local path of a file! value; false when it cannot name a file (an
// embedded NUL would silently name another one).
bool local_path(const Value* file, std::string* path) {
    const char* text = reinterpret_cast<const char*>(val_bytes_at(file));
    uint32_t length = val_length(file);
    if (length == 0 || std::memchr(text, 0, length)) return false;
    path->assign(text, length);
    return true;
}

[[noreturn]] void raise_file_error(int code, const Value* file) {
    Value f = *file;
    raise_error_1(code, &f);
}

}  // namespace

Series* read_file_whole(const Value* file) {
    std::string path;
    if (!local_path(file, &path)) raise_file_error(ERR_CANNOT_OPEN, file);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
    if (fd < 0) raise_file_error(ERR_CANNOT_OPEN, file);
    struct stat info;
    uint64_t hint = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? (uint64_t)info.st_size : 0;
    if (hint + 1 > MAX_SERIES_BYTES) {
        ::close(fd);
        raise_error_0(ERR_NO_MEMORY);
    }
    Series* text = nullptr;
    GcDisableScope nogc;  // nothing refers to the text until it is answered
    try {
        text = make_series(hint + 1, 1, false);
        text->tail = 0;
        for (;;) {
            if (ser_capacity(text) < text->tail + 4097) {
                if ((uint64_t)text->tail + 65536 > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
                extend_series_capacity(text, text->tail < 65536 ? 65536 : text->tail);
            }
            size_t room = ser_capacity(text) - text->tail - 1;
            ssize_t n = ::read(fd, ser_bytes(text) + text->tail, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) raise_file_error(ERR_CANNOT_OPEN, file);
            if (n == 0) break;
            text->tail += (uint32_t)n;
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    ser_bytes(text)[text->tail] = 0;
    return text;
}

void write_file_whole(const Value* file, const uint8_t* bytes, uint32_t length) {
    std::string path;
    if (!local_path(file, &path)) raise_file_error(ERR_CANNOT_OPEN, file);
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); while (fd < 0 && errno == EINTR);
    if (fd < 0) raise_file_error(ERR_CANNOT_OPEN, file);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            raise_file_error(ERR_WRITE_ERROR, file);
        }
        done += (uint32_t)n;
    }
    if (::close(fd) != 0 && errno != EINTR) raise_file_error(ERR_WRITE_ERROR, file);
}

std::string file_directory(const Value* file) {
    std::string path(reinterpret_cast<const char*>(val_bytes_at(file)), val_length(file));
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        std::string base = getcwd(cwd, sizeof cwd) ? cwd : "";
        if (base.empty() || base.back() != '/') base += '/';
        path = base + path;
    }
    return path.substr(0, path.rfind('/') + 1);
}
