// Target expressions of demo-graphite's render endpoint: paths with globs, a few functions, the
// maxDataPoints consolidation and the JSON answer, shaped as graphite-web shapes them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "series.h"

namespace demo {

struct RenderError {
  int status = 400;
  std::string message;
};

// Graphite's time forms: epoch seconds, "now", and offsets such as -6h, -30min, now-1d, +5s.
std::expected<int64_t, std::string> ParseTime(std::string_view text, int64_t now);

// Series of one target over (from, until].
std::expected<std::vector<Series>, RenderError> Evaluate(std::string_view target, int64_t from,
                                                         int64_t until);

// Averages runs of points so that at most max_points remain (graphite-web's rule, with its nudge).
void Consolidate(Series& series, int64_t time_range, int64_t max_points);

// Appends the render JSON of the series to out.
void AppendRenderJson(std::string& out, const std::vector<Series>& series);

// The tag names and values that autocomplete offers, for the series selected by the expressions
// (all tagged series when there are none).
std::vector<std::string> TagNames(const std::vector<std::string>& exprs, std::string_view prefix,
                                  size_t limit);
std::vector<std::string> TagValues(const std::vector<std::string>& exprs, std::string_view tag,
                                   std::string_view prefix, size_t limit);

}  // namespace demo
