#include "rpc/plugin_services.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"
#include "rpc/layer_log.h"
#include "rpc/recovery.h"

namespace cv::rpc {
namespace {
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

Error errnoError(std::string_view what) {
  return NewError(fmt::format("{}: {}", what, std::strerror(errno)));
}
}  // namespace

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const plugin::Empty*,
                                         plugin::Empty*) {
  return RunRecovered([&] {
    on_shutdown_();
    return grpc::Status::OK;
  });
}

grpc::Status BrokerService::StartStream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  return RunRecovered([&] {
    // Nothing here dials a brokered service, so connection offers are taken in and dropped;
    // the stream lives until the host or the plugin ends it. Replies are written from this
    // thread only, so they never interleave.
    auto closed = [&] {
      std::lock_guard lock(mu_);
      return closed_;
    };
    plugin::ConnInfo info;
    while (!closed() && !context->IsCancelled() && stream->Read(&info)) {
      const bool is_knock = info.has_knock() && info.knock().knock() && !info.knock().ack();
      if (is_knock && knock_answer_ && !stream->Write(knock_answer_(info))) break;
    }
    // A half-close by the host ends only its offers: the stream stays until the call or the
    // plugin ends. The sync server tells of a cancelled call only when asked, hence the polling.
    std::unique_lock lock(mu_);
    while (!closed_ && !context->IsCancelled()) closing_.wait_for(lock, kCancelPoll);
    return grpc::Status::OK;
  });
}

void BrokerService::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  closing_.notify_all();
}

Result<std::unique_ptr<StdioForwarder>> StdioForwarder::New() {
  std::unique_ptr<StdioForwarder> f(new StdioForwarder());
  if (::pipe2(f->out_pipe_, O_CLOEXEC) != 0) return Unexpected(errnoError("create stdout pipe"));
  if (::pipe2(f->err_pipe_, O_CLOEXEC) != 0) return Unexpected(errnoError("create stderr pipe"));
  return f;
}

StdioForwarder::~StdioForwarder() {
  Close();
  // The readers block in read() on pipes whose write ends are the process's own fds 1 and 2,
  // which stay open until exit; they cannot be woken, so they were detached and outlive this
  // object only in a process that is about to end. Without Redirect there are no readers.
  for (int fd : {out_pipe_[0], out_pipe_[1], err_pipe_[0], err_pipe_[1]})
    if (fd >= 0 && !redirected_) ::close(fd);
}

Status StdioForwarder::Redirect() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(out_pipe_[1], 1) < 0) return Unexpected(errnoError("redirect stdout"));
  if (::dup2(err_pipe_[1], 2) < 0) return Unexpected(errnoError("redirect stderr"));
  ::close(out_pipe_[1]);
  ::close(err_pipe_[1]);
  redirected_ = true;
  std::thread(&StdioForwarder::readLoop, this, out_pipe_[0], plugin::StdioData::STDOUT).detach();
  std::thread(&StdioForwarder::readLoop, this, err_pipe_[0], plugin::StdioData::STDERR).detach();
  return Ok();
}

void StdioForwarder::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
}

void StdioForwarder::readLoop(int fd, plugin::StdioData::Channel channel) {
  char buf[kChunkBytes];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LayerLogger().Warn("error copying stdio data, stopping copy",
                         {{"err", std::strerror(errno)}});
      return;
    }
    if (n == 0) {
      LayerLogger().Debug("stdio EOF, exiting copy loop");
      return;
    }
    plugin::StdioData chunk;
    chunk.set_channel(channel);
    chunk.set_data(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    queued_bytes_ += static_cast<size_t>(n);
    queue_.push_back(std::move(chunk));
    while (queued_bytes_ > kMaxQueuedBytes) {
      queued_bytes_ -= queue_.front().data().size();
      queue_.pop_front();
    }
    ready_.notify_one();
  }
}

grpc::Status StdioForwarder::StreamStdio(grpc::ServerContext* context,
                                         const google::protobuf::Empty*,
                                         grpc::ServerWriter<plugin::StdioData>* writer) {
  return RunRecovered([&] {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_ || context->IsCancelled()) return grpc::Status::OK;
      if (queue_.empty()) {
        ready_.wait_for(lock, kCancelPoll);
        continue;
      }
      plugin::StdioData chunk = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= chunk.data().size();
      lock.unlock();
      bool sent = writer->Write(chunk);
      lock.lock();
      if (!sent) return grpc::Status::OK;
    }
  });
}

}  // namespace cv::rpc
