// The Prometheus text exposition format, version 0.0.4: what the collection answer carries.
#pragma once

#include <string>
#include <vector>

#include "metrics/family.h"

namespace cv::metrics {

// The content type of WriteText's output.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Appends the families in the order given, each as HELP, TYPE and its samples in the order given;
// a family without samples is left out. Labels are written in the order of each sample, and a
// histogram sample gets its "le" label last and a "+Inf" bucket equal to its count.
void WriteText(const std::vector<MetricFamily>& families, std::string& out);

// Shortest text that reads back as the same double, with an exponent below 1e-4 and from 1e6 on
// (1e+06, 1.5e-05), as Prometheus writes sample values and bucket bounds; NaN, +Inf, -Inf.
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

}  // namespace cv::metrics
