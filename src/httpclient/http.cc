#include "httpclient/http.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::httpclient {

namespace {

// Most names arrive canonical already; checking costs no allocation, unlike canonicalising. Every
// header lookup of every request checks, so it is a table walk.
constexpr std::array<uint8_t, 256> kNameClass = [] {
  std::array<uint8_t, 256> table{};  // 0: not in a canonical name
  for (int c = 'a'; c <= 'z'; ++c) table[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = 2;
  for (int c = '0'; c <= '9'; ++c) table[c] = 3;
  table['-'] = 4;
  return table;
}();

bool isCanonical(std::string_view name) {
  if (name.empty()) return false;
  bool upper_next = true;
  for (char ch : name) {
    const uint8_t k = kNameClass[static_cast<unsigned char>(ch)];
    // A word starts upper case and goes on lower case; digits fit anywhere.
    if (k == 0 || k == (upper_next ? 1 : 2)) return false;
    upper_next = k == 4;
  }
  return true;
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
  const std::string_view key = canonical(name, scratch);
  auto it = map_.lower_bound(key);
  if (it == map_.end() || it->first != key) it = map_.emplace_hint(it, std::string(key), std::vector<std::string>{});
  return it->second;
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = slot(name);
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) { slot(name).push_back(std::move(value)); }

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
