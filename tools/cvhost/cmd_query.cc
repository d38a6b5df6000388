// The data-source commands query, check and resource: each builds its request for one data source
// from the command line (URL, JSON settings, secrets, the host's configuration keys), sends it as
// the host does and prints the answer. They share the argument handling, so they live together.
//
//   cvhost query --url http://graphite:8080 --from now-1h '{"target":"a.b.*"}' ...
//   cvhost check --url http://graphite:8080
//   cvhost query --url http://graphite:8080 --settings '{"enableSecureSocksProxy":true}'
//       --config CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED=true --config ...
//       '{"target":"a.b"}'
//   cvhost resource --url http://graphite:8080 --path metrics/find --query 'query=*'
//   cvhost sequence health --then check --url http://graphite:8080 --then shutdown
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>

#include "commands.h"
#include "core/json_writer.h"
#include "frame_print.h"
#include "pluginv2/backend.grpc.pb.h"

namespace cvhost::dscmd {

// ---- arguments ----

struct DataSourceArgs {
  std::string url;
  // An empty JSON object, so the field still parses as JSON when --settings is not given.
  std::string settings = "{}";  // JSON data
  // Filled by --secure KEY=VALUE and sent as decrypted secure JSON data. A repeated key keeps its
  // last value.
  std::map<std::string, std::string> secure;
  std::map<std::string, std::string> config;  // the host's configuration keys sent with the call
  // The uid and the name sent to the plugin are also built from this number.
  int64_t id = 1;
  int64_t updated_ms = 1;
  std::string user = "admin";
  // --basic-auth USER:PASSWORD: the data source's basic authentication, as the host sends it.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // For query these are the query JSON texts; check and resource reject the first one as
  // unexpected.
  std::vector<std::string> rest;             // arguments that are not data-source flags
  std::map<std::string, std::string> flags;  // --name value of the command's own flags
  // A vector, not a map, so that a repeated name survives parsing; what becomes of the repeats is
  // up to each command.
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
    // Only a leading double dash marks a flag, so JSON text and words with a single dash are
    // positional and may stand between flags.
    if (a.rfind("--", 0) != 0) {
      out.rest.push_back(a);
      continue;
    }
    // The one flag without a value; it must be handled before the next argument is consumed below.
    if (a == "--json-out") {
      out.json_out = true;
      continue;
    }
    if (i + 1 >= args.size()) return "missing value after " + a;
    // Advancing i here consumes the value, whatever it looks like: in "--user --x" the user is
    // "--x".
    const std::string& v = args[++i];
    const std::string name = a.substr(2);
    try {
      if (name == "url") {
        out.url = v;
      } else if (name == "settings") {
        out.settings = v;
      } else if (name == "secure") {
        // Splits at the first equals sign, so the value may hold more of them: "token=a=b" gives
        // key "token" and value "a=b".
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
        // Splits at the first colon, so a password may contain colons but a user name cannot.
        const size_t colon = v.find(':');
        if (colon == std::string::npos) return "--basic-auth wants USER:PASSWORD";
        out.basic_auth.emplace(v.substr(0, colon), v.substr(colon + 1));
      } else if (name == "header" || name == "raw-header") {
        const size_t colon = v.find(':');
        if (colon == std::string::npos) return a + " wants NAME:VALUE";
        (name == "header" ? out.headers : out.raw_headers)
            .emplace_back(v.substr(0, colon), v.substr(colon + 1));
      } else if (std::find(own.begin(), own.end(), name) != own.end()) {
        out.flags[name] = v;
      } else {
        return "unknown flag " + a;
      }
    } catch (const std::exception&) {
      // Only the std::stoll calls for --id and --updated are expected to throw here, on text
      // without a leading number or on a value outside the 64-bit range.
      return "not a number: " + v;
    }
  }
  // Checked after the loop because --url may stand anywhere among the arguments; an empty URL
  // counts as missing.
  if (out.url.empty()) return "--url is required";
  return std::nullopt;
}

// Builds the context that query, check and resource all send, so the three describe a data source
// in the same way. Organisation, plugin and role are fixed; the rest comes from the arguments.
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
  // With --id 7 the uid is "cvhost-7", so a different id gives a data source that differs in uid
  // and name too.
  ds->set_uid("cvhost-" + std::to_string(a.id));
  ds->set_name("cvhost data source " + std::to_string(a.id));
  ds->set_url(a.url);
  ds->set_jsondata(a.settings);
  ds->set_lastupdatedms(a.updated_ms);
  for (const auto& [k, v] : a.secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  // Comes after the loop over the secure values, so the password from --basic-auth replaces a
  // basicAuthPassword given with --secure. Without the flag, basic authentication is left unset.
  if (a.basic_auth) {
    ds->set_basicauthenabled(true);
    ds->set_basicauthuser(a.basic_auth->first);
    (*ds->mutable_decryptedsecurejsondata())["basicAuthPassword"] = a.basic_auth->second;
  }
  return pc;
}

// Turns a duration into the absolute time gRPC expects, so it has to be called right before the
// call it limits.
void WithDeadline(grpc::ClientContext& ctx, std::chrono::seconds s) {
  ctx.set_deadline(std::chrono::system_clock::now() + s);
}

// Status 1 stands for a call that failed, as opposed to 2 from Usage for a command line that was
// rejected.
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
    // The shortest valid offset has three characters, such as "-5m": sign, digit, unit.
    if (rest.size() < 3 || rest[0] != '-') return std::nullopt;
    int64_t n = 0;
    // Parses only what lies between the sign and the unit. For "now-15m" the rest is "-15m" and
    // the range is "15"; p must end exactly at the "m", so "now-1x5m" is refused.
    auto [p, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size() - 1, n);
    if (ec != std::errc() || p != rest.data() + rest.size() - 1) return std::nullopt;
    static const std::map<char, int64_t> kUnit = {
        {'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000}, {'w', 604800000}};
    auto u = kUnit.find(rest.back());
    if (u == kUnit.end()) return std::nullopt;
    // "now-15m" subtracts 15 * 60000 = 900000 ms from the caller's now.
    return now_ms - n * u->second;
  }
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The number must use up the whole text. A date such as "2024-01-02T00:00:00Z" also starts with
  // digits, but parsing stops at the first dash and control falls through to the date form.
  if (ec == std::errc() && p == text.data() + text.size()) return ms;
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(std::string(text).c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the local time zone has no influence: 1970-01-02T00:00:00Z
  // is 86400 seconds, hence 86400000 ms.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

}  // namespace cvhost::dscmd

namespace cvhost {
namespace {

using namespace dscmd;

// Checks the time, format and chart flags before building one request that holds all queries. The
// answers are then printed in the order of ref_ids, either as one JSON object or as tables.
// Returns 2 for rejected arguments, and 1 for a failed call or when an answer carries an error.
int query(Session& s, std::span<const std::string> args) {
  DataSourceArgs a;
  if (auto err = ParseDataSourceArgs(
          args, {"from", "to", "format", "max-data-points", "interval-ms", "rows", "chart"}, a)) {
    return Usage(*err);
  }
  if (a.rest.empty()) return Usage("give at least one query as JSON");
  // Read once and used for both ends of the range, so the default "now-1h" to "now" spans exactly
  // 3600000 ms.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto flag = [&](const std::string& k, const std::string& d) {
    auto it = a.flags.find(k);
    return it == a.flags.end() ? d : it->second;
  };
  const std::optional<int64_t> from = ParseTimeMillis(flag("from", "now-1h"), now_ms);
  const std::optional<int64_t> to = ParseTimeMillis(flag("to", "now"), now_ms);
  if (!from || !to)
    return Usage("times are now, now-<n><s|m|h|d|w>, epoch ms or YYYY-MM-DDTHH:MM:SSZ");
  const std::string format = flag("format", "json");
  if (format != "json" && format != "arrow") return Usage("--format is json or arrow");
  // The JSON output embeds the frames as they arrive, which works only when they are JSON text.
  if (a.json_out && format != "json")
    return Usage("--json-out prints JSON frames: use --format json");
  int chart_height = 0;
  const std::string chart = flag("chart", "0");
  // The whole text must be a number, so "10x" is refused. 0, the default, means no chart.
  if (auto [p, ec] = std::from_chars(chart.data(), chart.data() + chart.size(), chart_height);
      ec != std::errc() || p != chart.data() + chart.size() || chart_height < 0 ||
      chart_height > 100) {
    return Usage("--chart wants a number of rows from 0 to 100");
  }

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = PluginContextOf(a);
  req.set_format(format == "json" ? pluginv2::JSON : pluginv2::ARROW);
  // The prefix marks these as HTTP headers: "--header X-A:1" is sent under the key "http_X-A". The
  // target is a map, so the last of several equal names wins.
  for (const auto& [k, v] : a.headers) (*req.mutable_headers())["http_" + k] = v;
  for (const auto& [k, v] : a.raw_headers) (*req.mutable_headers())[k] = v;
  std::vector<std::string> ref_ids;
  for (size_t i = 0; i < a.rest.size(); ++i) {
    auto* q = req.add_queries();
    // The first 26 queries are named A to Z; from index 26 on the index itself is used, so the
    // 27th query is "Q26". The names must be unique, since answers are matched by them.
    const std::string ref_id =
        i < 26 ? std::string(1, static_cast<char>('A' + i)) : "Q" + std::to_string(i);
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
  // Must run before the extra names are appended, because ref_ids still has to hold only the names
  // of the queries that were sent.
  for (const auto& [ref_id, r] : resp.responses()) {
    if (std::find(ref_ids.begin(), ref_ids.end(), ref_id) == ref_ids.end()) extra.push_back(ref_id);
  }
  // A protobuf map has no defined iteration order; sorting keeps the output the same from run to
  // run.
  std::sort(extra.begin(), extra.end());
  ref_ids.insert(ref_ids.end(), extra.begin(), extra.end());
  int status = 0;
  // Looks at every answer, the extra ones included, so one error is enough for exit status 1 while
  // all answers are still printed.
  for (const auto& [ref_id, r] : resp.responses()) {
    if (!r.error().empty()) status = 1;
  }
  if (a.json_out) {
    // {"A": {"status": 200, "error": "", "errorSource": "", "frames": [frame, ...]}, ...}
    std::string out;
    cv::json::Writer w(out);
    w.BeginObject();
    // Walks ref_ids instead of the map to keep the order of the command line.
    for (const std::string& ref_id : ref_ids) {
      auto it = resp.responses().find(ref_id);
      // A query without an answer gets no key in the object; the table output below says "no
      // answer" instead.
      if (it == resp.responses().end()) continue;
      w.Key(ref_id).BeginObject();
      w.Key("status").Int(it->second.status());
      w.Key("error").String(it->second.error());
      w.Key("errorSource").String(it->second.errorsource());
      w.Key("frames").BeginArray();
      // Each frame is already a JSON document, so it goes in unquoted; String would turn it into
      // an escaped string.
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
    if (!r.error().empty())
      std::cout << ", error " << r.error() << " (source " << r.errorsource() << ")";
    std::cout << ", " << r.frames_size() << " frame(s)\n";
    for (const std::string& f : r.frames()) {
      // Arrow frames are binary, so only their size is shown and the table and chart printers,
      // which get JSON frames, are skipped.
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

// Takes no flags beyond the shared ones. Exit status 0 needs both a completed call and a health
// status of OK.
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
  // A plugin that answers with another health status ends in 1, the same as a failed call; the
  // printed status line tells the two apart.
  return resp.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
}

// Sends one request and prints the streamed answer as it arrives: status, headers, a blank line,
// then the body.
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
  // Leading slashes are dropped so that path has none and url gets exactly one: "//metrics/find"
  // with query "a=1" gives path "metrics/find" and url "/metrics/find?a=1".
  std::string path = flag("path", "");
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  req.set_path(path);
  const std::string query = flag("query", "");
  req.set_url("/" + path + (query.empty() ? "" : "?" + query));
  req.set_body(flag("body", ""));
  // Unlike in query and check, names go without a prefix and each holds a list, so a repeated
  // --header adds a value instead of replacing one.
  for (const auto& [k, v] : a.headers) {
    (*req.mutable_headers())[k].add_values(v);
  }
  grpc::ClientContext ctx;
  WithDeadline(ctx, std::chrono::seconds(60));
  auto reader = pluginv2::Resource::NewStub(s.channel)->CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  bool first = true;
  // Stays 0 when the stream ends without a message, which the last line turns into exit status 1.
  int code = 0;
  while (reader->Read(&msg)) {
    // Status and headers are taken from the first message only; later messages contribute just
    // their body.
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
  // Read returning false only says that the stream has ended; Finish tells whether it ended well.
  // An error can therefore follow a body that is already partly printed.
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Fail(st);
  return code >= 200 && code < 300 ? 0 : 1;
}

// Several commands against one plugin process: STEP [--then STEP]..., each STEP a command and its
// arguments; "handshake" prints the handshake line. Stops at the first step that fails.
int sequence(Session& s, std::span<const std::string> args) {
  // Starts with one open step, and each --then opens another: "health --then shutdown" gives two
  // steps of one word each. No arguments, or a trailing --then, leaves an empty step.
  std::vector<std::vector<std::string>> steps(1);
  for (const std::string& a : args) {
    if (a == "--then") {
      steps.emplace_back();
    } else {
      steps.back().push_back(a);
    }
  }
  for (const auto& step : steps) {
    // Steps are checked one at a time as they are reached, so earlier ones have already run when a
    // later one is rejected.
    if (step.empty()) return Usage("an empty step");
    std::string title;
    for (const std::string& a : step) title += (title.empty() ? "" : " ") + a;
    // Flushed so that the heading appears before anything the step writes to the error stream.
    std::cout << "\n== " << title << "\n" << std::flush;
    // Answered from the session without calling the plugin, so it also works after the plugin was
    // stopped.
    if (step[0] == "handshake") {
      std::cout << s.handshake.line << "\n";
      continue;
    }
    if (step[0] == "sequence") return Usage("a sequence cannot hold a sequence");
    const Command* command = nullptr;
    for (const Command& c : Commands()) {
      if (c.name == step[0]) command = &c;
    }
    if (command == nullptr) return Usage("unknown command " + step[0]);
    // Read anew before each command, so a step that sets the flag keeps later commands from
    // running against a stopped plugin.
    if (s.plugin_stopped) return Usage("the plugin was already stopped before " + step[0]);
    // The command name is dropped, since run expects only the arguments after it.
    const std::vector<std::string> rest(step.begin() + 1, step.end());
    // The step's own status is passed on, so a usage error inside a step still ends in 2 and a
    // failed call in 1.
    if (const int status = command->run(s, rest); status != 0) {
      std::cout << std::flush;
      std::cerr << "step \"" << title << "\" failed with status " << status << "\n";
      return status;
    }
    std::cout << std::flush;
  }
  return 0;
}

// The name given here is the word that a step is compared with.
CVHOST_COMMAND(
    {.name = "sequence",
     .usage = "STEP [--then STEP]...   (STEP: handshake, or a command with its arguments)",
     .summary = "several commands against one plugin process, each under a heading",
     .run = sequence});

CVHOST_COMMAND(
    {.name = "check",
     .usage = "--url URL [--settings JSON] [--secure K=V]... [--basic-auth USER:PASSWORD] [--id N] "
              "[--header K:V]...",
     .summary = "health check of a data source",
     .run = check});

// Left out, the method is GET, and the query and body are empty.
CVHOST_COMMAND({.name = "resource",
                .usage = "--url URL [--settings JSON] [--method M] --path P [--query Q] "
                         "[--body B] [--header K:V]...",
                .summary = "resource call; prints status, headers and body",
                .run = resource});

// Left out, the range is the last hour, the format json, max-data-points and interval-ms 1000
// each, rows 20 and chart 0.
CVHOST_COMMAND(
    {.name = "query",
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
