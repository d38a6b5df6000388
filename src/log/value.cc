/*
 * Turns an attribute value into its text and its JSON form, each by a visitor over the variant.
 * WriteJson reports by its result whether a form exists, and lists call it again for each element.
 * Raw JSON is first checked and compacted into a buffer of its own and reaches the writer only
 * when the whole text parsed.
 */
#include "log/value.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "core/strings.h"

namespace cv::log {

namespace {

// Checks raw JSON and appends it compacted, with the escapes the line uses for strings (HTML
// characters, U+2028/U+2029), as the host's encoder treats an already-encoded value. Bounded in
// depth so hostile nesting cannot exhaust the stack.
class RawJsonCompactor {
 public:
  // Keeps a view of the input and a reference to the output, so both must outlive the object.
  // After a failed Run the output may hold a partial copy.
  RawJsonCompactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  // The input must be exactly one value with optional space around it: for "{} x" parsing stops at
  // position 3 of 4, so the result is false. Empty input already fails in value().
  bool Run() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    return pos_ == in_.size();
  }

 private:
  // The outermost value has depth 0, so a value at depth 10000 is still taken and one at 10001 is
  // refused.
  static constexpr int kMaxDepth = 10000;

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // Near the end of the input substr gives a shorter piece, so "tru" compares unequal instead of
    // being read past its end. For "nullx" this succeeds, and the leftover x is refused by the
    // caller.
    if (in_.substr(pos_, word.size()) != word) return false;
    out_ += word;
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (depth > kMaxDepth || pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Any other character lands here as well and is refused, since a number needs a digit
        // after its optional minus.
        return number();
    }
  }

  bool container(int depth, char close, bool object) {
    out_ += in_[pos_++];
    skipSpace();
    // Empty containers are settled here because each turn of the loop demands an element. That is
    // also why "[1,]" fails: after the comma value() meets the bracket.
    if (pos_ < in_.size() && in_[pos_] == close) {
      out_ += in_[pos_++];
      return true;
    }
    while (true) {
      skipSpace();
      if (object) {
        if (pos_ >= in_.size() || in_[pos_] != '"' || !string()) return false;
        skipSpace();
        if (pos_ >= in_.size() || in_[pos_] != ':') return false;
        out_ += in_[pos_++];
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_++];
      out_ += c;
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  bool string() {
    const size_t start = pos_++;
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        // Here pos_ is just past the closing quote, so the length leaves out both quotes: for "ab"
        // starting at 0, pos_ is 4 and the body has 2 characters.
        std::string_view body = in_.substr(start + 1, pos_ - start - 2);
        return appendString(body);
      }
      // JSON forbids raw control characters in strings. The unsigned cast above keeps UTF-8 bytes
      // from 0x80 up from turning negative and being refused here.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= in_.size()) return false;
        const char e = in_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= in_.size() || !std::isxdigit(static_cast<unsigned char>(in_[pos_ + i])))
              return false;
          }
          // Moves from the u to the last hex digit; the shared increment below then steps past it.
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++pos_;
    }
    return false;
  }

  // Escapes stay as written; the characters the line must not carry raw are escaped.
  bool appendString(std::string_view body) {
    out_ += '"';
    for (size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      // Replacing single characters cannot split an escape, because string() has already refused a
      // backslash followed by any of these.
      if (c == '<') {
        out_ += "\\u003c";
      } else if (c == '>') {
        out_ += "\\u003e";
      } else if (c == '&') {
        out_ += "\\u0026";
      } else if (c == '\xe2' && i + 2 < body.size() && body[i + 1] == '\x80' &&
                 (body[i + 2] == '\xa8' || body[i + 2] == '\xa9')) {
        out_ += body[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        // U+2028 and U+2029 take three bytes in UTF-8 (E2 80 A8 and E2 80 A9); the loop's own
        // increment skips the third.
        i += 2;
      } else {
        out_ += c;
      }
    }
    out_ += '"';
    return true;
  }

  bool number() {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part, so "01" stops after the 0 and the remaining 1 makes
    // the caller fail.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // Copied digit for digit, never converted, so long integers and forms such as 1.0 keep their
    // spelling and precision.
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  std::string& out_;
  size_t pos_ = 0;
};

std::string floatText(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same float: 0.1f
  // gives "0.1", not the longer digits it would show once widened to double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

}  // namespace

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloatG(d); }
    std::string operator()(float f) const { return floatText(f); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const Error& e) const { return e.Text(); }
    std::string operator()(const RawJson& j) const { return j.text; }
    std::string operator()(const std::shared_ptr<const List>& list) const {
      std::string out;
      json::Writer w(out);
      w.BeginArray();
      for (const Value& v : *list) {
        // A float NaN writes nothing and returns false, so its text goes in as a string and a list
        // of just that value gives ["NaN"].
        if (!v.WriteJson(w)) w.String(v.Text());
      }
      w.EndArray();
      return out;
    }
  };
  return std::visit(Visitor{}, v_);
}

bool Value::WriteJson(json::Writer& w) const {
  struct Visitor {
    json::Writer& w;
    bool operator()(std::monostate) const { return w.Null(), true; }
    bool operator()(const std::string& s) const { return w.String(s), true; }
    bool operator()(int64_t i) const { return w.Int(i), true; }
    bool operator()(uint64_t u) const { return w.Uint(u), true; }
    // The finite test comes first, so for NaN or an infinity the writer is not called at all.
    bool operator()(double d) const { return std::isfinite(d) && (w.Double(d), true); }
    bool operator()(float f) const { return std::isfinite(f) && (w.Float(f), true); }
    bool operator()(bool b) const { return w.Bool(b), true; }
    bool operator()(std::chrono::nanoseconds d) const { return w.String(FormatDuration(d)), true; }
    bool operator()(const Error& e) const { return w.String(e.Text()), true; }
    bool operator()(const RawJson& j) const {
      std::string compact;
      // Only a starting size: compacting drops spaces, but a "<" in a string grows from one
      // character to six.
      compact.reserve(j.text.size());
      if (!RawJsonCompactor(j.text, compact).Run()) return false;
      w.Raw(compact);
      return true;
    }
    bool operator()(const std::shared_ptr<const List>& list) const {
      w.BeginArray();
      for (const Value& v : *list) {
        // The first element without a JSON form ends the list at once, leaving the array open in
        // the writer.
        if (!v.WriteJson(w)) return false;
      }
      w.EndArray();
      return true;
    }
  };
  return std::visit(Visitor{w}, v_);
}

}  // namespace cv::log
