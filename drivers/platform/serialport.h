// Serial ports on Linux: the tty device through termios, opened exclusively.
// All calls go through one table so that tests can put a double in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

enum SerialPortOpenError {
  SERIALPORT_ERR_OPEN = -2,    // the device did not open (missing, busy, no permission)
  SERIALPORT_ERR_PARAMS = -4,  // line settings (speed, 8N1, raw) refused
  SERIALPORT_ERR_FLUSH = -7,   // flushing the queues failed
};

struct SerialPortOps {
  // Opens path for reading and writing, exclusively (TIOCEXCL and flock, so two
  // programs never interleave frames on one port), raw 8N1 without flow control at
  // the given speed, with both queues flushed. Returns the descriptor, or a
  // SerialPortOpenError with the system error in *sysErr.
  int (*open)(const char *path, int baud, int *sysErr);
  // Bytes waiting to be read, or -errno when the port is gone.
  int (*available)(int fd);
  // Reads what is there without blocking: bytes read, 0, or -errno when the port is gone.
  ssize_t (*read)(int fd, uint8_t *buf, size_t cap);
  // Writes every byte, waiting for room up to timeoutMs in all. Returns count, or
  // -errno (-ETIMEDOUT when time ran out) with an unknown part written.
  ssize_t (*write)(int fd, const uint8_t *buf, size_t count, int timeoutMs);
  void (*close)(int fd);
  // Nonzero when the descriptors that open gives can be polled for readability (the
  // system's); a double that hands out made-up numbers leaves it 0.
  int pollable;
};

const SerialPortOps *SerialPort_Ops();
// Puts a test double in place; null restores the system's.
void SerialPort_SetOps(const SerialPortOps *ops);

// The device path for a port name: names are device nodes under /dev ("ttyUSB0"),
// or absolute paths as they stand.
std::string SerialPort_PathForName(const char *name);

// True for errno values that mean the device has gone (unplugged, hung up).
bool SerialPort_IsGone(int err);
