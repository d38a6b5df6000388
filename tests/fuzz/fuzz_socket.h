// Feeding fuzz input to readers that take it from a socket, as they do in serving.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

namespace cv::fuzz {

// False when the socket refuses part of it.
inline bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

}  // namespace cv::fuzz
