/*
 * Builds archive entries from HTTP exchanges and reported statements and keeps them until a
 * document is asked for. For an exchange, the response body is drained into a shared string and
 * the caller's body is replaced by a reader that replays it. AddEntry and AddQueryInteraction fill
 * their entry without the lock; append then weighs it against the total limit and stores it under
 * the mutex. ToHARString copies the entries under the same mutex and writes the document after
 * releasing it.
 */
#include "har/buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/json_writer.h"
#include "core/url.h"
#include "har/redact.h"

namespace cv::har {

namespace {

// A declared length steers only the first reservation, so a response that announces a huge body
// makes the drain set aside 4 MiB plus one byte at most; longer bodies grow as their bytes arrive.
constexpr size_t kMaxReserve = (size_t{4} << 20) + 1;
constexpr size_t kFirstChunk = 32 * 1024;

// Replays what a drain read, then whatever the drained body still has to say: its read error, the
// rest of its bytes, or its end.
class ReplayBody final : public httpclient::BodyReader {
 public:
  ReplayBody(std::shared_ptr<const std::string> head, httpclient::BodyPtr rest,
             std::optional<Error> failure)
      : head_(std::move(head)), rest_(std::move(rest)), failure_(std::move(failure)) {}
  // Close leaves rest_ in place, so an explicit Close followed by destruction closes the rest
  // twice; the wrapped reader has to accept that.
  ~ReplayBody() override { Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    // Answered first, so an empty buffer neither moves the offset nor brings out the stored error
    // early.
    if (out.empty()) return 0;
    if (head_ && offset_ < head_->size()) {
      const size_t n = std::min(out.size(), head_->size() - offset_);
      std::memcpy(out.data(), head_->data() + offset_, n);
      offset_ += n;
      return n;
    }
    // Reached only once the head is used up. The error is copied, not moved, so every later read
    // reports it again.
    if (failure_) return Unexpected(*failure_);
    if (rest_) return rest_->Read(ctx, out);
    return 0;
  }
  void Close() override {
    if (rest_) rest_->Close();
  }

 private:
  std::shared_ptr<const std::string> head_;
  size_t offset_ = 0;
  httpclient::BodyPtr rest_;
  std::optional<Error> failure_;
};

// The payload that the total limit counts: the archive's texts of bodies, arguments and errors,
// each as long as it is when written.
int64_t textLength(const BodyText& t) {
  // Each started group of 3 bytes becomes 4 characters, plus 2 quotes: 10 bytes give 4 groups, 16
  // characters, 18 in all.
  if (t.IsBase64()) return static_cast<int64_t>((t.length + 2) / 3 * 4 + 2);
  return static_cast<int64_t>(JSONStringLength(t.View()));
}

// An empty text still counts 2 for its quotes, so an entry weighs something even after
// dropPayload. The entry's comment is not counted.
int64_t payloadOf(const Entry& e) {
  int64_t n = textLength(e.response.content.text);
  if (e.request.post_data) n += textLength(e.request.post_data->text);
  if (e.query) {
    if (!e.query->error.empty()) n += static_cast<int64_t>(JSONStringLength(e.query->error));
    for (const std::string& a : e.query->args) n += static_cast<int64_t>(JSONStringLength(a));
  }
  return n;
}

// Only texts and arguments go; URL, headers, sizes and the query error stay, so the entry still
// shows that the exchange took place. The truncation flag is raised only when there were arguments
// to drop.
void dropPayload(Entry& e) {
  e.response.content.text = BodyText{};
  if (e.request.post_data) e.request.post_data->text = BodyText{};
  if (e.query && !e.query->args.empty()) {
    e.query->args.clear();
    e.query->args_truncated = true;
  }
}

std::string interactionURL(const Interaction& i) {
  const std::string_view kind = i.Kind;
  std::string_view scheme = kind.substr(0, kind.find('.'));
  if (scheme.empty()) scheme = kind;
  if (scheme.empty()) scheme = "query";
  std::string out(scheme);
  out += "://";
  out += i.DatasourceType.empty() ? std::string_view("datasource") : i.DatasourceType;
  out += '/';
  out += url::Escape(i.DatasourceUID, url::Encoding::kPath);
  if (!i.RefID.empty()) out += "?refId=" + url::QueryEscape(i.RefID);
  return out;
}

}  // namespace

// Both limits are positive from here on, which the casts to size_t in the other methods rely on.
Buffer::Buffer(int64_t max_body_bytes, int64_t max_total_bytes)
    : max_body_(max_body_bytes > 0 ? max_body_bytes : kDefaultMaxBodyBytes),
      max_total_(max_total_bytes > 0 ? max_total_bytes : kDefaultMaxTotalBytes) {}

CapturedBody Buffer::DrainRequestBody(const httpclient::Request& req) const {
  CapturedBody out;
  if (req.body.empty()) return out;
  const size_t limit = static_cast<size_t>(max_body_);
  out.length = std::min(req.body.size(), limit);
  out.incomplete = req.body.size() > limit;
  out.data = std::make_shared<const std::string>(req.body.substr(0, out.length));
  return out;
}

CapturedBody Buffer::DrainBody(const Context& ctx, httpclient::BodyPtr& body,
                               int64_t size_hint) const {
  CapturedBody out;
  if (!body) return out;
  const size_t limit = static_cast<size_t>(max_body_);
  // With a limit of 100, a body of 100 bytes leaves room for one more read, which returns 0 and
  // proves the end. A body of 101 fills the buffer, and the loop stops without having seen an end.
  const size_t cap = limit + 1;
  std::string buf;
  // The byte added to the hint leaves space for the read that finds the end, so a correctly
  // declared body needs no second allocation. A negative hint means the length is unknown.
  buf.reserve(std::min(
      {size_hint >= 0 ? static_cast<size_t>(size_hint) + 1 : kFirstChunk, kMaxReserve, cap}));
  std::optional<Error> failure;
  bool at_end = false;
  while (!at_end && !failure && buf.size() < cap) {
    // The size is below cap inside the loop, so the new capacity always exceeds it and Read gets
    // at least one byte of room. With an empty span, a result of 0 would be mistaken for the end
    // of the body.
    if (buf.size() == buf.capacity())
      buf.reserve(std::min(cap, std::max(buf.size() * 2, kFirstChunk)));
    const size_t have = buf.size();
    const size_t room = std::min(buf.capacity(), cap) - have;
    // Reads straight into the string's spare capacity without zeroing it first. The callback
    // returns the new size, so a failed read keeps just the bytes of earlier reads.
    buf.resize_and_overwrite(have + room, [&](char* p, size_t) {
      auto n = body->Read(ctx, std::span<char>(p + have, room));
      if (!n) {
        failure = n.error();
        return have;
      }
      at_end = *n == 0;
      return have + *n;
    });
  }
  auto data = std::make_shared<const std::string>(std::move(buf));
  out.data = data;
  // Has to be tested before at_end, which is also false after a failed read; otherwise the error
  // would be taken for a body over the limit and lost.
  if (failure) {
    out.length = data->size();
    out.incomplete = true;
    body->Close();
    body = std::make_unique<ReplayBody>(std::move(data), nullptr, std::move(failure));
  } else if (!at_end) {
    // The loop filled the buffer to cap, so data holds limit + 1 bytes. The extra one stays out of
    // the capture but is replayed to the caller.
    out.length = limit;
    out.incomplete = true;
    // The old body moves into the new reader unclosed, because the caller still has to read the
    // rest from it.
    body = std::make_unique<ReplayBody>(std::move(data), std::move(body), std::nullopt);
  } else {
    out.length = data->size();
    body->Close();
    body = std::make_unique<ReplayBody>(std::move(data), nullptr, std::nullopt);
  }
  return out;
}

BodyText Buffer::cut(std::shared_ptr<const std::string> data, size_t length) const {
  return BodyText::Of(std::move(data), std::min(length, static_cast<size_t>(max_body_)));
}

void Buffer::AddEntry(const Context& ctx, const httpclient::Request& req,
                      const CapturedBody& req_body, Result<httpclient::Response>& result,
                      Instant start, std::chrono::nanoseconds duration) {
  Entry e;
  e.started = start;
  e.duration = duration;
  HARRequest& r = e.request;
  r.method = req.method;
  r.url = RedactURL(req.url);
  r.http_version = "HTTP/1.1";  // the transport speaks HTTP/1.1 only
  r.headers = HeaderPairs(req.header);
  r.query_string = QueryPairs(req.url);
  r.cookies = RequestCookies(req.header);
  // An empty body gets no post_data, and its body_size below is 0; -1 marks a size that is not
  // known because the capture is incomplete.
  if (req_body.length > 0) {
    r.post_data = PostData{req.header.Get("Content-Type"), cut(req_body.data, req_body.length)};
  }
  r.body_size = req_body.incomplete ? -1 : static_cast<int64_t>(req_body.length);

  HARResponse& out = e.response;
  // The response keeps its defaults here, status 0 and body size -1, and the error text goes into
  // the entry's comment.
  if (!result) {
    e.comment = "transport error: " + result.error().Text();
    append(std::move(e));
    return;
  }
  httpclient::Response& resp = *result;
  // Replaces the body inside `result`, and returns only after the body has ended, failed or passed
  // the limit, so a slow body holds up this call.
  const CapturedBody body = DrainBody(ctx, resp.body, resp.content_length);
  out.status = resp.status_code;
  out.status_text = resp.status;
  out.http_version = resp.proto;
  out.headers = HeaderPairs(resp.header);
  out.cookies = ResponseCookies(resp.header);
  out.content.size = static_cast<int64_t>(body.length);
  out.content.mime_type = resp.header.Get("Content-Type");
  if (body.length > 0) out.content.text = cut(body.data, body.length);
  out.redirect_url = resp.header.Get("Location");
  out.body_size = body.incomplete ? -1 : static_cast<int64_t>(body.length);
  append(std::move(e));
}

void Buffer::AddQueryInteraction(const Interaction& i) {
  Entry e;
  e.started = i.StartedAt;
  e.duration = i.Duration;
  HARRequest& r = e.request;
  r.method = "QUERY";
  r.url = interactionURL(i);
  const size_t kept = std::min(i.Statement.size(), static_cast<size_t>(max_body_));
  r.post_data =
      PostData{"application/sql",
               cut(std::make_shared<const std::string>(i.Statement.substr(0, kept)), kept)};
  // The size is that of the statement as reported, even when the text above was cut at the body
  // limit; -1 means the source had already shortened it.
  r.body_size = i.StatementTruncated ? -1 : static_cast<int64_t>(i.Statement.size());

  HARResponse& out = e.response;
  if (i.Err.empty()) {
    std::string counts;
    json::Writer w(counts);
    w.BeginObject().Key("frameCount").Int(i.FrameCount).Key("rowCount").Int(i.RowCount).EndObject();
    out.status = 200;
    out.status_text = "OK";
    out.content.size = static_cast<int64_t>(counts.size());
    out.content.mime_type = "application/json";
    // Sizes are taken before the next line moves `counts` away.
    out.body_size = out.content.size;
    out.content.text = BodyText::Of(std::move(counts));
  } else {
    e.comment = "query error: " + i.Err;
  }
  e.query = QueryInfo{i.Kind, i.DatasourceUID,      i.DatasourceType, i.DatasourceName, i.RefID,
                      i.Args, i.StatementTruncated, i.ArgsTruncated,  i.FrameCount,     i.RowCount,
                      i.Err};
  append(std::move(e));
}

void Buffer::append(Entry entry) {
  int64_t payload = payloadOf(entry);
  std::lock_guard lock(mu_);
  // An entry is never refused, only stripped. With a limit of 100 and 90 retained, a payload of 30
  // is dropped, yet a later entry of 8 may still be kept whole. The stripped weight is added too,
  // so the total can end slightly above the limit.
  if (retained_ + payload > max_total_) {
    dropPayload(entry);
    payload = payloadOf(entry);
  }
  retained_ += payload;
  entries_.push_back(std::move(entry));
}

size_t Buffer::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int64_t Buffer::Retained() const {
  std::lock_guard lock(mu_);
  return retained_;
}

Result<std::string> Buffer::ToHARString() const {
  std::vector<Entry> snapshot;
  {
    std::lock_guard lock(mu_);
    // Copying an entry shares its body bytes through their pointers, which keeps the time under
    // the lock short; writers can go on while the document is written.
    snapshot = entries_;
  }
  try {
    return WriteDocument(snapshot);
  } catch (const std::bad_alloc&) {
    // A capture must never cost the query its own answer.
    return Unexpected(NewError("har: not enough memory to write the document"));
  } catch (const std::length_error&) {
    return Unexpected(NewError("har: document too large to write"));
  }
}

}  // namespace cv::har
