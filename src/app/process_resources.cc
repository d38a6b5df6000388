#include "app/process_resources.h"

#include <cerrno>
#include <cstring>
#include <malloc.h>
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
    log::Default().Warn("Could not raise the open file limit", "limit",
                        static_cast<int64_t>(before), "error",
                        std::string_view(std::strerror(errno)));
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
  //
  // glibc's own mapping threshold is kept: it rises to the size of a freed mapped block (up to
  // 32 MiB), so the buffers of the next answer of that size reuse pages the arena already has. A
  // fixed threshold of 128 KiB mapped every body, column and message buffer afresh: on a 10 MB
  // answer some 3,900 page faults, a third of the query's CPU time, with the same peaks (the trims
  // give the free pages back either way).
  mallopt(M_ARENA_MAX, 1);
#endif
}

void ConfigureProcessResources() {
  ConfigureAllocator();
  RaiseOpenFileLimit();
}

}  // namespace cv::app
