// The data-source commands query, check and resource: each builds its request for one data source
// from the command line (URL, JSON settings, secrets, the host's configuration keys), sends it as
// the host does and prints the answer. They share the argument handling, so they live together.
//
//   cvhost query --url http://graphite:8080 --from now-1h '{"target":"a.b.*"}' ...
//   cvhost check --url http://graphite:8080
//   cvhost query --url http://graphite:8080 --settings '{"enableSecureSocksProxy":true}'
//       --config CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED=true --config ... '{"target":"a.b"}'
//   cvhost resource --url http://graphite:8080 --path metrics/find --query 'query=*'
//   cvhost sequence health --then check --url http://graphite:8080 --then shutdown
#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <grpcpp/client_context.h>

#include "commands.h"
#include "core/json_writer.h"
#include "pluginv2/backend.grpc.pb.h"

namespace cvhost::dscmd {

// ---- arguments ----

struct DataSourceArgs {
  std::string url;
  std::string settings = "{}";  // JSON data
  // Filled by --secure KEY=VALUE and copied into the decrypted secrets of the request; a repeated
  // key keeps its last value.
  std::map<std::string, std::string> secure;
  std::map<std::string, std::string> config;  // the host's configuration keys sent with the call
  int64_t id = 1;
  int64_t updated_ms = 1;
  std::string user = "admin";
  // --basic-auth USER:PASSWORD: the data source's basic authentication, as the host sends it.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::vector<std::string> rest;  // arguments that are not data-source flags
  // Values stay unparsed text here, and a repeated flag keeps its last value. Each command applies
  // its own defaults and conversions when it reads them.
  std::map<std::string, std::string> flags;  // --name value of the command's own flags
  std::vector<std::pair<std::string, std::string>> headers;  // --header K:V, in order
  // --raw-header K:V: header-map keys sent exactly as written (the HAR capture switch is one).
  std::vector<std::pair<std::string, std::string>> raw_headers;
  bool json_out = false;  // --json-out
};

// Parses the shared flags; `own` lists the command's flags that take a value. Fails with a message.
std::optional<std::string> ParseDataSourceArgs(std::span<const std::string> args,
                                               const std::vector<std::string>& own,
                                               DataSourceArgs& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      out.rest.push_back(a);
      continue;
    }
    // Tested before the missing-value check because it takes no value; otherwise it would be
    // refused as the last argument and would swallow the next one elsewhere.
    if (a == "--json-out") {
      out.json_out = true;
      continue;
    }
    if (i + 1 >= args.size()) return "missing value after " + a;
    // The next argument is the value whatever it looks like, so a value may itself begin with
    // "--".
    const std::string& v = args[++i];
    const std::string name = a.substr(2);
    try {
      if (name == "url") {
        out.url = v;
      } else if (name == "settings") {
        out.settings = v;
      } else if (name == "secure") {
        // Splits at the first '=', so the value may hold more of them: "token=a=b" gives key
        // "token" and value "a=b".
        const size_t eq = v.find('=');
        if (eq == std::string::npos) return "--secure wants KEY=VALUE";
        out.secure[v.substr(0, eq)] = v.substr(eq + 1);
      } else if (name == "config") {
        const size_t eq = v.find('=');
        if (eq == std::string::npos) return "--config wants KEY=VALUE";
        out.config[v.substr(0, eq)] = v.substr(eq + 1);
      } else if (name == "id") {
        out.id = std::stoll(v);
      } else if (name == "updated") {
        out.updated_ms = std::stoll(v);
      } else if (name == "user") {
        out.user = v;
      } else if (name == "basic-auth") {
        // The first colon ends the user name, so a password may contain colons but a user name may
        // not.
        const size_t colon = v.find(':');
        if (colon == std::string::npos) return "--basic-auth wants USER:PASSWORD";
        out.basic_auth.emplace(v.substr(0, colon), v.substr(colon + 1));
      } else if (name == "header" || name == "raw-header") {
        // Nothing is trimmed around the colon: "X-A: 1" gives the name "X-A" and a value that
        // starts with a space.
        const size_t colon = v.find(':');
        if (colon == std::string::npos) return a + " wants NAME:VALUE";
        (name == "header" ? out.headers : out.raw_headers).emplace_back(v.substr(0, colon), v.substr(colon + 1));
      } else if (std::find(own.begin(), own.end(), name) != own.end()) {
        out.flags[name] = v;
      } else {
        return "unknown flag " + a;
      }
    } catch (const std::exception&) {
      return "not a number: " + v;
    }
  }
  // Checked after the loop, so --url may stand anywhere among the arguments.
  if (out.url.empty()) return "--url is required";
  return std::nullopt;
}

// Builds the same context for query, check and resource. The uid and name follow from the id, so
// --id 7 gives uid "cvhost-7", and steps of one sequence can address different data sources by
// changing only --id.
pluginv2::PluginContext PluginContextOf(const DataSourceArgs& a) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("graphite");
  pc.set_pluginversion("cvhost");
  pc.set_useragent("Corvane/10.0.0 (linux; amd64)");
  pc.mutable_user()->set_login(a.user);
  pc.mutable_user()->set_name(a.user);
  pc.mutable_user()->set_role("Admin");
  for (const auto& [k, v] : a.config) (*pc.mutable_corvaneconfig())[k] = v;
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(a.id);
  ds->set_uid("cvhost-" + std::to_string(a.id));
  ds->set_name("cvhost data source " + std::to_string(a.id));
  ds->set_url(a.url);
  ds->set_jsondata(a.settings);
  ds->set_lastupdatedms(a.updated_ms);
  for (const auto& [k, v] : a.secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  // Runs after the loop over a.secure, so the password from --basic-auth replaces a
  // basicAuthPassword given through --secure.
  if (a.basic_auth) {
    ds->set_basicauthenabled(true);
    ds->set_basicauthuser(a.basic_auth->first);
    (*ds->mutable_decryptedsecurejsondata())["basicAuthPassword"] = a.basic_auth->second;
  }
  return pc;
}

// The deadline is a point in time, counted from this call and not from the start of the RPC, so
// set it right before sending.
void WithDeadline(grpc::ClientContext& ctx, std::chrono::seconds s) {
  ctx.set_deadline(std::chrono::system_clock::now() + s);
}

// Status 1 means the call was made and failed; Usage returns 2 for a command line that cannot be
// used. A sequence passes either on as its own status.
int Fail(const grpc::Status& st) {
  std::cerr << "error: code " << st.error_code() << ": " << st.error_message() << "\n";
  return 1;
}

int Usage(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  return 2;
}

// ---- times ----

// "now", "now-15m" (s, m, h, d, w), epoch milliseconds, or "YYYY-MM-DDTHH:MM:SSZ".
std::optional<int64_t> ParseTimeMillis(std::string_view text, int64_t now_ms) {
  if (text.rfind("now", 0) == 0) {
    std::string_view rest = text.substr(3);
    if (rest.empty()) return now_ms;
    // The shortest valid remainder has three characters, as in "-1s": a minus, one digit and the
    // unit.
    if (rest.size() < 3 || rest[0] != '-') return std::nullopt;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size() - 1, n);
    // The digits must run right up to the unit letter, so "now-1x5m" is refused. For "now-15m" the
    // remainder is "-15m", n is 15 and the result is now_ms - 15 * 60000, that is 900000 ms
    // earlier.
    if (ec != std::errc() || p != rest.data() + rest.size() - 1) return std::nullopt;
    static const std::map<char, int64_t> kUnit = {
        {'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000}, {'w', 604800000}};
    auto u = kUnit.find(rest.back());
    if (u == kUnit.end()) return std::nullopt;
    return now_ms - n * u->second;
  }
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // An integer counts as epoch milliseconds only when it uses up the whole text. A date such as
  // "2026-12-20T11:04:32Z" also starts with digits, but parsing stops at the first '-', so it
  // falls through to the date form below.
  if (ec == std::errc() && p == text.data() + text.size()) return ms;
  std::tm tm{};
  int y, mo, d, h, mi, s;
  // The copy into a std::string supplies the terminating null that sscanf needs and a string_view
  // does not promise.
  if (std::sscanf(std::string(text).c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, hence the two subtractions.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the time zone of the machine.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// ---- a small JSON reader for printing frames ----

struct Json;
using JsonObject = std::vector<std::pair<std::string, Json>>;
using JsonArray = std::vector<Json>;
// A parsed value that owns its whole tree. It can contain itself because std::vector accepts an
// element type that is still incomplete where the aliases above name it.
struct Json {
  // For a number the double is only a type mark: the reader stores 0.0 and keeps the digits in
  // raw_number. Code that needs the value has to convert raw_number, as PrintFrameChart does. The
  // default is null.
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> v;
  std::string raw_number;  // numbers as written, so they print exactly

  // Returns null for a missing key and also when this value is no object, so callers need not
  // check the type first. With duplicate keys the first one wins. The pointer lives as long as
  // this value.
  const Json* Get(std::string_view key) const {
    if (const auto* o = std::get_if<JsonObject>(&v)) {
      for (const auto& [k, val] : *o) {
        if (k == key) return &val;
      }
    }
    return nullptr;
  }
  // Strings come back without quotes, so JSON null and the string "null" give the same text; code
  // that must tell them apart has to look at v.
  std::string Text() const {
    if (std::holds_alternative<std::nullptr_t>(v)) return "null";
    if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (std::holds_alternative<double>(v)) return raw_number;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return "(nested)";
  }
};

// A recursive-descent reader with one cursor, pos_, which moves forward only. A failure anywhere
// makes the whole read fail, so nothing is rewound. The input is only viewed and must outlive the
// reader, but the Json returned holds copies. Use one reader per text, since Read does not reset
// the cursor.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}
  std::optional<Json> Read() {
    auto v = value(0);
    ws();
    // Only whitespace may follow the value, so "{} x" is refused as a whole.
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void ws() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Skips whitespace, then consumes the character only when it matches. After a false result the
  // cursor stands on the next token, which lets callers test for one token and go on to another.
  bool eat(char c) {
    ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<std::string> str() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character of the input has nothing to escape, and reading on would
      // pass the end.
      if (pos_ >= s_.size()) return std::nullopt;
      c = s_[pos_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return std::nullopt;
          unsigned cp = 0;
          std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, cp, 16);
          pos_ += 4;
          // Enough for display: BMP code points as UTF-8, surrogates shown as '?'.
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            // Two-byte UTF-8: for U+00E9, 0xE9 >> 6 is 3 and gives 0xC3, and the low six bits,
            // 0x29, give 0xA9.
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            out += '?';
          } else {
            // Three-byte UTF-8: U+2582 becomes E2 96 82, with four bits in the first byte and six
            // in each of the others.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves after a
        // backslash.
        default: out += c;
      }
    }
    // The loop ends at a closing quote or at the end of the input; the second case is an
    // unterminated string and fails.
    if (pos_ >= s_.size()) return std::nullopt;
    ++pos_;
    return out;
  }
  std::optional<Json> value(int depth) {
    // The outermost value has depth 0 and each array or object adds one. A value at depth 65 fails
    // the read, which bounds the stack that nested input can use.
    if (depth > 64) return std::nullopt;
    ws();
    if (pos_ >= s_.size()) return std::nullopt;
    const char c = s_[pos_];
    Json j;
    if (c == '{') {
      ++pos_;
      JsonObject o;
      // The empty object is settled first, so the loop can demand a member each time round. After
      // a comma a key must follow, and "{\"a\":1,}" therefore fails in str(). Arrays below work
      // the same way with value().
      if (!eat('}')) {
        do {
          auto k = str();
          if (!k || !eat(':')) return std::nullopt;
          auto v = value(depth + 1);
          if (!v) return std::nullopt;
          o.emplace_back(*std::move(k), *std::move(v));
        } while (eat(','));
        if (!eat('}')) return std::nullopt;
      }
      j.v = std::move(o);
    } else if (c == '[') {
      ++pos_;
      JsonArray a;
      if (!eat(']')) {
        do {
          auto v = value(depth + 1);
          if (!v) return std::nullopt;
          a.push_back(*std::move(v));
        } while (eat(','));
        if (!eat(']')) return std::nullopt;
      }
      j.v = std::move(a);
    } else if (c == '"') {
      auto s = str();
      if (!s) return std::nullopt;
      j.v = *std::move(s);
    } else if (s_.substr(pos_, 4) == "null") {
      // Nothing is assigned because a new Json already holds null.
      pos_ += 4;
    } else if (s_.substr(pos_, 4) == "true") {
      pos_ += 4;
      j.v = true;
    } else if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
      j.v = false;
    } else {
      // Takes the longest run of characters that numbers are written with and keeps it as text. An
      // empty run means that no value starts here, which is also how a stray ']' or an unknown
      // word ends the read.
      const size_t start = pos_;
      while (pos_ < s_.size() && std::string_view("+-.eE0123456789").find(s_[pos_]) !=
                                     std::string_view::npos) {
        ++pos_;
      }
      if (pos_ == start) return std::nullopt;
      j.raw_number = std::string(s_.substr(start, pos_ - start));
      j.v = 0.0;
    }
    return j;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Epoch milliseconds as ISO 8601 in UTC ("2026-12-20T11:04:32Z", milliseconds only when there
// are some); the number as written when it is not a whole number of milliseconds in range.
std::string IsoTimeUtc(const std::string& millis_text) {
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(millis_text.data(), millis_text.data() + millis_text.size(), ms);
  // Years 0 to 9999, so the text keeps its fixed form.
  constexpr int64_t kMin = -62167219200000, kMax = 253402300799999;
  // The whole text must be an integer, so "12.5" or "1e3" comes back as it was written, as does a
  // time outside the range.
  if (ec != std::errc() || p != millis_text.data() + millis_text.size() || ms < kMin || ms > kMax)
    return millis_text;
  int64_t secs = ms / 1000, rest = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow. For -1500 ms, secs is -1
  // and rest -500; they become -2 and 500, which prints as 1969-12-31T23:59:58.500Z.
  if (rest < 0) rest += 1000, secs -= 1;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (rest != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(rest));
    out += frac;
  }
  return out + "Z";
}

// The frame's name; for a frame without one, the name of the series it holds: the display name
// the data source gave its value field, else that field's "name" label, else the field's name.
std::string FrameTitle(const Json& schema) {
  // Text() turns a JSON null into "null", so that text counts as no name, just like an empty one.
  if (const Json* name = schema.Get("name"); name != nullptr && !name->Text().empty() && name->Text() != "null")
    return name->Text();
  const Json* fields = schema.Get("fields");
  const auto* list = fields ? std::get_if<JsonArray>(&fields->v) : nullptr;
  if (list == nullptr) return "";
  // Time fields are skipped, and the first other field with a display name, a name label or a name
  // decides the title. A field with none of the three is passed over for the next.
  for (const Json& f : *list) {
    const Json* type = f.Get("type");
    if (type != nullptr && type->Text() == "time") continue;
    const Json* config = f.Get("config");
    if (const Json* display = config ? config->Get("displayNameFromDS") : nullptr) return display->Text();
    const Json* labels = f.Get("labels");
    if (const Json* label = labels ? labels->Get("name") : nullptr) return label->Text();
    if (const Json* name = f.Get("name")) return name->Text();
  }
  return "";
}

// Prints one JSON frame (schema and data) as a table; the raw text when it does not read.
void PrintFrameTable(std::ostream& os, std::string_view frame_json, size_t max_rows) {
  std::optional<Json> frame = JsonReader(frame_json).Read();
  // Each lookup yields null when the one before it did, so the single test of field_list and
  // columns below covers every missing level. All these pointers lead into `frame`, which must
  // stay alive while they are used.
  const Json* schema = frame ? frame->Get("schema") : nullptr;
  const Json* fields = schema ? schema->Get("fields") : nullptr;
  const Json* data = frame ? frame->Get("data") : nullptr;
  const Json* values = data ? data->Get("values") : nullptr;
  const auto* field_list = fields ? std::get_if<JsonArray>(&fields->v) : nullptr;
  const auto* columns = values ? std::get_if<JsonArray>(&values->v) : nullptr;
  if (field_list == nullptr || columns == nullptr) {
    os << frame_json << "\n";
    return;
  }
  os << "frame " << FrameTitle(*schema) << "\n";
  // Row 0 is the header, so the width and print loops treat it like any data row.
  std::vector<std::vector<std::string>> cells(1);
  std::vector<bool> is_time;
  for (const Json& f : *field_list) {
    const Json* n = f.Get("name");
    const Json* t = f.Get("type");
    const Json* labels = f.Get("labels");
    std::string head = n ? n->Text() : "";
    if (labels != nullptr) {
      if (const auto* lo = std::get_if<JsonObject>(&labels->v)) {
        std::string l;
        // A field "value" of type number with labels host=a and dc=b gets the heading "value
        // {host=a, dc=b} (number)".
        for (const auto& [k, v] : *lo) l += (l.empty() ? "" : ", ") + k + "=" + v.Text();
        if (!l.empty()) head += " {" + l + "}";
      }
    }
    if (t != nullptr) head += " (" + t->Text() + ")";
    cells[0].push_back(head);
    is_time.push_back(t != nullptr && t->Text() == "time");
  }
  size_t rows = 0;
  for (const Json& col : *columns) {
    // Columns may differ in length. The longest sets the number of rows, and shorter ones are
    // filled with empty cells below.
    if (const auto* a = std::get_if<JsonArray>(&col.v)) rows = std::max(rows, a->size());
  }
  for (size_t r = 0; r < std::min(rows, max_rows); ++r) {
    std::vector<std::string> row;
    for (size_t c = 0; c < columns->size(); ++c) {
      const auto* a = std::get_if<JsonArray>(&(*columns)[c].v);
      if (a == nullptr || r >= a->size()) {
        row.emplace_back();
      } else if (c < is_time.size() && is_time[c] && std::holds_alternative<double>((*a)[r].v)) {
        row.push_back(IsoTimeUtc((*a)[r].raw_number));
      } else {
        row.push_back((*a)[r].Text());
      }
    }
    cells.push_back(std::move(row));
  }
  // One width per schema field; data columns beyond those get no width and are not printed.
  std::vector<size_t> width(cells[0].size(), 0);
  for (const auto& row : cells) {
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      width[c] = std::max(width[c], row[c].size());
    }
  }
  for (const auto& row : cells) {
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      // width[c] is the maximum over all rows, so the unsigned subtraction cannot wrap.
      os << (c ? " | " : "") << row[c] << std::string(width[c] - row[c].size(), ' ');
    }
    os << "\n";
  }
  if (rows > max_rows) os << "... " << rows - max_rows << " more rows\n";
}


// Draws the last field of one JSON frame (a time series: a time field and a number field) as a
// block chart of `height` rows over at most `width` columns, each column the mean of its points;
// nulls leave gaps. Nothing is drawn for a frame without numbers.
void PrintFrameChart(std::ostream& os, std::string_view frame_json, int height, size_t width) {
  std::optional<Json> frame = JsonReader(frame_json).Read();
  const Json* data = frame ? frame->Get("data") : nullptr;
  const Json* values = data ? data->Get("values") : nullptr;
  const auto* columns = values ? std::get_if<JsonArray>(&values->v) : nullptr;
  if (columns == nullptr || columns->size() < 2 || height < 1 || width < 1) return;
  const auto* times = std::get_if<JsonArray>(&columns->front().v);
  const auto* points = std::get_if<JsonArray>(&columns->back().v);
  if (times == nullptr || points == nullptr || points->empty()) return;

  // There are never more columns than points, so every column covers at least one point.
  const size_t cols = std::min(width, points->size());
  std::vector<std::optional<double>> mean(cols);
  for (size_t c = 0; c < cols; ++c) {
    double sum = 0;
    size_t n = 0;
    // Splits the points into half-open ranges without gaps or overlaps. Ten points in four columns
    // give 0-2, 2-5, 5-7 and 7-10, that is 2, 3, 2 and 3 points.
    for (size_t i = c * points->size() / cols; i < (c + 1) * points->size() / cols; ++i) {
      if (!std::holds_alternative<double>((*points)[i].v)) continue;
      const double v = std::strtod((*points)[i].raw_number.c_str(), nullptr);
      // A number too large for a double is read as infinity, and one of those would spoil the
      // column's mean and the scale of the whole chart.
      if (!std::isfinite(v)) continue;
      sum += v;
      ++n;
    }
    if (n > 0) mean[c] = sum / static_cast<double>(n);
  }
  // The bounds start crossed, so lo > hi afterwards means that no column had a value.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& m : mean) {
    if (m) lo = std::min(lo, *m), hi = std::max(hi, *m);
  }
  if (lo > hi) {
    os << "(no values to draw)\n";
    return;
  }
  // Eighths of a row, so a column's top shows the partial blocks.
  static const char* const kBlocks[] = {" ", "\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
  const int steps = height * 8;
  // Level -1 marks a column without values; the clamp below turns it into a blank in every row.
  std::vector<int> level(cols, -1);
  for (size_t c = 0; c < cols; ++c) {
    // Levels run from 1 to steps, so even the lowest value shows a sliver and differs from a gap.
    // With height 4 there are 32 steps, and a mean halfway between lo and hi gets 1 + lround(15.5)
    // = 17. A flat series has no range to divide by and is drawn at half height.
    if (mean[c]) level[c] = hi > lo ? 1 + static_cast<int>(std::lround((*mean[c] - lo) / (hi - lo) * (steps - 1))) : steps / 2;
  }
  auto label = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%10.6g", v);
    return std::string(buf);
  };
  for (int row = height - 1; row >= 0; --row) {
    // Only the top and bottom rows carry a number. With a single row both conditions hold and hi
    // is shown.
    os << (row == height - 1 ? label(hi) : row == 0 ? label(lo) : std::string(10, ' ')) << " \u2502";
    for (size_t c = 0; c < cols; ++c) {
      // Each row shows its own eight steps of the level. Level 17 in four rows gives, from the
      // top, 0, 1, 8 and 8 eighths.
      const int fill = std::clamp(level[c] - row * 8, 0, 8);
      os << kBlocks[fill];
    }
    os << "\n";
  }
  auto clock = [](const Json& t) {
    const std::time_t secs = static_cast<std::time_t>(std::strtoll(t.raw_number.c_str(), nullptr, 10) / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf);
  };
  if (!times->empty()) {
    const std::string first = clock(times->front()), last = clock(times->back());
    // Puts the last time flush with the right edge: 64 columns less two clocks of 8 characters
    // leave a gap of 48. A chart too narrow for both keeps one space between them.
    const size_t gap = cols > first.size() + last.size() ? cols - first.size() - last.size() : 1;
    // Eleven spaces match the ten of the label and the one after it, so the corner sits under the
    // vertical line.
    os << std::string(11, ' ') << "\u2514" << first << std::string(gap, ' ') << last << " UTC\n";
  }
}

}  // namespace cvhost::dscmd

namespace cvhost {
namespace {

using namespace dscmd;

// Sends all the queries in one request and prints the answers in the order the queries were given.
// A bad command line gives 2, a failed call or an error in any answer gives 1.
int query(Session& s, std::span<const std::string> args) {
  DataSourceArgs a;
  if (auto err = ParseDataSourceArgs(
          args, {"from", "to", "format", "max-data-points", "interval-ms", "rows", "chart"}, a)) {
    return Usage(*err);
  }
  if (a.rest.empty()) return Usage("give at least one query as JSON");
  // Read once, so that --from and --to are measured from the same instant and now-1h to now spans
  // exactly 3600000 ms.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto flag = [&](const std::string& k, const std::string& d) {
    auto it = a.flags.find(k);
    return it == a.flags.end() ? d : it->second;
  };
  const std::optional<int64_t> from = ParseTimeMillis(flag("from", "now-1h"), now_ms);
  const std::optional<int64_t> to = ParseTimeMillis(flag("to", "now"), now_ms);
  if (!from || !to) return Usage("times are now, now-<n><s|m|h|d|w>, epoch ms or YYYY-MM-DDTHH:MM:SSZ");
  const std::string format = flag("format", "json");
  if (format != "json" && format != "arrow") return Usage("--format is json or arrow");
  // The JSON output embeds each frame as JSON text, which Arrow's binary frames are not.
  if (a.json_out && format != "json") return Usage("--json-out prints JSON frames: use --format json");
  int chart_height = 0;
  const std::string chart = flag("chart", "0");
  if (auto [p, ec] = std::from_chars(chart.data(), chart.data() + chart.size(), chart_height);
      ec != std::errc() || p != chart.data() + chart.size() || chart_height < 0 || chart_height > 100) {
    return Usage("--chart wants a number of rows from 0 to 100");
  }

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = PluginContextOf(a);
  req.set_format(format == "json" ? pluginv2::JSON : pluginv2::ARROW);
  // Query headers travel under an "http_" prefix: --header X-Id:7 arrives as "http_X-Id". Raw
  // headers are written afterwards without the prefix, so on an equal key the raw one stays.
  for (const auto& [k, v] : a.headers) (*req.mutable_headers())["http_" + k] = v;
  for (const auto& [k, v] : a.raw_headers) (*req.mutable_headers())[k] = v;
  std::vector<std::string> ref_ids;
  for (size_t i = 0; i < a.rest.size(); ++i) {
    auto* q = req.add_queries();
    // The first 26 queries get A to Z; after that the index is spelled out, so the 27th, with i =
    // 26, becomes "Q26".
    const std::string ref_id = i < 26 ? std::string(1, static_cast<char>('A' + i)) : "Q" + std::to_string(i);
    ref_ids.push_back(ref_id);
    q->set_refid(ref_id);
    q->set_json(a.rest[i]);
    q->set_maxdatapoints(std::stoll(flag("max-data-points", "1000")));
    q->set_intervalms(std::stoll(flag("interval-ms", "1000")));
    q->mutable_timerange()->set_fromepochms(*from);
    q->mutable_timerange()->set_toepochms(*to);
  }
  grpc::ClientContext ctx;
  WithDeadline(ctx, std::chrono::seconds(60));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = pluginv2::Data::NewStub(s.channel)->QueryData(&ctx, req, &resp);
  if (!st.ok()) return Fail(st);
  // Answers under refIds of no query (a capture answer, say) are shown after the queries'.
  std::vector<std::string> extra;
  for (const auto& [ref_id, r] : resp.responses()) {
    if (std::find(ref_ids.begin(), ref_ids.end(), ref_id) == ref_ids.end()) extra.push_back(ref_id);
  }
  // A protobuf map has no defined iteration order; sorting keeps the output the same from run to
  // run. The print loops follow ref_ids and not the map for the same reason.
  std::sort(extra.begin(), extra.end());
  ref_ids.insert(ref_ids.end(), extra.begin(), extra.end());
  int status = 0;
  // Settled before printing because both output forms return it; an error in one answer does not
  // keep the others from being shown.
  for (const auto& [ref_id, r] : resp.responses()) {
    if (!r.error().empty()) status = 1;
  }
  if (a.json_out) {
    // {"A": {"status": 200, "error": "", "errorSource": "", "frames": [frame, ...]}, ...}
    std::string out;
    cv::json::Writer w(out);
    w.BeginObject();
    for (const std::string& ref_id : ref_ids) {
      auto it = resp.responses().find(ref_id);
      // A query without an answer is left out of the object, whereas the table output names it
      // with "no answer".
      if (it == resp.responses().end()) continue;
      w.Key(ref_id).BeginObject();
      w.Key("status").Int(it->second.status());
      w.Key("error").String(it->second.error());
      w.Key("errorSource").String(it->second.errorsource());
      w.Key("frames").BeginArray();
      // The frame is already JSON text, so it goes in as it is; written as a string it would be
      // quoted and escaped.
      for (const std::string& f : it->second.frames()) w.Raw(f);
      w.EndArray().EndObject();
    }
    w.EndObject();
    std::cout << out << "\n";
    return status;
  }
  const size_t max_rows = std::stoul(flag("rows", "20"));
  for (const std::string& ref_id : ref_ids) {
    auto it = resp.responses().find(ref_id);
    if (it == resp.responses().end()) {
      std::cout << ref_id << ": no answer\n";
      continue;
    }
    const pluginv2::DataResponse& r = it->second;
    std::cout << ref_id << ": status " << r.status();
    if (!r.error().empty()) std::cout << ", error " << r.error() << " (source " << r.errorsource() << ")";
    std::cout << ", " << r.frames_size() << " frame(s)\n";
    for (const std::string& f : r.frames()) {
      // An Arrow frame is binary, so only its size is printed, and --rows and --chart have no
      // effect on it.
      if (format == "arrow") {
        std::cout << "  arrow file, " << f.size() << " bytes\n";
        continue;
      }
      PrintFrameTable(std::cout, f, max_rows);
      if (chart_height > 0) PrintFrameChart(std::cout, f, chart_height, 64);
    }
  }
  return status;
}

// Takes only the shared flags, so the list of its own is empty. A call that succeeds can still
// report an unhealthy data source: the exit status is 0 only when the reported status is OK.
int check(Session& s, std::span<const std::string> args) {
  DataSourceArgs a;
  if (auto err = ParseDataSourceArgs(args, {}, a)) return Usage(*err);
  if (!a.rest.empty()) return Usage("unexpected argument " + a.rest[0]);
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = PluginContextOf(a);
  for (const auto& [k, v] : a.headers) (*req.mutable_headers())["http_" + k] = v;
  grpc::ClientContext ctx;
  WithDeadline(ctx, std::chrono::seconds(60));
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = pluginv2::Diagnostics::NewStub(s.channel)->CheckHealth(&ctx, req, &resp);
  if (!st.ok()) return Fail(st);
  std::cout << "status: " << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status())
            << "\nmessage: " << resp.message() << "\n";
  if (!resp.jsondetails().empty()) std::cout << "details: " << resp.jsondetails() << "\n";
  return resp.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
}

// Prints a streamed answer as it arrives. The status is 0 only for a 2xx code from the plugin, and
// a stream that ends well but without a message leaves code at 0 and so returns 1.
int resource(Session& s, std::span<const std::string> args) {
  DataSourceArgs a;
  if (auto err = ParseDataSourceArgs(args, {"method", "path", "query", "body"}, a)) {
    return Usage(*err);
  }
  if (!a.rest.empty()) return Usage("unexpected argument " + a.rest[0]);
  auto flag = [&](const std::string& k, const std::string& d) {
    auto it = a.flags.find(k);
    return it == a.flags.end() ? d : it->second;
  };
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = PluginContextOf(a);
  req.set_method(flag("method", "GET"));
  // Leading slashes are dropped, so "/metrics/find" and "metrics/find" make the same request, and
  // the URL below gets exactly one.
  std::string path = flag("path", "");
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  req.set_path(path);
  const std::string query = flag("query", "");
  req.set_url("/" + path + (query.empty() ? "" : "?" + query));
  req.set_body(flag("body", ""));
  // Here a name may hold several values, so a repeated --header adds one instead of replacing it,
  // and names go without the "http_" prefix that query uses.
  for (const auto& [k, v] : a.headers) {
    (*req.mutable_headers())[k].add_values(v);
  }
  grpc::ClientContext ctx;
  WithDeadline(ctx, std::chrono::seconds(60));
  auto reader = pluginv2::Resource::NewStub(s.channel)->CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  bool first = true;
  int code = 0;
  while (reader->Read(&msg)) {
    // Status and headers are taken from the first message only; each later one just continues the
    // body.
    if (first) {
      code = msg.code();
      std::cout << "status: " << code << "\n";
      for (const auto& [name, values] : msg.headers()) {
        for (const std::string& v : values.values()) std::cout << name << ": " << v << "\n";
      }
      std::cout << "\n";
      first = false;
    }
    std::cout << msg.body();
  }
  if (!first) std::cout << "\n";
  // Read returns false both at a normal end and on a broken stream, and only Finish tells them
  // apart. Part of the body may therefore be on the screen before an error is reported.
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Fail(st);
  return code >= 200 && code < 300 ? 0 : 1;
}

// Several commands against one plugin process: STEP [--then STEP]..., each STEP a command and its
// arguments; "handshake" prints the handshake line. Stops at the first step that fails.
int sequence(Session& s, std::span<const std::string> args) {
  // Starts with one empty step to collect the arguments before the first --then. "health --then
  // check --url U" becomes {health} and {check, --url, U}.
  std::vector<std::vector<std::string>> steps(1);
  for (const std::string& a : args) {
    if (a == "--then") {
      steps.emplace_back();
    } else {
      steps.back().push_back(a);
    }
  }
  for (const auto& step : steps) {
    // Two separators in a row, or one at either end, leave an empty step. It is refused only when
    // its turn comes, after the steps before it have run.
    if (step.empty()) return Usage("an empty step");
    std::string title;
    for (const std::string& a : step) title += (title.empty() ? "" : " ") + a;
    // Flushed so that the heading appears before anything the step writes to standard error.
    std::cout << "\n== " << title << "\n" << std::flush;
    // Handled ahead of the lookup and of the plugin_stopped test: it only prints the stored line,
    // so it also works after the plugin has been stopped.
    if (step[0] == "handshake") {
      std::cout << s.handshake.line << "\n";
      continue;
    }
    // The outer split has already used up every --then, so an inner sequence could never receive
    // more than one step.
    if (step[0] == "sequence") return Usage("a sequence cannot hold a sequence");
    const Command* command = nullptr;
    for (const Command& c : Commands()) {
      if (c.name == step[0]) command = &c;
    }
    if (command == nullptr) return Usage("unknown command " + step[0]);
    // Tested for each step, since an earlier step may have stopped the plugin that the remaining
    // ones need.
    if (s.plugin_stopped) return Usage("the plugin was already stopped before " + step[0]);
    const std::vector<std::string> rest(step.begin() + 1, step.end());
    // The step's status becomes that of the sequence, which keeps 2 for bad usage apart from 1 for
    // a failure.
    if (const int status = command->run(s, rest); status != 0) {
      std::cout << std::flush;
      std::cerr << "step \"" << title << "\" failed with status " << status << "\n";
      return status;
    }
    std::cout << std::flush;
  }
  return 0;
}

CVHOST_COMMAND({.name = "sequence",
                .usage = "STEP [--then STEP]...   (STEP: handshake, or a command with its arguments)",
                .summary = "several commands against one plugin process, each under a heading",
                .run = sequence});

// A sequence step finds its command by this name, so renaming one breaks the command lines that
// use it as a step.
CVHOST_COMMAND({.name = "check",
                .usage = "--url URL [--settings JSON] [--secure K=V]... [--basic-auth USER:PASSWORD] [--id N] "
                         "[--header K:V]...",
                .summary = "health check of a data source",
                .run = check});

CVHOST_COMMAND({.name = "resource",
                .usage = "--url URL [--settings JSON] [--method M] --path P [--query Q] "
                         "[--body B] [--header K:V]...",
                .summary = "resource call; prints status, headers and body",
                .run = resource});

CVHOST_COMMAND({.name = "query",
                .usage = "--url URL [--settings JSON] [--secure K=V]... [--basic-auth USER:PASSWORD] "
                         "[--config K=V]... [--id N] [--updated MS] "
                         "[--from T] [--to T] [--format json|arrow] [--max-data-points N] "
                         "[--interval-ms N] [--header K:V]... [--raw-header K:V]... [--rows N] "
                         "[--chart ROWS] [--json-out] QUERY_JSON...",
                .summary = "data query (refIds A, B, ...); frames printed as tables (and charts), "
                           "or all answers as one JSON object",
                .run = query});

}  // namespace
}  // namespace cvhost
