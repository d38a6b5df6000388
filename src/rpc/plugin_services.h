// The plugin-RPC layer's own services beside the host's: the controller that stops the plugin,
// the broker stream (plain-mode connection offers are taken in and dropped, as this plugin dials
// no brokered service; knocks of a multiplexed session are answered) and the standard stream
// forwarder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace cv::rpc {

class ControllerService final : public plugin::GRPCController::Service {
 public:
  // `on_shutdown` must return at once: the server is stopped by whoever waits for it, never from
  // inside a call (a sync server's stop waits for running calls, this one included).
  explicit ControllerService(std::function<void()> on_shutdown)
      : on_shutdown_(std::move(on_shutdown)) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override;

 private:
  std::function<void()> on_shutdown_;
};

class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  // Gives the reply to a host's knock (knock set, ack not). Set before the server starts; without
  // one, knocks are dropped like every other message.
  using KnockAnswer = std::function<plugin::ConnInfo(const plugin::ConnInfo&)>;
  void SetKnockAnswer(KnockAnswer answer) { knock_answer_ = std::move(answer); }

  // Lasts until the call's context ends or Close, also after the host has half-closed its side.
  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;
  // Ends running streams; later ones end at once.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable closing_;
  bool closed_ = false;  // guarded by mu_
  KnockAnswer knock_answer_;
};

// Forwards what the process writes on its standard output and error, after Redirect, to
// StreamStdio calls. Chunks are read as they come (at most 1024 bytes each) and queued until a
// call takes them; the queue keeps the newest kMaxQueuedBytes so a host that never asks cannot
// make the plugin block on a full pipe.
class StdioForwarder final : public plugin::GRPCStdio::Service {
 public:
  static constexpr size_t kChunkBytes = 1024;
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  // Creates the two pipes. Fails with the system error text.
  [[nodiscard]] static Result<std::unique_ptr<StdioForwarder>> New();
  ~StdioForwarder() override;

  // Points file descriptors 1 and 2 at the pipes and starts the readers. The loggers keep
  // writing to the standard error the process started with (they hold a duplicate of it). Once
  // this succeeded the object must live until the process ends: its readers cannot be stopped.
  [[nodiscard]] Status Redirect();
  // Ends running StreamStdio calls.
  void Close();

  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  StdioForwarder() = default;
  void readLoop(int fd, plugin::StdioData::Channel channel);

  int out_pipe_[2] = {-1, -1};
  int err_pipe_[2] = {-1, -1};
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<plugin::StdioData> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool redirected_ = false;
};

}  // namespace cv::rpc
