// The operating system's cryptographic random source. getrandom(2) blocks
// only until the kernel pool is first seeded; /dev/urandom is the fallback
// for kernels without the call.
#include "host/os_random.h"

#include <sys/random.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

static bool read_urandom(uint8_t* out, size_t length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (length > 0) {
        ssize_t n = read(fd, out, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { close(fd); return false; }
        out += n;
        length -= (size_t)n;
    }
    close(fd);
    return true;
}

void fill_os_random_bytes(void* buffer, size_t length) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = getrandom(out, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out += n;
        length -= (size_t)n;
    }
    if (length == 0 || read_urandom(out, length)) return;
    // Answering predictable bytes where secrecy was asked for is worse than stopping.
    std::fputs("ZAVIL: the system random source is unavailable\n", stderr);
    std::abort();
}
