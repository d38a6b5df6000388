// What the two readers of a render answer share: the one-pass scanner of graphite-web's list form
// (render_scan.cc) and the general reader of every shape (render_general.cc). Both build frames
// the same way, against the same cost bound, and read strings the same way, so that they agree
// on every answer. Not thread-safe: one reader per parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "data/frame.h"
#include "data/vector.h"
#include "graphite/render_parse.h"

namespace graphite::internal {

inline bool IsJsonSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The member names of a series are matched without regard to ASCII case; `want` is lower case.
inline bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != want[i]) return false;
  }
  return true;
}

// The body is the one word null, which decodes as no series at all.
bool IsNullDocument(std::string_view body);

// The JSON string at p (its opening quote), unescaped into out; the position after its closing
// quote, or nullptr when the text is no valid string (bad escape, control character, bytes that
// are not UTF-8). A \u escape of half a surrogate pair without its other half becomes U+FFFD:
// graphite-web writes the bytes of a file name that is not UTF-8 that way ("a.caf\udce9"), and one
// such name must not lose the whole answer. Both readers use this, so they agree on every string.
const char* ReadJsonString(const char* p, const char* end, std::string& out);

// One tag of a series, kept until the object ends because "target" may come after "tags".
struct PendingTag {
  std::string key;
  std::optional<std::string> text;  // nullopt: no label unless the key is "name"
};

// The label text of a number tag: its plain decimal form. Infinities have none, and get no label.
std::optional<std::string> NumberTagText(double d);

// The frames of one answer as either reader builds them: one frame per series, what they cost
// against the bound of the body's size, and the first point that cannot become a row. The point
// list scanner lives with the scanner (render_scan.cc); the general reader uses it too, for the
// point lists in the common form.
class SeriesBuilder {
 public:
  SeriesBuilder(std::string_view ref_id, size_t body_size);

  std::optional<cv::Error> TakePointError() { return std::move(point_error_); }
  const std::optional<cv::Error>& LimitError() const { return limit_error_; }

  // The body read so far: its size bounds what the series read from it may cost.
  void SetBodySize(size_t size);

 protected:
  // Adds what a piece of the answer will cost; false, with the limit error recorded, once the
  // answer as a whole costs more than its size allows.
  bool charge(size_t bytes);
  // The rows, the frame around them and the target's copies (display name, name label); the tags
  // were charged as they were read.
  static size_t frameCost(const cv::data::Frame& frame, const std::string& target,
                          const std::vector<PendingTag>& tags, bool has_tags);
  bool chargeTag(const PendingTag& tag);

  std::shared_ptr<cv::data::Frame> newFrame() const;
  static void finishFrame(cv::data::Frame& frame, std::string target,
                          const std::vector<PendingTag>& tags, bool has_tags);

  // The whole seconds of a point's timestamp; false, with the first such error recorded, when
  // the point cannot become a row.
  [[gnu::noinline]] bool rowSeconds(double ts, bool ts_valid, int64_t& out);

  // The whole datapoints text in the common form; false (columns then undefined) otherwise.
  bool scanPoints(std::string_view text, cv::data::Column<cv::data::Time>& times,
                  cv::data::NullableColumn<double>& values);
  // A point list starting at p; the position after its ']', or nullptr when it is not in the
  // common form (the columns then hold no meaningful rows).
  const char* scanPointsAt(const char* p, cv::data::Column<cv::data::Time>& times,
                           cv::data::NullableColumn<double>& values);

  std::string_view ref_id_;
  std::optional<cv::Error> point_error_;
  std::optional<cv::Error> limit_error_;
  size_t row_hint_ = 0;
  size_t cost_ = 0;
  size_t budget_;
  size_t body_size_;
};

// Ends a parse: a limit error or a point error leaves no frames.
void Settle(RenderParse& result, SeriesBuilder& series);

}  // namespace graphite::internal
