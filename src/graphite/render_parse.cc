// What both readers of a render answer share (render_parse_internal.h): strings, number tags,
// and the frames of the series with what they may cost.
#include "graphite/render_parse.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"
#include "data/field.h"
#include "data/frame_meta.h"
#include "data/vector.h"
#include "errsource/errsource.h"
#include "graphite/null_float.h"
#include "graphite/render_parse_internal.h"

namespace graphite::internal {
namespace {

using cv::data::Time;

// An instant holds int64 nanoseconds, so whole seconds beyond this cannot be represented.
constexpr double kMaxUnixSeconds = 9223372036.0;

// What the frames of an answer may cost, in memory while they are built and again as encoded
// Arrow files, is bounded by its size: a few bytes such as {} or "a":1 must not turn into a frame
// or a label of a kilobyte each (the 2 GiB message limit, the process's memory). The allowance
// keeps answers of many short series, such as a wildcard over thousands of metrics with a point
// or two each, well inside.
constexpr size_t kCostPerBodyByte = 8;
constexpr size_t kCostAllowance = size_t{64} << 20;
// Measured: an encoded frame of one series without points is about 1.1 KB (schema and footer,
// each with the meta, config and labels texts). In memory the frame holds its meta and two
// fields (each with its config) inline; the columns, the shared pointer's block and the meta
// type text come on top.
constexpr size_t kEncodedFrameBytes = 1280;
constexpr size_t kFrameCost = kEncodedFrameBytes + sizeof(cv::data::Frame) +
                              2 * sizeof(cv::data::Field) + sizeof(cv::data::Column<Time>) +
                              sizeof(cv::data::NullableColumn<double>) + 64;
// A row: time and value in the columns (17 bytes) and in the Arrow file (16 and a bit).
constexpr size_t kRowCost = 34;
// A label: a map node holding two strings, and its quoted pair in the labels text.
constexpr size_t kLabelCost = 2 * sizeof(std::string) + 48 + 6;

size_t budgetFor(size_t body_size) {
  return kCostPerBodyByte * body_size + kCostAllowance;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// The four hex digits of a \u escape at p (just past the 'u'); false when they are not that.
bool readHex4(const char* p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool IsNullDocument(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && IsJsonSpace(body[i])) ++i;
  if (body.substr(i, 4) != "null") return false;
  for (i += 4; i < body.size(); ++i)
    if (!IsJsonSpace(body[i])) return false;
  return true;
}

const char* ReadJsonString(const char* p, const char* const end, std::string& out) {
  if (p >= end || *p != '"') return nullptr;
  ++p;
  out.clear();
  const char* run = p;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.append(run, p);
      return cv::ValidUtf8(out) ? p + 1 : nullptr;
    }
    if (c < 0x20) return nullptr;
    if (c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    if (++p >= end) return nullptr;
    switch (*p) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t unit = 0;
        if (!readHex4(p + 1, end, unit)) return nullptr;
        p += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (end - p >= 7 && p[1] == '\\' && p[2] == 'u' && readHex4(p + 3, end, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            p += 6;
          } else {
            appendUtf8(out, 0xFFFD);  // the next escape, if any, is read on its own
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          appendUtf8(out, 0xFFFD);
        } else {
          appendUtf8(out, unit);
        }
        break;
      }
      default:
        return nullptr;
    }
    run = ++p;
  }
  return nullptr;
}

std::optional<std::string> NumberTagText(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return FormatPlainFloat(d);
}

SeriesBuilder::SeriesBuilder(std::string_view ref_id, size_t body_size)
    : ref_id_(ref_id), budget_(budgetFor(body_size)), body_size_(body_size) {}

void SeriesBuilder::SetBodySize(size_t size) {
  body_size_ = size;
  budget_ = budgetFor(size);
}

bool SeriesBuilder::charge(size_t bytes) {
  cost_ += bytes;
  if (cost_ <= budget_) return true;
  if (!limit_error_) {
    limit_error_ = cv::errsource::DownstreamError(
        cv::NewError(fmt::format("Graphite's answer of {} bytes holds too many series or tags "
                                 "for its size: its frames would take more "
                                 "than {} bytes; narrow the query",
                                 body_size_, budget_)));
  }
  return false;
}

size_t SeriesBuilder::frameCost(const cv::data::Frame& frame, const std::string& target,
                                const std::vector<PendingTag>& tags, bool has_tags) {
  size_t cost = kFrameCost + kRowCost * frame.fields[0].Len() + 2 * target.size();
  if (has_tags) {
    for (const PendingTag& tag : tags)
      if (tag.key == "name") cost += target.size();
  }
  return cost;
}

bool SeriesBuilder::chargeTag(const PendingTag& tag) {
  return charge(kLabelCost + 2 * (tag.key.size() + (tag.text ? tag.text->size() : 0)));
}

// GCC 12 reports moving an empty std::optional<Labels> as a read of uninitialised memory (clang,
// which builds the fuzzers, has no such warning).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::shared_ptr<cv::data::Frame> SeriesBuilder::newFrame() const {
  auto frame = std::make_shared<cv::data::Frame>();
  frame->ref_id = std::string(ref_id_);
  cv::data::FrameMeta meta;
  meta.type = std::string(cv::data::kFrameTypeTimeSeriesMulti);
  frame->meta = std::move(meta);
  frame->fields.emplace_back("time", std::nullopt, std::make_unique<cv::data::Column<Time>>());
  frame->fields.emplace_back("value", cv::data::Labels{},
                             std::make_unique<cv::data::NullableColumn<double>>());
  return frame;
}
#pragma GCC diagnostic pop

void SeriesBuilder::finishFrame(cv::data::Frame& frame, std::string target,
                                const std::vector<PendingTag>& tags, bool has_tags) {
  cv::data::Labels labels;
  if (has_tags) {
    for (const PendingTag& tag : tags) {
      if (tag.key == "name") {
        labels[tag.key] = target.substr(0, target.find(';'));
      } else if (tag.text) {
        labels[tag.key] = *tag.text;
      } else {
        labels.erase(tag.key);  // a later duplicate without a text replaces the earlier one
      }
    }
  }
  cv::data::Field& value = frame.fields[1];
  value.labels = std::move(labels);
  cv::data::FieldConfig config;
  config.display_name_from_ds = std::move(target);
  value.config = std::move(config);
}

bool SeriesBuilder::rowSeconds(double ts, bool ts_valid, int64_t& out) {
  if (!ts_valid) {
    if (!point_error_) point_error_ = cv::NewError("failed to parse data point timestamp");
    return false;
  }
  const double seconds = std::trunc(ts);
  if (!(seconds >= -kMaxUnixSeconds && seconds <= kMaxUnixSeconds)) {
    if (!point_error_) {
      point_error_ = cv::NewError(fmt::format(
          "failed to parse data point timestamp: {} is outside the range of representable times",
          cv::FormatFloatG(ts)));
    }
    return false;
  }
  out = static_cast<int64_t>(seconds);
  return true;
}

void Settle(RenderParse& result, SeriesBuilder& series) {
  if (series.LimitError()) {
    result.point_error = series.LimitError();
  } else {
    result.point_error = series.TakePointError();
  }
  if (result.point_error) result.frames.clear();
}

}  // namespace graphite::internal
