/*
 * Appends collected metric families to a caller's string as Prometheus text. WriteText walks the
 * families and their samples, appendSeries writes one line for each number, and AppendFloat
 * formats both the values and the "le" bounds. Nothing is kept between calls and the string is not
 * cleared first, so one buffer can take several writes. Family and label names go out as they are;
 * just help texts and label values are escaped.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace cv::metrics {

namespace {

constexpr std::string_view typeWord(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

// HELP texts escape backslash and newline; label values also escape the double quote. Any other
// escape would be rejected by readers.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // In a HELP text a quote is an ordinary character and falls through to be copied as it is.
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// name{a="x",b="y"[,le="bound"]} value
void appendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const double* le, double value) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || le != nullptr) {
    out += '{';
    // Shared by the labels and "le", so that a histogram without labels gives {le="5"} with no
    // comma in front.
    bool first = true;
    for (const LabelPair& label : labels) {
      if (!first) out += ',';
      first = false;
      out.append(label.name);
      out += "=\"";
      appendEscaped(out, label.value, true);
      out += '"';
    }
    if (le != nullptr) {
      if (!first) out += ',';
      out += "le=\"";
      AppendFloat(out, *le);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendFloat(out, value);
  out += '\n';
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (v == 1) {
    out += '1';
    return;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  if (v == -1) {
    out += "-1";
    return;
  }
  // NaN and the infinities must leave before to_chars, whose text for them has no 'e' to split at.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form ("-1.2345e+06"), then laid out as plain
  // decimal when the exponent is in [-4, 6), as Go's 'g' with shortest precision does.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  // to_chars does not terminate its output, so the exponent is read within bounds.
  int exponent = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  // from_chars reads a minus sign but refuses a plus.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e_at);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // Shortest round-trip output has at most 17 significant digits, so 32 is enough.
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  const std::string_view d(digits, n);
  // 0.025 arrives as "2.5e-02": digits "25", exponent -2, so one zero follows "0." and the result
  // is "0.025".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(d);
    return;
  }
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  // 1200 arrives as "1.2e+03": two digits for four integer places, so two zeros are added.
  if (n <= int_digits) {
    out.append(d);
    out.append(int_digits - n, '0');
    return;
  }
  // 12.5 arrives as "1.25e+01": the point goes after the second of the digits "125".
  out.append(d.substr(0, int_digits));
  out += '.';
  out.append(d.substr(int_digits));
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

void WriteText(const std::vector<MetricFamily>& families, std::string& out) {
  for (const MetricFamily& family : families) {
    if (family.samples.empty()) continue;
    out += "# HELP ";
    out += family.name;
    out += ' ';
    appendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out.append(typeWord(family.type));
    out += '\n';
    for (const Sample& sample : family.samples) {
      if (family.type != MetricType::Histogram) {
        appendSeries(out, family.name, "", sample.labels, nullptr, sample.value);
        continue;
      }
      // Bucket counts must already be cumulative; nothing is summed here.
      for (const Bucket& bucket : sample.buckets) {
        appendSeries(out, family.name, "_bucket", sample.labels, &bucket.upper_bound,
                     static_cast<double>(bucket.cumulative_count));
      }
      // The "+Inf" bucket comes from the sample's count, so the buckets passed in must not hold
      // one of their own. It needs a variable because appendSeries takes the bound by pointer,
      // with null meaning no "le".
      const double inf = HUGE_VAL;
      appendSeries(out, family.name, "_bucket", sample.labels, &inf,
                   static_cast<double>(sample.count));
      appendSeries(out, family.name, "_sum", sample.labels, nullptr, sample.sum);
      appendSeries(out, family.name, "_count", sample.labels, nullptr,
                   static_cast<double>(sample.count));
    }
  }
}

}  // namespace cv::metrics
