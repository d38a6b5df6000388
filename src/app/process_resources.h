// Process-wide resource settings made once at start, before any thread runs.
#pragma once

#include <sys/resource.h>

namespace cv::app {

// Raises the soft RLIMIT_NOFILE to the hard limit, as Go programs do: each idle pooled connection
// of every data source holds a descriptor, and a host with many data sources passes the common
// soft limit of 1,024 long before the hard one. Returns the soft limit in force afterwards; a
// failure leaves the limit as it was and is logged as a warning.
rlim_t RaiseOpenFileLimit();

// Sets glibc's allocator up for a long-running server that builds large answers on many threads:
// one arena, so that memory freed by one call's thread serves the next call on another. What stays
// free inside the arena after large answers is returned by the HTTP transport's trim.
void ConfigureAllocator();

// Both of the above.
void ConfigureProcessResources();

}  // namespace cv::app
