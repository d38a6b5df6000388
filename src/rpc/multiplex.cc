#include "rpc/multiplex.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "rpc/layer_log.h"

namespace cv::rpc {

Result<int> ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because the copy below includes the terminating
  // NUL.
  if (path.size() >= sizeof addr.sun_path)
    return Unexpected(NewError(fmt::format("dial unix {}: path too long", path)));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(NewError(fmt::format("socket: {}", std::strerror(errno))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may overwrite errno.
    Error err = NewError(fmt::format("dial unix {}: {}", path, std::strerror(errno)));
    ::close(fd);
    return Unexpected(err);
  }
  return fd;
}

std::unique_ptr<Multiplexer> Multiplexer::Start(int listener, Connector main,
                                                std::function<void()> on_end) {
  std::unique_ptr<Multiplexer> m(new Multiplexer());
  m->listener_ = listener;
  m->main_ = std::move(main);
  m->on_end_ = std::move(on_end);
  if (::pipe2(m->wake_, O_CLOEXEC) != 0) m->wake_[0] = m->wake_[1] = -1;
  // The raw pointer stays valid because the destructor joins this thread before the members go.
  m->acceptor_ = std::thread([raw = m.get()] { raw->acceptLoop(); });
  return m;
}

Multiplexer::~Multiplexer() {
  Shutdown();
  // The accept thread may still be storing session_, so it has to finish before the session is
  // taken out.
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_ptr<yamux::Session> session;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but destroyed outside it: route needs mu_, so waiting for the
    // session's threads with the lock held could deadlock.
    session = std::move(session_);
  }
  session.reset();  // waits for the session's threads
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void Multiplexer::acceptLoop() {
  int conn = -1;
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0 || (errno != EINTR && errno != ECONNABORTED)) break;
  }
  // The host connects once; later connections are refused.
  ::close(listener_);
  listener_ = -1;
  if (conn < 0) {
    if (on_end_) on_end_();
    return;
  }
  std::lock_guard lock(mu_);
  if (shut_down_) {
    ::close(conn);
    if (on_end_) on_end_();
    return;
  }
  yamux::Session::Options options;
  options.role = yamux::Role::Server;
  options.accept = [this](uint32_t id) {
    return route(id);
  };
  options.on_closed = on_end_;
  session_ = yamux::Session::Start(conn, std::move(options));
}

Result<int> Multiplexer::route(uint32_t stream_id) {
  Connector connector;
  {
    std::lock_guard lock(mu_);
    connector = main_;
    // After knocks for 5 and then 7, the next stream goes to 5, the one after to 7 and a third to
    // main. The lookup finds an entry because only served ids are armed and none is erased.
    if (!armed_.empty()) {
      connector = brokered_[armed_.front()];
      armed_.pop_front();
    }
  }
  // Called without the lock, since connecting may block and would hold up knocks and Shutdown.
  auto fd = connector();
  if (!fd)
    LayerLogger().Error("multiplexed stream refused",
                        {{"stream", static_cast<int64_t>(stream_id)}, {"error", fd.error()}});
  return fd;
}

void Multiplexer::ServeBrokered(uint32_t service_id, Connector connector) {
  std::lock_guard lock(mu_);
  brokered_[service_id] = std::move(connector);
}

plugin::ConnInfo Multiplexer::AnswerKnock(const plugin::ConnInfo& knock) {
  plugin::ConnInfo reply;
  reply.set_service_id(knock.service_id());
  reply.mutable_knock()->set_knock(true);
  reply.mutable_knock()->set_ack(true);
  std::lock_guard lock(mu_);
  if (brokered_.count(knock.service_id()) != 0) {
    // Queued before the reply is returned, so the stream the host opens after the ack finds its id
    // waiting. Repeated knocks for one id queue separately.
    armed_.push_back(knock.service_id());
  } else {
    reply.mutable_knock()->set_error(fmt::format("no listener for id {}", knock.service_id()));
  }
  return reply;
}

void Multiplexer::Shutdown() {
  yamux::Session* session = nullptr;
  {
    std::lock_guard lock(mu_);
    // Makes repeated calls harmless, such as the destructor's after an explicit Shutdown.
    if (shut_down_) return;
    shut_down_ = true;
    session = session_.get();
  }
  // Ends the accept thread's poll if it is still waiting for the host.
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  }
  if (session != nullptr) {
    // The server has stopped: let what it wrote last (the answer to Shutdown) leave first.
    session->Drain(std::chrono::seconds(1));
    session->Close();
  }
}

}  // namespace cv::rpc
