// A yamux session over one connected socket, in either role. Each stream of the session is bridged
// to a local socket: whatever the application writes into its end goes out as Data frames, and the
// peer's Data comes out of it, so gRPC (server or channel) can run over a stream as over any
// connection.
//
// Threads: one reader per session; two pumps per stream (local socket -> frames, buffer -> local
// socket). Frames are written under one lock, so a header and its payload are never split. The
// reader never blocks on a stream: received Data is buffered within the advertised window, and
// Pings are answered from the reader, so a stalled stream stops neither the others nor keep-alive.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace cv::rpc::yamux {

inline constexpr uint8_t kVersion = 0;
enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr uint16_t kFlagSyn = 0x1, kFlagAck = 0x2, kFlagFin = 0x4, kFlagRst = 0x8;
inline constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2;
inline constexpr uint32_t kInitialWindow = 256 * 1024;
inline constexpr size_t kHeaderBytes = 12;

struct FrameHeader {
  uint8_t version = kVersion;
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};
std::string EncodeHeader(const FrameHeader& header);
FrameHeader DecodeHeader(const unsigned char* bytes);  // kHeaderBytes of them

// The client opens odd stream ids, the server even ones.
enum class Role { Client, Server };

class Session {
 public:
  // Called on the reader thread for each stream the peer opens; returns the local socket the
  // stream is bridged to (the session owns it from then on), or an error, which refuses the
  // stream with RST. Must not block for long: the session's reader waits for it.
  using AcceptFn = std::function<Result<int>(uint32_t stream_id)>;

  struct Options {
    Role role = Role::Server;
    AcceptFn accept;
    // Called once, from a session thread, when the session has ended for any reason.
    std::function<void()> on_closed;
    uint32_t max_streams = 256;  // open at once; more are refused
  };

  // Takes over `connection` (a connected stream socket) and starts the reader.
  static std::unique_ptr<Session> Start(int connection, Options options);
  // Ends the session (Close) and waits until its threads are gone.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream and returns the application's end of its local socket (the caller owns it).
  // Fails when the session is closed or the peer has sent Go Away.
  [[nodiscard]] Result<int> Open();
  // Opens a stream bridged to `local`, a connected stream socket the session takes over (closed
  // also when the open fails).
  [[nodiscard]] Status OpenOn(int local);
  // Tells the peer that no more streams will be accepted; streams already open go on.
  void GoAway(uint32_t code = kGoAwayNormal);
  // Waits, at most `timeout`, until every stream has sent all its data and its FIN (or was
  // reset), so that a Close right after loses no answer already written by the application.
  void Drain(std::chrono::milliseconds timeout);
  // Sends Go Away (normal), then ends every stream and the connection.
  void Close();
  bool Closed() const;
  // Blocks until the session has ended.
  void Wait() const;

  class Impl;

 private:
  explicit Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace cv::rpc::yamux
