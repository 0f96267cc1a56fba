// Serial devices through termios. The descriptor is non-blocking so that a
// read never sleeps outside the wait loop, and exclusive (TIOCEXCL) as the
// system opens its communication devices.
#include "os_serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Pairs a speed in bits per second with its termios constant. The constants are codes, not the
// speeds themselves, so both directions of the conversion go through this table.
struct Rate { int speed; speed_t code; };
const Rate rates[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool rate_code(int speed, speed_t* code) {
    for (const Rate& r : rates)
        if (r.speed == speed) { *code = r.code; return true; }
    return false;
}

// Answers 0 for a code outside the table, so a device running at an unlisted rate reads back with
// speed 0.
int rate_speed(speed_t code) {
    for (const Rate& r : rates)
        if (r.code == code) return r.speed;
    return 0;
}

}  // namespace

int serial_open_device(const char* path) {
    // O_NOCTTY keeps the device from becoming our controlling terminal; O_NONBLOCK also keeps the
    // open itself from waiting for a carrier.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0) {
        // close may overwrite errno, so the cause is kept across it.
        int saved = errno;
        close(fd);
        errno = saved ? saved : ENOTTY;
        return -1;
    }
    return fd;
}

bool serial_apply_settings(int fd, const SerialSettings& s) {
    speed_t code;
    if (!rate_code(s.speed, &code)) { errno = EINVAL; return false; }
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // The old bits must go first, because OR alone cannot narrow a field: on Linux the bits of CS7
    // lie within those of CS8, so asking for 7 after 8 would leave 8.
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= s.data_bits == 7 ? CS7 : CS8;
    if (s.parity == 'o') t.c_cflag |= PARENB | PARODD;
    else if (s.parity == 'e') t.c_cflag |= PARENB;
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    if (s.rts_cts) t.c_cflag |= CRTSCTS;
    // With both at zero a read does not wait for a minimum count or a timer.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) return false;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool serial_read_settings(int fd, SerialSettings* s) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    // Only the output speed is read; serial_apply_settings sets input and output to the same code.
    s->speed = rate_speed(cfgetospeed(&t));
    s->data_bits = (t.c_cflag & CSIZE) == CS7 ? 7 : 8;
    s->parity = !(t.c_cflag & PARENB) ? 'n' : (t.c_cflag & PARODD) ? 'o' : 'e';
    s->stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    s->rts_cts = (t.c_cflag & CRTSCTS) != 0;
    return true;
}

int serial_bytes_queued(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return -1;
    // Bytes that came in before a hang-up are reported first, so they can still be read before the
    // -1.
    if (n > 0) return n;
    // Nothing queued: a hung-up or failed device must not look like silence,
    // or a wait on it would never end.
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return -1;
    return 0;
}

int serial_read_bytes(int fd, uint8_t* buffer, int length) {
    if (length <= 0) return 0;
    for (;;) {
        ssize_t n = read(fd, buffer, (size_t)length);
        // A read that finds nothing gives either 0 or EAGAIN, and both end up as 0 here. Other
        // errors do too; a lost device shows through serial_bytes_queued.
        if (n >= 0) return (int)n;
        if (errno != EINTR) return 0;
    }
}

bool serial_write_bytes(int fd, const uint8_t* data, size_t length, int timeout_ms) {
    size_t done = 0;
    // The timeout starts anew at each stall: with 1000 ms, three stalls of 900 ms still succeed,
    // though the call takes 2.7 seconds.
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n > 0) { done += (size_t)n; continue; }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p = {fd, POLLOUT, 0};
        // A poll that fails, as when a signal interrupts it, goes round to write again.
        int r = poll(&p, 1, timeout_ms);
        if (r == 0) return false;  // no room for that long: the device is stuck
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
}

void serial_close_device(int fd) {
    if (fd >= 0) close(fd);
}

std::vector<std::string> serial_device_names() {
    static const char* const kinds[] = {"ttyS", "ttyUSB", "ttyACM"};
    std::vector<std::string> names;
    DIR* dir = opendir("/dev");
    if (!dir) return names;
    std::vector<std::pair<int, std::pair<long, std::string>>> found;
    while (dirent* e = readdir(dir)) {
        for (int k = 0; k < 3; ++k) {
            size_t prefix = std::strlen(kinds[k]);
            const char* name = e->d_name;
            if (std::strncmp(name, kinds[k], prefix) != 0 || !name[prefix]) continue;
            char* end = nullptr;
            long number = std::strtol(name + prefix, &end, 10);
            // strtol would also take a sign or leading space, so the first character must be a
            // digit and the number must reach the end: "ttyS10" passes, "ttySAC0" and "ttyS-1" do
            // not.
            if (*end || name[prefix] < '0' || name[prefix] > '9') continue;
            found.push_back({k, {number, name}});
        }
    }
    closedir(dir);
    // Pairs compare by kind, then number, then name, so ttyS2 comes before ttyS10 and every ttyS
    // before the first ttyUSB.
    std::sort(found.begin(), found.end());
    for (auto& f : found) names.push_back(f.second.second);
    return names;
}
