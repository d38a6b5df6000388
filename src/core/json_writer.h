// A compact JSON writer with exact number forms: integers as decimal, floats in the shortest form
// that reads back to the same value, switching to exponent form below 1e-6 and from 1e21 on (the
// forms the host's readers expect). Strings are escaped as the host's JSON encoder escapes them,
// optionally with HTML-sensitive characters as \u003c, \u003e, \u0026. Invalid UTF-8 becomes
// U+FFFD. Commas are placed automatically. Not thread-safe; one writer per output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv::json {

class Writer {
 public:
  struct Options {
    bool escape_html = false;
  };
  // Appends to `out`, which the caller owns and may reuse.
  explicit Writer(std::string& out) : out_(out) {}
  Writer(std::string& out, Options options) : out_(out), options_(options) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // Non-finite values are written as null (JSON has no form for them); callers that need another
  // form check first.
  Writer& Double(double v);
  // Shortest float32 form.
  Writer& Float(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // Already-encoded JSON text, written as one value.
  Writer& Raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void beforeValue();
  std::string& out_;
  Options options_;
  // One entry per open container: true once it holds a value (so the next needs a comma).
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

// Escaped JSON string (with quotes) appended to out.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = false);
// A quoted JSON string with only the quote, the backslash and control characters escaped; every
// other byte, UTF-8 or not, is copied as it is.
void AppendQuotedBytes(std::string& out, std::string_view s);
// Shortest round-trip text of a float64 in the JSON number form above ("1e+21", "1e-7", "0.5").
void AppendDouble(std::string& out, double v);
void AppendFloat(std::string& out, float v);

}  // namespace cv::json
