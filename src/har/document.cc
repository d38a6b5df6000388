/*
 * Turns recorded entries into one compact JSON document, and measures and encodes the texts that
 * go into it. WriteDocument opens the log object and hands each entry in turn to writers that emit
 * keys in a fixed order straight into one output string. Whether a body goes out as plain text or
 * Base64 is decided when its BodyText is built, so writing only follows that flag.
 * JSONStringLength predicts the size of an encoded string without building it, so its escape
 * widths have to agree with the JSON writer's HTML-escaping mode.
 */
#include "har/document.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/strings.h"

namespace cv::har {

namespace {

// Width of the UTF-8 sequence that starts at s[i], or 0 when the bytes there are not a valid one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Width(std::string_view s, size_t i, uint32_t& rune) {
  // Expects a non-ASCII lead byte: ASCII also yields 0 here, because the caller deals with it
  // first. Bytes 0x80 to 0xBF are continuations, 0xC0 and 0xC1 could only start overlong forms,
  // and 0xF5 and up would pass U+10FFFF. `rune` is meaningful only when the result is not 0.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t width = 0;
  uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
  // inside the string.
  if (i + width > s.size()) return 0;
  for (size_t k = 1; k < width; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms that the lead byte alone does not reveal: E0 80 80 decodes to 0,
  // below 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return width;
}

void writeNameValues(json::Writer& w, const std::vector<NameValue>& list) {
  w.BeginArray();
  for (const NameValue& nv : list) {
    w.BeginObject().Key("name").String(nv.name).Key("value").String(nv.value).EndObject();
  }
  w.EndArray();
}

// Adds its keys to an object the caller has already opened. A BodyText without data is written as
// an empty "text".
void writeText(json::Writer& w, const BodyText& text) {
  if (!text.IsBase64()) {
    w.Key("text").String(text.View());
    return;
  }
  w.Key("text").String(Base64(text.View()));
  w.Key("encoding").String("base64");
}

// Fractions are kept: 1,500,000 ns gives 1.5.
double millis(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count()) / 1e6;
}

void writeRequest(json::Writer& w, const HARRequest& r) {
  w.BeginObject();
  w.Key("method").String(r.method);
  w.Key("url").String(r.url);
  w.Key("httpVersion").String(r.http_version);
  w.Key("headers");
  writeNameValues(w, r.headers);
  w.Key("queryString");
  writeNameValues(w, r.query_string);
  w.Key("cookies");
  writeNameValues(w, r.cookies);
  // The key is left out altogether when the request has no post data, while the sizes below are
  // written even at their default of -1.
  if (r.post_data) {
    w.Key("postData").BeginObject().Key("mimeType").String(r.post_data->mime_type);
    writeText(w, r.post_data->text);
    w.EndObject();
  }
  w.Key("bodySize").Int(r.body_size);
  w.Key("headersSize").Int(r.headers_size);
  w.EndObject();
}

void writeResponse(json::Writer& w, const HARResponse& r) {
  w.BeginObject();
  w.Key("status").Int(r.status);
  w.Key("statusText").String(r.status_text);
  w.Key("httpVersion").String(r.http_version);
  w.Key("headers");
  writeNameValues(w, r.headers);
  w.Key("cookies");
  writeNameValues(w, r.cookies);
  w.Key("content").BeginObject();
  w.Key("size").Int(r.content.size);
  w.Key("mimeType").String(r.content.mime_type);
  writeText(w, r.content.text);
  w.EndObject();
  w.Key("redirectURL").String(r.redirect_url);
  w.Key("bodySize").Int(r.body_size);
  w.Key("headersSize").Int(r.headers_size);
  w.EndObject();
}

void writeQueryInfo(json::Writer& w, const QueryInfo& q) {
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("kind").String(q.kind);
  // Empty texts are omitted rather than written as "". The frame and row counts are written even
  // when zero, and the truncation flags only when true.
  auto optional_text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  optional_text("datasourceUid", q.datasource_uid);
  optional_text("datasourceType", q.datasource_type);
  optional_text("datasourceName", q.datasource_name);
  optional_text("refId", q.ref_id);
  if (!q.args.empty()) {
    w.Key("args").BeginArray();
    for (const std::string& a : q.args) w.String(a);
    w.EndArray();
  }
  if (q.statement_truncated) w.Key("statementTruncated").Bool(true);
  if (q.args_truncated) w.Key("argsTruncated").Bool(true);
  w.Key("frameCount").Int(q.frame_count);
  w.Key("rowCount").Int(q.row_count);
  optional_text("error", q.error);
  w.EndObject();
}

void writeEntry(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Key("startedDateTime").String(FormatRFC3339Nano(e.started));
  w.Key("time").Double(millis(e.duration));
  w.Key("request");
  writeRequest(w, e.request);
  w.Key("response");
  writeResponse(w, e.response);
  w.Key("cache").BeginObject().EndObject();
  w.Key("timings").BeginObject();
  // Only the total duration is known, so all of it goes to "wait"; the three parts then still add
  // up to "time".
  w.Key("send").Double(0).Key("wait").Double(millis(e.duration)).Key("receive").Double(0);
  w.EndObject();
  if (!e.comment.empty()) w.Key("comment").String(e.comment);
  // The leading underscore marks a custom field in HAR, so readers that do not know it can ignore
  // it.
  if (e.query) {
    w.Key("_query");
    writeQueryInfo(w, *e.query);
  }
  w.EndObject();
}

}  // namespace

// A length past the end is clamped to the data's size, and null data gives an empty text that is
// not Base64. A prefix that ends inside a multi-byte character is not valid UTF-8, so it is marked
// for Base64.
BodyText BodyText::Of(std::shared_ptr<const std::string> data, size_t length) {
  BodyText t;
  if (data == nullptr) return t;
  // The size is read before `data` is moved from, and both fields must be set before View() is
  // used for the UTF-8 check.
  t.length = std::min(length, data->size());
  t.data = std::move(data);
  t.base64 = !ValidUtf8(t.View());
  return t;
}

BodyText BodyText::Of(std::string text) {
  // Taken first, because the next line moves the string's contents away.
  const size_t length = text.size();
  return Of(std::make_shared<const std::string>(std::move(text)), length);
}

// Walks the text once and allocates nothing. For the three characters a<" the sum is 2 for the
// quotes, then 1, 6 and 2, giving 11.
size_t JSONStringLength(std::string_view s) {
  // Encoded width of each ASCII byte; bodies are mostly plain ASCII, so this loop is the hot one.
  static constexpr auto kAsciiWidth = [] {
    std::array<uint8_t, 128> w{};
    for (size_t c = 0; c < 128; ++c) w[c] = c < 0x20 ? 6 : 1;
    for (char c : std::string_view("\b\t\n\f\r\"\\")) w[static_cast<size_t>(c)] = 2;
    for (char c : std::string_view("&<>")) w[static_cast<size_t>(c)] = 6;
    return w;
  }();
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      n += kAsciiWidth[c];
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t width = utf8Width(s, i, rune);
    // Steps over one byte only, so each bad byte counts on its own and decoding resumes at the
    // next one: FF FF adds 12.
    if (width == 0) {
      n += 6;
      ++i;
      continue;
    }
    n += (rune == 0x2028 || rune == 0x2029 || rune == 0xFFFD) ? 6 : width;
    i += width;
  }
  return n;
}

std::string FormatRFC3339Nano(Instant t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so an instant before 1970 still has a non-negative time
  // of day: one nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    // `digits` is the padded width and shrinks with each dropped zero. 123400000 becomes 1234 with
    // width 4, written .1234; 5000000 becomes 5 with width 3, written .005. Zero is excluded
    // above, as the loop would never end on it.
    int digits = 9;
    while (frac % 10 == 0) frac /= 10, --digits;
    out += fmt::format(".{:0{}}", frac, digits);
  }
  out += 'Z';
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three input bytes give four characters, rounded up to a whole group: 4 bytes need 8. The
  // callback fills exactly that many, so the buffer need not be zeroed first.
  out.resize_and_overwrite((bytes.size() + 2) / 3 * 4, [&](char* p, size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
      *p++ = kAlphabet[v >> 18], *p++ = kAlphabet[(v >> 12) & 63];
      *p++ = kAlphabet[(v >> 6) & 63], *p++ = kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // One or two bytes are left over. Missing bits are taken as zero and '=' fills the group, so
    // "M" becomes "TQ==".
    if (rest > 0) {
      const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
      *p++ = kAlphabet[v >> 18], *p++ = kAlphabet[(v >> 12) & 63];
      *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      *p++ = '=';
    }
    return size;
  });
  return out;
}

std::string WriteDocument(const std::vector<Entry>& entries) {
  std::string out;
  // The escaping option has to stay in step with JSONStringLength, which counts & < > as six
  // characters.
  json::Writer w(out, {.escape_html = true});
  w.BeginObject().Key("log").BeginObject();
  w.Key("version").String("1.2");
  w.Key("creator").BeginObject().Key("name").String("corvane-plugin-sdk");
  w.Key("version").String("1.0").EndObject();
  w.Key("entries").BeginArray();
  for (const Entry& e : entries) writeEntry(w, e);
  w.EndArray();
  w.EndObject().EndObject();
  return out;
}

}  // namespace cv::har
