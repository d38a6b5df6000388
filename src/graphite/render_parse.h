// Graphite's render answer, parsed in place into frames: one frame per series, times and values
// written straight into the columns (no allocation per point). Both answer shapes are read: a
// list of series, and an object whose "series" member holds that list. Pure function of its input;
// safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "data/frame.h"

namespace graphite {

struct RenderParse {
  cv::data::Frames frames;
  // The list shape did not fit and the object shape was tried.
  bool tried_legacy = false;
  // Neither shape fits: the error of the object-shape attempt (which names the list-shape
  // problem too when the body is a list). frames is then empty.
  std::optional<cv::Error> decode_error;
  // The body decodes but a point cannot become a row ("failed to parse data point timestamp",
  // or a timestamp outside the range of representable times), or its frames would cost more than
  // a bounded multiple of the body's size (a downstream error that says so; the parse stops
  // there). frames is then empty.
  std::optional<cv::Error> point_error;
};

// `body` holds the JSON text in body.size() bytes and must have at least
// simdjson::SIMDJSON_PADDING bytes of spare capacity (httpclient::ReadAll leaves that when asked);
// the parser reads, and never writes, past the end. Each frame carries `ref_id`, the meta type
// "timeseries-multi", a "time" field and a nullable "value" field whose labels come from the
// series' tags and whose display name is the series' target.
RenderParse ParseRenderBody(const std::string& body, std::string_view ref_id);
RenderParse ParseRenderBody(std::string&& body, std::string_view ref_id) = delete;

// The parse of graphite-web's list shape while the body is still arriving: each series is read as
// soon as its text is complete, so that reading the rest of the body hides part of the parse. Feed
// it the body after every read; Finish gives exactly what ParseRenderBody(body, ref_id) gives for
// the whole body (whatever the early reading does not take, it reads through ParseRenderBody in
// the end). Not thread-safe; keeps no pointer into the body between calls, which may move it.
class RenderBodyStream {
 public:
  explicit RenderBodyStream(std::string_view ref_id);
  ~RenderBodyStream();
  RenderBodyStream(const RenderBodyStream&) = delete;
  RenderBodyStream& operator=(const RenderBodyStream&) = delete;

  // `body` holds every byte read so far, those of earlier calls unchanged, and has at least
  // simdjson::SIMDJSON_PADDING bytes of spare capacity.
  void Feed(const std::string& body);
  // `body` is the whole body, as for ParseRenderBody.
  RenderParse Finish(const std::string& body);
  // Series read so far; stays 0 once the early reading has given up.
  size_t SeriesRead() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same parse without the one-pass scanner of graphite-web's common form: every body goes
// through the general reader. For checks that both readers give the same result.
RenderParse ParseRenderBodyGeneral(const std::string& body, std::string_view ref_id);

}  // namespace graphite
