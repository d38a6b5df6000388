// demo-graphite: a small Graphite-compatible HTTP server with synthetic, deterministic series, for
// the demo, the end-to-end tests and benchmarks with answers of any size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>

#include "expr.h"
#include "series.h"

namespace {

// The text is printed with fputs or as the argument of a %s, so a percent sign added here is never
// read as a format.
constexpr const char* kUsage = R"(usage: demo-graphite [--host ADDR] [--port N] [--prefix /PATH]

Serves a Graphite-compatible HTTP API with synthetic, deterministic series on ADDR:N
(default 127.0.0.1, port 0 = a free port). Prints "listening on http://ADDR:N/PATH" on stdout
once it accepts connections. With --prefix every endpoint lives below that base path.

Endpoints: render (GET or POST form; target, from, until, maxDataPoints, format=json),
metrics/find, metrics/expand, tags/autoComplete/tags, tags/autoComplete/values,
events/get_data, version, functions.

Series:
  demo.servers.{web1,web2,db1}.cpu.{user,system,idle}    step 60 s
  demo.servers.{web1,web2,db1}.memory.{used,free}
  demo.requests.{ok,error}.count, demo.temperature
  tagged: cpu.load;dc=..;host=.., disk.free;dc=..;host=..;mount=..   (seriesByTag)
  bench.series.N.points.M   N series of M points each, step 10 s, ending at `until`; every fifth
                            series is tagged (dc, host); `from` is not used. At most 50,000,000 points
                            per answer. Other series keep one year.
Values are multiples of 0.5 derived from the series name and timestamp; about one point in 13
is null. Functions: alias, sumSeries, scale, constantLine, seriesByTag, limit. Glob forms:
* ? [a-z] {a,b}. Times: epoch seconds, now, -6h, -30min, now-1d.
)";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> allValues(const httplib::Request& req, const std::string& key) {
  std::vector<std::string> out;
  auto range = req.params.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

// An absent key and an empty value both come back as an empty string. A caller that must tell them
// apart asks has_param first, as events does for from.
std::string param(const httplib::Request& req, const std::string& key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

std::string stringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    appendString(out, items[i]);
  }
  return out + "]";
}

void badRequest(httplib::Response& res, const std::string& message) {
  res.status = 400;
  res.set_content(message + "\n", "text/plain");
}

// Graphite reads render parameters from the query string and from a form body alike; the server
// library has already merged a form body into the parameters.
void mergeFormBody(const httplib::Request& req, httplib::Params& params) {
  params = req.params;
}

// On failure the 400 answer is already in res, so the caller just returns; from and until are set
// only when both texts parse. One reading of the clock serves both bounds, which keeps the default
// window exactly 24 hours wide.
bool timeRange(const httplib::Params& p, int64_t& from, int64_t& until, httplib::Response& res) {
  const int64_t now = nowSeconds();
  auto get = [&](const char* key, const char* fallback) {
    auto it = p.find(key);
    // The fallback covers a missing key only; an empty value goes to ParseTime as it is.
    return it == p.end() ? std::string(fallback) : it->second;
  };
  auto f = demo::ParseTime(get("from", "-24h"), now);
  auto u = demo::ParseTime(get("until", "now"), now);
  if (!f || !u) {
    badRequest(res, !f ? f.error() : u.error());
    return false;
  }
  from = *f;
  until = *u;
  return true;
}

// Parameters are checked before any data is made, then the series of all targets are gathered,
// consolidated together and written as one JSON body. A single failing target replaces the whole
// answer with its error, so a client never gets a partial result.
void render(const httplib::Request& req, httplib::Response& res) {
  httplib::Params p;
  mergeFormBody(req, p);
  auto fmt_it = p.find("format");
  if (fmt_it != p.end() && fmt_it->second != "json")
    return badRequest(res, "only format=json is served here");
  int64_t from = 0, until = 0;
  if (!timeRange(p, from, until, res)) return;
  int64_t max_points = 0;
  if (auto it = p.find("maxDataPoints"); it != p.end() && !it->second.empty()) {
    char* end = nullptr;
    max_points = std::strtoll(it->second.c_str(), &end, 10);
    // strtoll stops at the first character it can't use, so "100x" leaves end at the x and is
    // refused. Zero and negative numbers pass this check and leave the series unconsolidated,
    // because of the test for a positive value below.
    if (*end != '\0') return badRequest(res, "maxDataPoints must be an integer");
  }
  std::vector<demo::Series> all;
  auto range = p.equal_range("target");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.empty()) continue;
    auto series = demo::Evaluate(it->second, from, until);
    if (!series) {
      res.status = series.error().status;
      res.set_content(series.error().message + "\n", "text/plain");
      return;
    }
    // Moving spares a copy of the value vectors, which can hold millions of points.
    for (auto& s : *series) all.push_back(std::move(s));
  }
  if (max_points > 0 && !all.empty()) {
    // All series are consolidated against the span they cover together, not their own. With one
    // series over 0 to 600 and another over 300 to 900, both calls get 900. The first element is
    // read here, hence the test for an empty list.
    int64_t start = all[0].start, end = all[0].end;
    for (const auto& s : all) start = std::min(start, s.start), end = std::max(end, s.end);
    for (auto& s : all) demo::Consolidate(s, end - start, max_points);
  }
  std::string body;
  demo::AppendRenderJson(body, all);
  res.set_content(std::move(body), "application/json");
}

void find(const httplib::Request& req, httplib::Response& res) {
  httplib::Params p;
  mergeFormBody(req, p);
  auto it = p.find("query");
  if (it == p.end() || it->second.empty())
    return badRequest(res, "Missing required parameter 'query'");
  std::string out = "[";
  bool first = true;
  for (const auto& node : demo::Find(it->second)) {
    if (!first) out += ", ";
    first = false;
    const int branch = node.leaf ? 0 : 1;
    // Doubled braces are fmt's way of writing a single one. The id and text are appended
    // separately because they need JSON escaping.
    out +=
        fmt::format("{{\"allowChildren\": {}, \"expandable\": {}, \"leaf\": {}, \"id\": ", branch,
                    branch, node.leaf ? 1 : 0);
    appendString(out, node.id);
    out += ", \"text\": ";
    appendString(out, node.text);
    // This is a plain literal that fmt never sees, so the braces stay as they are: an empty
    // object, then the end of the node.
    out += ", \"context\": {}}";
  }
  res.set_content(out + "]", "application/json");
}

void expand(const httplib::Request& req, httplib::Response& res) {
  const auto queries = allValues(req, "query");
  if (queries.empty()) return badRequest(res, "Missing required parameter 'query'");
  const bool leaves_only = param(req, "leavesOnly") == "1";
  // The set merges the queries: a path matched by two of them appears once, and the answer is
  // sorted whatever the order of the queries.
  std::set<std::string> results;
  for (const auto& q : queries)
    for (const auto& node : demo::Find(q))
      if (!leaves_only || node.leaf) results.insert(node.id);
  res.set_content("{\"results\": " + stringList({results.begin(), results.end()}) + "}",
                  "application/json");
}

size_t limitParam(const httplib::Request& req) {
  const std::string v = param(req, "limit");
  // Clamping comes before the cast, since a negative number would turn into a huge size_t. Thus
  // "25" gives 25, while "-5", "abc" and a missing limit all give 0.
  return v.empty() ? 0 : static_cast<size_t>(std::max(0LL, std::atoll(v.c_str())));
}

void events(const httplib::Request& req, httplib::Response& res) {
  const int64_t now = nowSeconds();
  auto from = demo::ParseTime(req.has_param("from") ? param(req, "from") : "0", now);
  auto until = demo::ParseTime(param(req, "until"), now);
  if (!from || !until) return badRequest(res, !from ? from.error() : until.error());
  std::vector<std::string> tags;
  if (req.has_param("tags")) {
    const std::string t = req.get_param_value("tags");
    size_t begin = 0;
    // Splits at spaces and drops empty pieces, so "deploy  web" with two spaces gives two tags.
    // After the last piece sp equals the size and begin becomes one more, which ends the loop.
    while (begin <= t.size()) {
      size_t sp = t.find(' ', begin);
      if (sp == std::string_view::npos) sp = t.size();
      if (sp > begin) tags.emplace_back(t.substr(begin, sp - begin));
      begin = sp + 1;
    }
  }
  std::string out = "[";
  bool first = true;
  for (const auto& e : demo::Events(*from, *until, tags)) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{{\"when\": {}, \"what\": ", e.when);
    appendString(out, e.what);
    out += ", \"tags\": " + stringList(e.tags) + ", \"data\": ";
    appendString(out, e.data);
    out += fmt::format(", \"id\": {}}}", e.id);
  }
  res.set_content(out + "]", "application/json");
}

// Graphite writes its function list with Python's json module, which spells an infinite default
// as the bare word Infinity.
constexpr const char* kFunctions =
    R"json({"alias": {"name": "alias", "function": "alias(seriesList, newName)", "description": "Takes one metric or a wildcard seriesList and a string in quotes.", "module": "graphite.render.functions", "group": "Alias", "params": [{"name": "seriesList", "type": "seriesList", "required": true}, {"name": "newName", "type": "string", "required": true}]}, "constantLine": {"name": "constantLine", "function": "constantLine(value)", "description": "Draws a horizontal line at value F across the graph.", "module": "graphite.render.functions", "group": "Special", "params": [{"name": "value", "type": "float", "required": true}]}, "limit": {"name": "limit", "function": "limit(seriesList, n=Infinity)", "description": "Only draw the first N metrics.", "module": "graphite.render.functions", "group": "Filter Series", "params": [{"name": "seriesList", "type": "seriesList", "required": true}, {"name": "n", "type": "integer", "default": Infinity}]}, "scale": {"name": "scale", "function": "scale(seriesList, factor)", "description": "Multiplies each datapoint by the factor.", "module": "graphite.render.functions", "group": "Transform", "params": [{"name": "seriesList", "type": "seriesList", "required": true}, {"name": "factor", "type": "float", "required": true}]}, "seriesByTag": {"name": "seriesByTag", "function": "seriesByTag(*tagExpressions)", "description": "Returns a SeriesList of series matching all the specified tag expressions.", "module": "graphite.render.functions", "group": "Special", "params": [{"name": "tagExpressions", "type": "string", "required": true, "multiple": true}]}, "sumSeries": {"name": "sumSeries", "function": "sumSeries(*seriesLists)", "description": "Adds metrics together and returns the sum at each datapoint.", "module": "graphite.render.functions", "group": "Combine", "params": [{"name": "seriesLists", "type": "seriesList", "required": true, "multiple": true}]}})json";

}  // namespace

// Exit codes are 0 for help or a normal stop, 2 for bad arguments and 1 when listening fails. The
// order below matters: options and handlers are set before the bind, and the address is announced
// after it.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string prefix;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference, so taking a value also moves the argument loop past it.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--host") {
      host = next();
    } else if (arg == "--port") {
      port = std::atoi(next().c_str());
    } else if (arg == "--prefix") {
      // Brings the prefix to a form that can be put straight before a path starting with a slash:
      // "graphite/" becomes "/graphite", and "/" becomes empty.
      prefix = next();
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  httplib::Server server;
  // Small answers would otherwise wait for the client's delayed ACK (about 40 ms each).
  server.set_tcp_nodelay(true);
  // Each keep-alive connection holds a worker while it is open, so with the library's default
  // of a worker per core, concurrent clients queue behind idle connections; and closing every
  // fifth exchange would measure reconnecting rather than serving.
  server.new_task_queue = [] {
    // The server takes ownership of the pool. Its size is the number of connections that can be
    // served at the same time; further ones wait for a free worker.
    return new httplib::ThreadPool(128);
  };
  server.set_keep_alive_max_count(1000);
  // The library listens with a fixed backlog of five: when a burst of clients connected at once
  // (every round of a 32-caller benchmark), the dropped SYNs were retried a second later. The
  // listening socket is the last one created by the bind below (a name with several addresses
  // is tried address by address); listening again raises its backlog.
  socket_t listening = INVALID_SOCKET;
  // Both this flag and the socket are captured by reference in the callback below, so they must
  // live until the server has stopped. Clearing the flag after the bind keeps later calls from
  // replacing the recorded socket.
  bool binding = true;
  server.set_socket_options([&](socket_t sock) {
    // Setting a callback replaces the library's own default options, so they are applied here
    // explicitly.
    httplib::default_socket_options(sock);
    if (binding) listening = sock;
  });
  // The prefix is read while a handler is registered, so it must have its final form before the
  // first call.
  auto both = [&](const std::string& path, httplib::Server::Handler handler) {
    server.Get(prefix + path, handler);
    server.Post(prefix + path, handler);
  };
  both("/render", render);
  both("/metrics/find", find);
  both("/metrics/expand", expand);
  both("/tags/autoComplete/tags", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(stringList(demo::TagNames(allValues(req, "expr"), param(req, "tagPrefix"),
                                              limitParam(req))),
                    "application/json");
  });
  both("/tags/autoComplete/values", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(stringList(demo::TagValues(allValues(req, "expr"), param(req, "tag"),
                                               param(req, "valuePrefix"), limitParam(req))),
                    "application/json");
  });
  both("/events/get_data", events);
  both("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("1.1.10", "text/plain");
  });
  both("/functions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFunctions, "application/json");
  });

  // The two bind calls report differently: one returns the chosen port or a negative number, the
  // other a bool. Both are brought to a port or -1, so one test covers either failure.
  const int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "demo-graphite: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  binding = false;
  if (::listen(listening, SOMAXCONN) != 0) {
    std::fprintf(stderr, "demo-graphite: cannot raise the listen backlog\n");
    return 1;
  }
  // Prints the bound port, since the requested one may be 0. The socket is already listening, so a
  // client that connects on seeing this line waits in the backlog until the accept loop starts.
  std::printf("listening on http://%s:%d%s\n", host.c_str(), bound, prefix.c_str());
  // Output to a pipe is buffered in full and the next call blocks, so without the flush a script
  // waiting for the address would not see it.
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
