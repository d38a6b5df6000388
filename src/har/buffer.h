// The recording of one captured data query: the entries of its HTTP exchanges and reported query
// interactions, the capture of bodies without changing what the caller reads, the body and total
// size limits, and the HAR document built from it.
//
// A Buffer belongs to one captured call; the data source may make requests from several threads,
// so AddEntry, AddQueryInteraction, Len and ToHARString are safe to call concurrently. The drain
// operations work on the caller's own request or body and need no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "har/document.h"
#include "httpclient/http.h"

namespace cv::har {

inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{64} << 20;
inline constexpr int64_t kDefaultMaxTotalBytes = int64_t{256} << 20;

// What was captured of one body. `data` may hold one byte more than `length` (the byte that tells
// a body of exactly the limit from a longer one); the capture is data's first `length` bytes.
struct CapturedBody {
  std::shared_ptr<const std::string> data;  // null when nothing was read
  size_t length = 0;
  bool incomplete = false;  // cut at the body limit, or a read failed

  std::string_view View() const {
    return data ? std::string_view(*data).substr(0, length) : std::string_view();
  }
};

class Buffer {
 public:
  // A limit of 0 or less means the default (64 MiB per body, 256 MiB of payload in all).
  Buffer(int64_t max_body_bytes, int64_t max_total_bytes);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  int64_t MaxBodyBytes() const { return max_body_; }
  int64_t MaxTotalBytes() const { return max_total_; }

  // The first body-limit bytes of the request's in-memory body; incomplete when it is longer. The
  // request keeps its whole body.
  CapturedBody DrainRequestBody(const httpclient::Request& req) const;

  // Reads at most the body limit plus one byte of `body` (reserving for at most `size_hint` bytes,
  // capped at 4 MiB plus one) and replaces `body` by a reader that yields exactly what the old
  // one would have:
  //  - a read error: the bytes read so far, then that error on every later read; the old body is
  //    closed; the capture is incomplete;
  //  - more than the limit: everything read so far, then the rest of the old body (closing the
  //    new reader closes it); the capture is the first limit bytes and incomplete;
  //  - otherwise: the whole body from memory; the old body is closed.
  CapturedBody DrainBody(const Context& ctx, httpclient::BodyPtr& body, int64_t size_hint) const;

  // Appends the entry of one exchange. `result` is the response (whose body is drained as by
  // DrainBody, with the context `ctx`, and still yields all of its bytes to the caller) or the
  // transport error. `req` is the request as it was sent, its body captured in `req_body`.
  void AddEntry(const Context& ctx, const httpclient::Request& req, const CapturedBody& req_body,
                Result<httpclient::Response>& result, Instant start,
                std::chrono::nanoseconds duration);
  // Appends the entry of a statement that a data source reports.
  void AddQueryInteraction(const Interaction& interaction);

  size_t Len() const;
  // Bytes of payload (JSON-encoded texts of bodies, arguments and errors) kept so far.
  int64_t Retained() const;
  // The HAR 1.2 document of a snapshot of the entries. Fails only when the document cannot be
  // written; nothing of the buffer changes then.
  Result<std::string> ToHARString() const;

 private:
  BodyText cut(std::shared_ptr<const std::string> data, size_t length) const;
  void append(Entry entry);

  const int64_t max_body_;
  const int64_t max_total_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  int64_t retained_ = 0;
};

}  // namespace cv::har
