// The profile server: a small HTTP server, apart from the plugin protocol, with the index, the
// command line, a CPU profile, symbol lookup, the execution-trace answer and the delta heap,
// block and mutex profiles under /debug/pprof/. It answers on its own threads; the delta
// profilers it owns keep their state for as long as it lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "pprof/profile.pb.h"
#include "profiling/delta.h"

namespace httplib {
class Server;
}

namespace cv::profiling {

// The delta profiles as served: gzip-compressed pprof messages.
class DeltaProfiles {
 public:
  std::string Heap();
  std::string Block();
  std::string Mutex();

  // The profiles themselves, before serialization.
  perftools::profiles::Profile HeapProfile();
  perftools::profiles::Profile BlockProfile();
  perftools::profiles::Profile MutexProfile();

 private:
  perftools::profiles::Profile contentionProfile(DeltaContentionProfiler& delta,
                                                 std::vector<ContentionRecord> records);
  DeltaHeapProfiler heap_;
  DeltaContentionProfiler block_;
  DeltaContentionProfiler mutex_;
};

class ProfileServer {
 public:
  // Binds host:port ("" or "0" for a free port) and starts answering in the background. Fails
  // with "listen tcp <host>:<port>: ..." when the port text is not a port or the bind fails.
  static Result<std::unique_ptr<ProfileServer>> Start(const std::string& host,
                                                      std::string_view port);
  ~ProfileServer();  // stops and joins

  int Port() const { return port_; }
  void Stop();

 private:
  ProfileServer();
  std::unique_ptr<httplib::Server> http_;
  DeltaProfiles deltas_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace cv::profiling
