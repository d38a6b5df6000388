#include "httpclient/http.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/strings.h"
#include "httpclient/bytes_internal.h"
#include "httpclient/read_all_internal.h"

namespace cv::httpclient {

namespace {

// Most names arrive canonical already; checking costs no allocation, unlike canonicalising. Every
// header lookup of every request checks, so eight bytes at a time: letters, digits and dashes
// only, upper case exactly where a word starts (the first byte and each one after a dash).

// The bytes among `live` that break that form; `first` is the high bit of byte 0 when that byte
// starts a word.
uint64_t nonCanonicalBytes(uint64_t x, uint64_t live, uint64_t first) {
  using namespace internal;
  const uint64_t ascii = ~x & kByteHighs;
  const uint64_t low = x & ~kByteHighs;
  const uint64_t lower = BytesWithin(low, 'a', 'z') & ascii;
  const uint64_t upper = BytesWithin(low, 'A', 'Z') & ascii;
  const uint64_t digit = BytesWithin(low, '0', '9') & ascii;
  const uint64_t dash = BytesEqual(low, '-') & ascii;
  const uint64_t starts = first | (dash << 8);
  return (~(lower | upper | digit | dash) | (upper & ~starts) | (lower & starts)) & live;
}

bool isCanonical(std::string_view name) {
  using namespace internal;
  const char* p = name.data();
  const size_t n = name.size();
  if (n == 0) return false;
  if (n < 8) {
    const uint64_t live = kByteHighs & ((uint64_t{1} << (8 * n)) - 1);
    return nonCanonicalBytes(LoadPartialWord(p, n), live, 0x80) == 0;
  }
  uint64_t first = 0x80;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (nonCanonicalBytes(LoadWord(p + i), kByteHighs, first) != 0) return false;
    first = p[i + 7] == '-' ? 0x80 : 0;
  }
  // The last eight bytes, overlapping some already checked, which pass again.
  return i == n ||
         nonCanonicalBytes(LoadWord(p + n - 8), kByteHighs, p[n - 9] == '-' ? 0x80 : 0) == 0;
}

// `name` itself when canonical (no copy), else its canonical form kept in `scratch`.
std::string_view canonical(std::string_view name, std::string& scratch) {
  if (isCanonical(name)) return name;
  scratch = CanonicalHeaderKey(name);
  return scratch;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  std::string scratch;
  auto it = map_.find(canonical(name, scratch));
  return it == map_.end() ? nullptr : &it->second;
}

std::vector<std::string>& Header::slot(std::string_view name) {
  std::string scratch;
  return slotOfKey(canonical(name, scratch));
}

std::vector<std::string>& Header::slotOfKey(std::string_view key) {
  auto it = map_.lower_bound(key);
  if (it == map_.end() || it->first != key)
    it = map_.emplace_hint(it, std::string(key), std::vector<std::string>{});
  return it->second;
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = slot(name);
  values.clear();
  values.push_back(std::move(value));
}

bool Header::SetIfAbsent(std::string_view name, std::string_view value) {
  std::string scratch;
  return setIfAbsentKey(canonical(name, scratch), value);
}

bool Header::setIfAbsentKey(std::string_view key, std::string_view value) {
  auto it = map_.lower_bound(key);
  if (it != map_.end() && it->first == key) return false;
  std::vector<std::string> values;
  values.emplace_back(value);
  map_.emplace_hint(it, std::string(key), std::move(values));
  return true;
}

void Header::Add(std::string_view name, std::string value) {
  slot(name).push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  std::string scratch;
  auto it = map_.find(canonical(name, scratch));
  if (it != map_.end()) map_.erase(it);
}

namespace {

class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(const Context&, std::span<char> out) override {
    const size_t n = std::min(out.size(), data_.size() - offset_);
    std::memcpy(out.data(), data_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t offset_ = 0;
};

class FuncRoundTripper final : public RoundTripper {
 public:
  explicit FuncRoundTripper(RoundTripFunc fn) : fn_(std::move(fn)) {}
  Result<Response> RoundTrip(const Context& ctx, Request req) override {
    return fn_(ctx, std::move(req));
  }

 private:
  RoundTripFunc fn_;
};

constexpr size_t kFirstChunk = 64 * 1024;

}  // namespace

BodyPtr NewStringBody(std::string data) {
  return std::make_unique<StringBody>(std::move(data));
}

RoundTripperPtr NewRoundTripperFunc(RoundTripFunc fn) {
  return std::make_shared<FuncRoundTripper>(std::move(fn));
}

std::string BodyTooLargeError::Describe() const {
  return fmt::format("response body exceeds the limit of {} bytes", limit);
}

namespace internal {

InPlaceRead::InPlaceRead(std::string& out, size_t max_bytes, int64_t size_hint, size_t padding)
    : out_(out),
      start_(out.size()),
      max_bytes_(max_bytes),
      // One byte past the cap tells "exactly max_bytes" from "more than max_bytes".
      hard_cap_(max_bytes == std::numeric_limits<size_t>::max() ? max_bytes : max_bytes + 1),
      padding_(padding),
      want_(
          std::min(size_hint >= 0 ? static_cast<size_t>(size_hint) + 1 : kFirstChunk, hard_cap_)) {}

Result<bool> InPlaceRead::Run(const Context& ctx, BodyReader& body, const ReadObserver& after_read,
                              size_t stop_after) {
  while (total_ < hard_cap_) {
    if (total_ >= stop_after) return false;
    // Grow geometrically; resize_and_overwrite leaves the new bytes unwritten until the read fills
    // them, so a 200 MiB answer is written once, by the read itself, and never moves between two
    // reads into the same capacity.
    if (total_ >= want_) want_ = std::min(std::max(total_ * 2, total_ + kFirstChunk), hard_cap_);
    if (out_.capacity() < start_ + want_ + padding_) out_.reserve(start_ + want_ + padding_);
    // A read takes what the connection holds, up to its span: the span ends at stop_after, or
    // the whole body might come in one read before the caller sees any of it.
    const size_t span = std::min(want_, std::max(stop_after, total_ + 1)) - total_;
    Result<size_t> n = size_t{0};
    out_.resize_and_overwrite(start_ + want_, [&](char* data, size_t) {
      n = body.Read(ctx, std::span<char>(data + start_ + total_, span));
      return start_ + total_ + (n ? *n : 0);
    });
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    total_ += *n;
    if (after_read) after_read(out_);
  }
  return true;
}

void InPlaceRead::Append(std::string_view bytes) {
  const size_t size = out_.size();
  if (out_.capacity() < size + bytes.size() + padding_)
    out_.reserve(std::max(size * 2, size + bytes.size()) + padding_);
  out_.append(bytes);
  total_ += bytes.size();
}

Status InPlaceRead::Finish() {
  if (total_ > max_bytes_) {
    out_.resize(start_ + max_bytes_);
    return Unexpected(MakeError<BodyTooLargeError>(max_bytes_));
  }
  if (out_.capacity() - out_.size() < padding_) out_.reserve(out_.size() + padding_);
  return Ok();
}

}  // namespace internal

Status ReadAll(const Context& ctx, BodyReader& body, std::string& out, size_t max_bytes,
               int64_t size_hint, size_t padding, const ReadObserver& after_read) {
  internal::InPlaceRead read(out, max_bytes, size_hint, padding);
  Result<bool> ended = read.Run(ctx, body, after_read, std::numeric_limits<size_t>::max());
  if (!ended) return Unexpected(ended.error());
  return read.Finish();
}

}  // namespace cv::httpclient
