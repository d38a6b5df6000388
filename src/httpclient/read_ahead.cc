#include "httpclient/read_ahead.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "httpclient/read_all_internal.h"

namespace cv::httpclient {

namespace {

// What the reading thread may hold that the caller has not taken: kPieces pieces of kPieceSize,
// a piece being what one read brings. Twice as many of twice the size took a 22 MB answer's peak
// memory from 1.93 to 2.03 times its size; these, to 1.94.
constexpr size_t kPieceSize = 128 * 1024;
constexpr size_t kPieces = 4;

struct Piece {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

// The pieces between the reading thread and the caller.
class PieceQueue {
 public:
  PieceQueue() {
    for (size_t i = 0; i < kPieces; ++i) spare_.push_back(std::make_unique<char[]>(kPieceSize));
  }

  // The reading thread: reads until the end, an error or `limit` more bytes.
  void Fill(const Context& ctx, BodyReader& body, size_t limit) {
    size_t read = 0;
    while (read < limit) {
      std::unique_ptr<char[]> buffer;
      {
        std::unique_lock lock(mu_);
        spare_ready_.wait(lock, [&] { return !spare_.empty(); });
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
      Result<size_t> n =
          body.Read(ctx, std::span<char>(buffer.get(), std::min(kPieceSize, limit - read)));
      std::lock_guard lock(mu_);
      if (!n) {
        error_ = n.error();
        break;
      }
      if (*n == 0) break;
      read += *n;
      ready_.push_back(Piece{std::move(buffer), *n});
      piece_ready_.notify_one();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    piece_ready_.notify_one();
  }

  // The caller: the next piece, or nullopt once the reading thread has ended and every piece was
  // taken.
  std::optional<Piece> Take() {
    std::unique_lock lock(mu_);
    piece_ready_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) return std::nullopt;
    Piece piece = std::move(ready_.front());
    ready_.pop_front();
    return piece;
  }

  void GiveBack(Piece piece) {
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(piece.bytes));
    spare_ready_.notify_one();
  }

  // Read after the reading thread has been joined.
  const std::optional<Error>& ReadError() const { return error_; }

 private:
  std::mutex mu_;
  std::condition_variable piece_ready_;
  std::condition_variable spare_ready_;
  std::deque<Piece> ready_;
  std::vector<std::unique_ptr<char[]>> spare_;
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace

Status ReadAllAhead(const Context& ctx, BodyReader& body, std::string& out, size_t max_bytes,
                    int64_t size_hint, size_t padding, const ReadObserver& after_read,
                    size_t inline_bytes) {
  internal::InPlaceRead read(out, max_bytes, size_hint, padding);
  Result<bool> ended = read.Run(ctx, body, after_read, inline_bytes);
  if (!ended) return Unexpected(ended.error());
  if (!*ended) {
    PieceQueue queue;
    std::thread reader;
    try {
      reader = std::thread([&] { queue.Fill(ctx, body, read.Remaining()); });
    } catch (const std::system_error&) {
      // No thread to be had (the process is at its limit): the rest is read in turns instead.
      ended = read.Run(ctx, body, after_read, std::numeric_limits<size_t>::max());
      if (!ended) return Unexpected(ended.error());
      return read.Finish();
    }
    while (std::optional<Piece> piece = queue.Take()) {
      read.Append(std::string_view(piece->bytes.get(), piece->size));
      queue.GiveBack(std::move(*piece));
      if (after_read) after_read(out);
    }
    reader.join();
    if (queue.ReadError()) return Unexpected(*queue.ReadError());
  }
  return read.Finish();
}

}  // namespace cv::httpclient
