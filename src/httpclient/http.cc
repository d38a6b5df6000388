#include "httpclient/http.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::httpclient {

namespace {

// Most names arrive canonical already; checking costs no allocation, unlike canonicalising.
bool isCanonical(std::string_view name) {
  bool upper_next = true;
  for (char c : name) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if ((upper_next && lower) || (!upper_next && upper)) return false;
    if (!lower && !upper && !(c >= '0' && c <= '9') && c != '-') return false;
    upper_next = c == '-';
  }
  return !name.empty();
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = isCanonical(name) ? map_.find(name) : map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = map_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = isCanonical(name) ? map_.find(name) : map_.find(CanonicalHeaderKey(name));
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

BodyPtr NewStringBody(std::string data) { return std::make_unique<StringBody>(std::move(data)); }

RoundTripperPtr NewRoundTripperFunc(RoundTripFunc fn) {
  return std::make_shared<FuncRoundTripper>(std::move(fn));
}

std::string BodyTooLargeError::Describe() const {
  return fmt::format("response body exceeds the limit of {} bytes", limit);
}

Status ReadAll(const Context& ctx, BodyReader& body, std::string& out, size_t max_bytes,
               int64_t size_hint, size_t padding) {
  const size_t start = out.size();
  // One byte past the cap tells "exactly max_bytes" from "more than max_bytes".
  const size_t hard_cap = max_bytes == std::numeric_limits<size_t>::max() ? max_bytes : max_bytes + 1;
  size_t want = size_hint >= 0 ? static_cast<size_t>(size_hint) + 1 : kFirstChunk;
  want = std::min(want, hard_cap);

  std::optional<Error> failure;
  size_t total = 0;
  bool at_end = false;
  while (!at_end && !failure && total < hard_cap) {
    // Grow geometrically; resize_and_overwrite leaves the new bytes unwritten until the body fills
    // them, so a 200 MiB answer is written once, by the read itself.
    const size_t room = std::max(want, total) - total;
    const size_t target = std::min(total + std::max<size_t>(room, 4096), hard_cap);
    if (out.capacity() < start + target + padding) out.reserve(start + target + padding);
    out.resize_and_overwrite(start + target, [&](char* data, size_t) {
      while (total < target) {
        auto n = body.Read(ctx, std::span<char>(data + start + total, target - total));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) {
          at_end = true;
          break;
        }
        total += *n;
      }
      return start + total;
    });
    want = total * 2;
  }
  if (failure) return Unexpected(*failure);
  if (total > max_bytes) {
    out.resize(start + max_bytes);
    return Unexpected(MakeError<BodyTooLargeError>(max_bytes));
  }
  if (out.capacity() - out.size() < padding) out.reserve(out.size() + padding);
  return Ok();
}

}  // namespace cv::httpclient
