// Serial devices through termios: opened raw and non-blocking, configured
// from the port's settings, read without waiting (the wait loop watches the
// descriptor). Nothing here raises; failures answer false or -1 (errno).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SerialSettings {
    int speed = 9600;
    int data_bits = 8;    // 7 or 8
    char parity = 'n';    // 'n', 'o' or 'e'
    int stop_bits = 1;    // 1 or 2
    bool rts_cts = true;
};

// An existing device opened for reading and writing, exclusively: the
// descriptor, or -1.
int serial_open_device(const char* path);
// false when the speed has no termios rate or the device refuses the settings.
bool serial_apply_settings(int fd, const SerialSettings& settings);
// What the device holds now (for the tests and get-modes alike).
bool serial_read_settings(int fd, SerialSettings* settings);
// Bytes received and not yet read; -1 when the device hung up or failed.
int serial_bytes_queued(int fd);
// Reads what is there, at most `length` bytes, without waiting; 0 for none.
int serial_read_bytes(int fd, uint8_t* buffer, int length);
// Writes all of it, waiting for room at most `timeout_ms` at a time without
// progress; false when the device failed or stayed full.
bool serial_write_bytes(int fd, const uint8_t* data, size_t length, int timeout_ms);
void serial_close_device(int fd);

// The names of the serial devices under /dev (ttyS*, ttyUSB*, ttyACM*), each
// kind in numeric order.
std::vector<std::string> serial_device_names();
