#include "httpclient/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace cv::httpclient {
namespace {

using cv::test::FailsWith;
using cv::test::Succeeds;

// A body handed out in pieces of the given sizes (repeated), then its end or an error.
class PieceBody final : public BodyReader {
 public:
  PieceBody(std::string data, std::vector<size_t> pieces, std::optional<std::string> error)
      : data_(std::move(data)), pieces_(std::move(pieces)), error_(std::move(error)) {}

  Result<size_t> Read(const Context&, std::span<char> out) override {
    if (out.empty()) return 0;
    if (off_ == data_.size()) {
      if (error_) return Unexpected(NewError(*error_));
      return 0;
    }
    const size_t n = std::min({out.size(), pieces_[next_++ % pieces_.size()], data_.size() - off_});
    std::memcpy(out.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  std::optional<std::string> error_;
  size_t off_ = 0;
  size_t next_ = 0;
};

std::string bodyOf(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

struct Outcome {
  std::string out;
  std::optional<std::string> error;
  size_t observed = 0;
  bool prefixes_ok = true;
  bool operator==(const Outcome&) const = default;
};

// ReadAll and ReadAllAhead, with an observer that checks what it is shown: a growing prefix of
// the body with the padding spare after it.
template <class Read>
Outcome run(const std::string& data, const std::vector<size_t>& pieces,
            std::optional<std::string> error, Read&& read) {
  constexpr size_t kPadding = 64;
  PieceBody body(data, pieces, std::move(error));
  Outcome o;
  o.out = "head:";
  size_t last = 0;
  const ReadObserver observe = [&](const std::string& so_far) {
    ++o.observed;
    const std::string_view got = std::string_view(so_far).substr(5);
    if (so_far.size() < last || so_far.capacity() - so_far.size() < kPadding ||
        data.compare(0, got.size(), got) != 0)
      o.prefixes_ok = false;
    last = so_far.size();
  };
  Status st = read(body, o.out, kPadding, observe);
  if (!st) o.error = st.error().Text();
  if (o.out.capacity() - o.out.size() < kPadding) o.prefixes_ok = false;
  return o;
}

// Whatever the pieces, the cap and the end, ReadAllAhead leaves what ReadAll leaves, whether it
// reads the rest on its own thread (a small inline share) or not at all (a large one).
TEST(ReadAllAhead, GivesWhatReadAllGives) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
    size_t max_bytes;
    bool hinted;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0, {10}, 1000, false, std::nullopt},
      {5000, {1}, 100000, false, std::nullopt},
      {300000, {70000, 3, 262144}, 1 << 20, true, std::nullopt},
      {1 << 20, {100000}, 1 << 20, true, std::nullopt},           // exactly the cap
      {(1 << 20) + 1, {100000}, 1 << 20, false, std::nullopt},    // one byte over
      {3 << 20, {65536}, 1 << 20, true, std::nullopt},            // far over, hint too large
      {200000, {4096, 50000}, 1 << 20, false, "unexpected EOF"},  // cut short
      {999, {999}, 1000, false, "reset by peer"},                 // error before the thread
  };
  for (const Case& c : cases) {
    const std::string data = bodyOf(c.size);
    const int64_t hint = c.hinted ? static_cast<int64_t>(c.size) : -1;
    const Outcome want =
        run(data, c.pieces, c.error, [&](BodyReader& b, std::string& out, size_t pad, auto& obs) {
          return ReadAll(Context::Background(), b, out, c.max_bytes, hint, pad, obs);
        });
    ASSERT_TRUE(want.prefixes_ok) << c.size;
    for (size_t inline_bytes : {size_t{1000}, size_t{1} << 30}) {
      const Outcome got =
          run(data, c.pieces, c.error, [&](BodyReader& b, std::string& out, size_t pad, auto& obs) {
            return ReadAllAhead(Context::Background(), b, out, c.max_bytes, hint, pad, obs,
                                inline_bytes);
          });
      EXPECT_EQ(got.out, want.out) << c.size << " " << inline_bytes;
      EXPECT_EQ(got.error, want.error) << c.size << " " << inline_bytes;
      EXPECT_TRUE(got.prefixes_ok) << c.size << " " << inline_bytes;
      EXPECT_EQ(got.observed > 0, c.size > 0) << c.size << " " << inline_bytes;
    }
  }
  EXPECT_THAT(
      ReadAllAhead(Context::Background(),
                   *std::make_unique<PieceBody>(bodyOf(10), std::vector<size_t>{4}, std::nullopt),
                   *std::make_unique<std::string>(), 5, -1, 0, nullptr, 2),
      FailsWith("response body exceeds the limit of 5 bytes"));
}

// The point of the thread: the observer's work and the next read happen at the same time. The
// observer waits for a read to start while it runs; a reader that took turns with it would leave
// it waiting until the deadline.
TEST(ReadAllAhead, ReadsWhileTheObserverWorks) {
  std::mutex mu;
  std::condition_variable read_started;
  size_t reads = 0;
  class CountingBody final : public BodyReader {
   public:
    CountingBody(std::mutex& mu, std::condition_variable& cv, size_t& reads)
        : mu_(mu), cv_(cv), reads_(reads) {}
    Result<size_t> Read(const Context&, std::span<char> out) override {
      {
        std::lock_guard lock(mu_);
        ++reads_;
      }
      cv_.notify_all();
      if (left_ == 0) return 0;
      const size_t n = std::min({out.size(), left_, size_t{1000}});
      std::memset(out.data(), 'x', n);
      left_ -= n;
      return n;
    }
    void Close() override {}

   private:
    std::mutex& mu_;
    std::condition_variable& cv_;
    size_t& reads_;
    size_t left_ = 20000;
  } body(mu, read_started, reads);

  // The first piece after the inline share is read by the thread; the observer then waits for
  // the read after it, which only a reader of its own starts before the observer returns.
  bool checked = false, overlapped = false;
  const ReadObserver observe = [&](const std::string& so_far) {
    if (checked || so_far.size() <= 2000) return;
    checked = true;
    std::unique_lock lock(mu);
    const size_t next = so_far.size() / 1000 + 1;
    overlapped =
        read_started.wait_for(lock, std::chrono::seconds(10), [&] { return reads >= next; });
  };
  std::string out;
  ASSERT_THAT(ReadAllAhead(Context::Background(), body, out, 1 << 20, -1, 0, observe, 2000),
              Succeeds());
  EXPECT_EQ(out, std::string(20000, 'x'));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(overlapped);
}

}  // namespace
}  // namespace cv::httpclient
