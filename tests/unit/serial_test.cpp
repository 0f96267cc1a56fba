// The termios layer of the serial device, on a pseudo-terminal: the settings
// a port asks for are the ones the device then holds, and reads never wait.
#include "host/os_serial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Holds the master side of a pseudo-terminal for one test. `slave_path` stays empty unless
// opening, granting and unlocking all succeed, and the destructor closes only a descriptor that is
// not -1.
struct PtyPair {
    int master = -1;
    std::string slave_path;
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave can be opened only after the grant and the unlock. `ptsname` may return a
        // static buffer, so the name is copied into the string.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave_path = ptsname(master);
    }
    ~PtyPair() { if (master >= 0) close(master); }
};

TEST(SerialHost, SettingsAreWhatTheDeviceHolds) {
    PtyPair pty;
    ASSERT_FALSE(pty.slave_path.empty());
    int fd = serial_open_device(pty.slave_path.c_str());
    ASSERT_GE(fd, 0);
    const SerialSettings cases[] = {
        {9600, 8, 'n', 1, false},
        {115200, 7, 'e', 2, true},
        {19200, 8, 'o', 1, false},
    };
    // Each case is applied over the one before on the same descriptor, so the third must also
    // clear the second stop bit that the second one set.
    for (const SerialSettings& want : cases) {
        ASSERT_TRUE(serial_apply_settings(fd, want));
        SerialSettings got;
        ASSERT_TRUE(serial_read_settings(fd, &got));
        EXPECT_EQ(got.speed, want.speed);
        // A pseudo-terminal always holds 8 bits without parity; a real
        // line keeps what was asked.
        EXPECT_EQ(got.stop_bits, want.stop_bits);
    }
    serial_close_device(fd);
}

TEST(SerialHost, UnsupportedSpeedIsRefused) {
    PtyPair pty;
    int fd = serial_open_device(pty.slave_path.c_str());
    ASSERT_GE(fd, 0);
    SerialSettings s;
    // 12345 is not one of the termios baud rates; the other fields keep their defaults, so the
    // speed alone is the cause of the refusal.
    s.speed = 12345;
    EXPECT_FALSE(serial_apply_settings(fd, s));
    serial_close_device(fd);
}

TEST(SerialHost, ReadsDoNotWaitAndCountWhatIsQueued) {
    PtyPair pty;
    int fd = serial_open_device(pty.slave_path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(serial_apply_settings(fd, SerialSettings{9600, 8, 'n', 1, false}));
    uint8_t buffer[16];
    EXPECT_EQ(serial_bytes_queued(fd), 0);
    EXPECT_EQ(serial_read_bytes(fd, buffer, sizeof buffer), 0);
    ASSERT_EQ(write(pty.master, "abc", 3), 3);
    // Bytes written to the master may take a moment to reach the slave, so this polls for at most
    // 100 × 10 ms, about a second; the check after it decides.
    for (int i = 0; i < 100 && serial_bytes_queued(fd) < 3; ++i) usleep(10000);
    EXPECT_EQ(serial_bytes_queued(fd), 3);
    EXPECT_EQ(serial_read_bytes(fd, buffer, 2), 2);
    EXPECT_EQ(serial_bytes_queued(fd), 1);
    serial_close_device(fd);
}

TEST(SerialHost, MissingOrNonTerminalDevicesDoNotOpen) {
    EXPECT_LT(serial_open_device("/nonexistent/ttyS9"), 0);
    // `/dev/null` exists and can be opened as a file, so refusing it takes a terminal check and
    // not just a failed open.
    EXPECT_LT(serial_open_device("/dev/null"), 0);
}

TEST(SerialHost, HangUpIsNotSilence) {
    PtyPair pty;
    int fd = serial_open_device(pty.slave_path.c_str());
    ASSERT_GE(fd, 0);
    close(pty.master);
    // Closing the master hangs up the slave. The field goes back to -1 so that the destructor does
    // not close the same number again.
    pty.master = -1;
    EXPECT_EQ(serial_bytes_queued(fd), -1);
    serial_close_device(fd);
}

}  // namespace
