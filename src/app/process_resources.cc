#include "app/process_resources.h"

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/log.h"

namespace cv::app {

rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::Default().Warn("Could not raise the open file limit", "limit", static_cast<int64_t>(before),
                        "error", std::string_view(std::strerror(errno)));
    return before;
  }
  return limit.rlim_cur;
}

void ConfigureAllocator() {
#if defined(__GLIBC__)
  // Measured on a 19 MB render answer against per-thread arenas, jemalloc 5.3 and mimalloc 2.0:
  // a peak of 1.9 answers for one answer and 2.0 for six in a row (per-thread arenas 1.9 and 3.9,
  // jemalloc with one arena 2.2 and 2.2). Sharing one arena costs some throughput when many small
  // queries run at once; the README has the figures.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ConfigureProcessResources() {
  ConfigureAllocator();
  RaiseOpenFileLimit();
}

}  // namespace cv::app
