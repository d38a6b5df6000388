// The plugin's yamux session as a Go host sees it, driven frame by frame by a peer that knows only
// the wire format.
#include "rpc/yamux.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "rpc/raw_yamux.h"

namespace {

using namespace std::chrono_literals;
using rawyamux::Frame;
using rawyamux::header;

constexpr uint32_t kWindow = 256 * 1024;

// A server session on one end of a socket pair and the raw peer on the other. Every stream the
// peer opens is bridged to a socket pair whose application end the test takes from `apps`.
struct Harness {
  Harness() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    cv::rpc::yamux::Session::Options options;
    options.role = cv::rpc::yamux::Role::Server;
    options.accept = [this](uint32_t) -> cv::Result<int> {
      int s[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0)
        return cv::Unexpected(cv::NewError("socketpair"));
      std::lock_guard lock(mu);
      apps.push_back(s[1]);
      return s[0];
    };
    options.on_closed = [this] {
      closed_calls++;
    };
    session = cv::rpc::yamux::Session::Start(pair[0], std::move(options));
    peer = std::make_unique<rawyamux::Peer>(pair[1]);
  }
  ~Harness() {
    peer.reset();
    session.reset();
    for (int fd : apps) ::close(fd);
  }
  // The application end of the n-th accepted stream.
  int app(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (apps.size() > n) return apps[n];
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::optional<Frame> pingReply(uint32_t opaque) {
    peer->Send(header(rawyamux::kPing, rawyamux::kSyn, 0, opaque));
    return peer->WaitFor([&](const Frame& f) {
      return f.type == rawyamux::kPing && (f.flags & rawyamux::kAck) && f.length == opaque;
    });
  }

  std::mutex mu;
  std::deque<int> apps;
  std::atomic<int> closed_calls{0};
  std::unique_ptr<cv::rpc::yamux::Session> session;
  std::unique_ptr<rawyamux::Peer> peer;
};

std::string readSome(int fd, size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

bool isFlag(const Frame& f, uint32_t stream, uint16_t flag) {
  return f.stream == stream && (f.type == rawyamux::kData || f.type == rawyamux::kWindowUpdate) &&
         (f.flags & flag);
}

// The SYN may come on a Window Update (as the Go host sends it) or on a Data frame, and the first
// data may share the write with it; either way the stream is acknowledged once, by its first frame.
TEST(YamuxSession, AcceptsStreamsAndAcknowledgesEachOnce) {
  Harness h;
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0) + rawyamux::data(1, "hello"));
  h.peer->Send(rawyamux::data(3, "x", rawyamux::kSyn));
  EXPECT_EQ(readSome(h.app(0), 5), "hello");
  EXPECT_EQ(readSome(h.app(1), 1), "x");
  writeAll(h.app(0), "world");
  ASSERT_TRUE(
      h.peer->WaitFor([](const Frame& f) { return f.stream == 1 && f.payload == "world"; }));

  for (uint32_t id : {1u, 3u}) {
    std::vector<Frame> mine;
    for (const Frame& f : h.peer->Frames())
      if (f.stream == id) mine.push_back(f);
    ASSERT_FALSE(mine.empty()) << id;
    EXPECT_TRUE(mine.front().flags & rawyamux::kAck) << id;
    size_t acks = 0;
    for (const Frame& f : mine) {
      acks += (f.flags & rawyamux::kAck) ? 1 : 0;
      EXPECT_FALSE(f.flags & (rawyamux::kRst | rawyamux::kSyn)) << id;
    }
    EXPECT_EQ(acks, 1u) << id;
  }
}

// A large answer stops at exactly the host's window and goes on with each update; meanwhile the
// session still answers pings.
TEST(YamuxSession, SendsNoMoreThanThePeersWindow) {
  Harness h;
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0));
  const std::string answer(600 * 1024, 'a');
  std::thread writer([&] { writeAll(h.app(0), answer); });

  ASSERT_TRUE(rawyamux::Peer::Eventually([&] { return h.peer->DataBytes(1) >= kWindow; }));
  std::optional<Frame> pong = h.pingReply(7);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->stream, 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.peer->DataBytes(1), kWindow);

  h.peer->Send(header(rawyamux::kWindowUpdate, 0, 1, kWindow));
  ASSERT_TRUE(rawyamux::Peer::Eventually([&] { return h.peer->DataBytes(1) >= 2 * kWindow; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.peer->DataBytes(1), 2 * kWindow);

  h.peer->Send(header(rawyamux::kWindowUpdate, 0, 1, kWindow));
  ASSERT_TRUE(rawyamux::Peer::Eventually([&] { return h.peer->DataBytes(1) >= answer.size(); }));
  writer.join();
  for (const Frame& f : h.peer->Frames()) EXPECT_LE(f.payload.size(), kWindow);
}

// What the application has read is given back to the peer, in updates of at least half a window.
TEST(YamuxSession, GivesTheWindowBackAsTheApplicationReads) {
  Harness h;
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0));
  const size_t sent = 200 * 1024;
  h.peer->Send(rawyamux::data(1, std::string(sent, 'b')));
  EXPECT_EQ(readSome(h.app(0), sent).size(), sent);
  auto credited = [&] {
    size_t total = 0;
    for (const Frame& f : h.peer->Frames())
      if (f.type == rawyamux::kWindowUpdate && f.stream == 1 && f.flags == 0) {
        EXPECT_GE(f.length, kWindow / 2);
        total += f.length;
      }
    return total;
  };
  ASSERT_TRUE(rawyamux::Peer::Eventually([&] { return credited() >= sent; }));
  EXPECT_EQ(credited(), sent);
}

TEST(YamuxSession, EndsOnProtocolViolations) {
  struct Case {
    const char* name;
    std::string frames;
    bool go_away_protocol_error;
  };
  const Case cases[] = {
      {"wrong version", header(rawyamux::kPing, rawyamux::kSyn, 0, 1, /*version=*/1), false},
      {"unknown type", header(9, 0, 0, 0), false},
      {"SYN for an open stream",
       header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0) +
           header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0),
       true},
      {"data beyond the window",
       header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0) +
           rawyamux::data(1, std::string(kWindow + 1, 'c')),
       true},
      {"go away with an error", header(rawyamux::kGoAway, 0, 0, 2), false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.peer->Send(c.frames);
    EXPECT_TRUE(h.peer->WaitClosed()) << c.name;
    if (c.go_away_protocol_error) {
      EXPECT_TRUE(h.peer->WaitFor(
          [](const Frame& f) { return f.type == rawyamux::kGoAway && f.length == 1; }, 0ms))
          << c.name;
    }
    h.session->Wait();
    EXPECT_EQ(h.closed_calls.load(), 1) << c.name;
  }
}

// Data for a stream that is gone is skipped whole, so the frames after it are read correctly;
// a reset ends only its stream; a normal go away stops new opens but not open streams.
TEST(YamuxSession, SurvivesUnknownStreamsResetsAndNormalGoAway) {
  Harness h;
  h.peer->Send(rawyamux::data(99, std::string(5000, 'z')));
  ASSERT_TRUE(h.pingReply(1));

  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0));
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 3, 0));
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kRst, 1, 0));
  EXPECT_EQ(readSome(h.app(0), 1), "");  // reset: the application sees the end

  h.peer->Send(header(rawyamux::kGoAway, 0, 0, 0));
  ASSERT_TRUE(h.pingReply(2));
  EXPECT_FALSE(h.session->Open().has_value());
  h.peer->Send(rawyamux::data(3, "still open"));
  EXPECT_EQ(readSome(h.app(1), 10), "still open");
  EXPECT_FALSE(h.session->Closed());
}

// A reset that reaches a stream whose answer waits for window ends that stream's pumps: the session
// goes on reading frames (for that stream too) and answering pings, and can be closed. (The waiting
// pump once ended holding the stream's lock, which stopped the reader at the stream's next frame
// and every close after it.)
TEST(YamuxSession, ResetOfAStreamWaitingForWindowEndsItCleanly) {
  Harness h;
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0));
  std::thread writer([&] {
    const std::string answer(600 * 1024, 'a');
    for (size_t done = 0; done < answer.size();) {
      const ssize_t n = ::send(h.app(0), answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the reset ends the stream under the writer
      done += static_cast<size_t>(n);
    }
  });
  ASSERT_TRUE(rawyamux::Peer::Eventually([&] { return h.peer->DataBytes(1) >= kWindow; }));
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kRst, 1, 0));
  std::this_thread::sleep_for(50ms);
  h.peer->Send(header(rawyamux::kWindowUpdate, 0, 1, kWindow));
  const bool alive = h.pingReply(9).has_value();
  writer.join();
  EXPECT_TRUE(alive);
  if (!alive) {
    (void)h.session.release();  // a stuck session would hang the test in its destructor
    return;
  }
  h.session->Close();
  EXPECT_TRUE(h.peer->WaitClosed());
}

// A FIN from the peer ends the application's reading after the data before it; the
// application's close is sent as one FIN.
TEST(YamuxSession, HalfClosesEachDirectionOnce) {
  Harness h;
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0) +
               rawyamux::data(1, "last", rawyamux::kFin));
  EXPECT_EQ(readSome(h.app(0), 100), "last");
  ::shutdown(h.app(0), SHUT_WR);
  ASSERT_TRUE(h.peer->WaitFor([](const Frame& f) { return isFlag(f, 1, rawyamux::kFin); }));
  std::this_thread::sleep_for(100ms);
  size_t fins = 0;
  for (const Frame& f : h.peer->Frames()) fins += isFlag(f, 1, rawyamux::kFin) ? 1 : 0;
  EXPECT_EQ(fins, 1u);
}

TEST(YamuxSession, OpensEvenStreamsAndSaysGoAwayWhenClosing) {
  Harness h;
  auto first = h.session->Open();
  auto second = h.session->Open();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(h.peer->WaitFor([](const Frame& f) { return isFlag(f, 2, rawyamux::kSyn); }));
  ASSERT_TRUE(h.peer->WaitFor([](const Frame& f) { return isFlag(f, 4, rawyamux::kSyn); }));
  writeAll(*first, "up");
  ASSERT_TRUE(h.peer->WaitFor([](const Frame& f) { return f.stream == 2 && f.payload == "up"; }));

  h.session->Close();
  ASSERT_TRUE(h.peer->WaitClosed());
  auto away = h.peer->WaitFor([](const Frame& f) { return f.type == rawyamux::kGoAway; }, 0ms);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->length, 0u);
  EXPECT_EQ(readSome(*first, 1), "");
  ::close(*first);
  ::close(*second);
}

TEST(YamuxSession, EndsWhenThePeerHangsUp) {
  Harness h;
  h.peer->Send(header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0));
  ASSERT_GE(h.app(0), 0);
  h.peer.reset();
  h.session->Wait();
  EXPECT_TRUE(h.session->Closed());
  EXPECT_EQ(h.closed_calls.load(), 1);
  EXPECT_EQ(readSome(h.app(0), 1), "");
}

}  // namespace
