// What the Graphite end-to-end suites share: the Graphite servers they talk to (the demo server and
// a private Debian Graphite), plain HTTP to those servers for the reference answers, the real
// plugin started as the host starts it, and the comparison of its frames with Graphite's own
// render JSON.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <signal.h>
#include <simdjson.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "data/frame.h"
#include "data/frame_json.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc/handshake.h"

namespace e2e {

using namespace std::chrono_literals;

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- processes and files ----

struct CommandResult {
  // Keeps -1 when popen fails, a value that neither an exit status nor 128 plus a signal can give.
  int status = -1;     // exit status; 128 + signal when killed
  std::string output;  // stdout and stderr together
};

// The shell parses the command, so callers put their own quotes around paths. The redirection is
// added at the end of the text and therefore belongs to the last command in it.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // The pipe is read to its end before this, so a talkative child cannot block on a full pipe
  // while pclose waits for it. An exit with 3 gives 3; a shell killed by SIGKILL gives 128 + 9 =
  // 137.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline bool IsExecutable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// A fresh directory below the temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, hence a mutable string rather than a literal. When
    // it fails, path_ stays empty and the destructor has nothing to remove.
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A loopback port on which nothing listens (bound once and released), for "server is down".
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialization leaves sin_port at 0, which asks the kernel to pick a free port at bind;
  // getsockname then reads back which one it picked.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Stays 0 when bind or getsockname fails.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// ---- plain HTTP to Graphite, for the reference answers ----

struct HttpAnswer {
  // Stays 0 when the transfer fails, so a comparison with 200 also catches a server that did not
  // answer.
  long status = 0;
  std::string body;
  std::string error;  // transport failure
};

// libcurl calls this for every piece of the body that arrives, so it appends. It must return the
// number of bytes it was handed; a smaller number makes libcurl abort the transfer with a write
// error.
inline size_t AppendToString(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// POST with a form body when `form` is given, GET otherwise.
inline HttpAnswer Http(const std::string& url, std::optional<std::string> form = std::nullopt) {
  HttpAnswer a;
  // The deleter frees the handle on both ways out, the transport failure and the normal return.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process where gRPC runs
  // threads of its own.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (form) {
    // Setting this option turns the request into a POST. libcurl keeps the pointer without copying
    // the text, so form has to live until the transfer is over; as a by-value parameter it does.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  // Only transport failures end up here. A 400 or 500 counts as a completed transfer, so its
  // status and body reach the caller, which the error tests compare with the plugin's answer.
  if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK) {
    a.error = curl_easy_strerror(rc);
    return a;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

// application/x-www-form-urlencoded, pairs in the order given.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // The escaped strings belong to libcurl and go back through curl_free. The pairs (a, "1 2")
    // and (b, "") become a=1%202&b= in the end, so an empty value still sends its key.
    char* ek = curl_easy_escape(nullptr, k.c_str(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
    out += (out.empty() ? "" : "&") + std::string(ek) + "=" + ev;
    curl_free(ek);
    curl_free(ev);
  }
  return out;
}

// ---- Graphite servers ----

// demo-graphite on a free loopback port, stopped with the object.
class DemoGraphite {
 public:
  // Forks, runs the server with its output on a pipe, and blocks until the first line arrives.
  // That line carries the address the server chose for port 0. If a step fails, url_ stays empty,
  // which is how callers notice.
  explicit DemoGraphite(const std::string& executable) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes must not leave the server behind (nor ctest waiting on its output).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::execl(executable.c_str(), executable.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has just closed its write end, so if the child dies before printing, fgets sees
    // the end of the file instead of waiting forever.
    FILE* out = ::fdopen(fds[0], "r");
    char line[512] = {};
    if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      const std::string text(line), prefix = "listening on ";
      // The prefix is 13 characters long, so in "listening on X\n" the address starts at 13, the
      // newline is at 14 and the length is 1.
      if (text.starts_with(prefix))
        url_ = text.substr(prefix.size(), text.find('\n') - prefix.size());
    }
    if (out != nullptr) std::fclose(out);
  }
  ~DemoGraphite() {
    // pid_ is -1 when pipe or fork failed, and kill with -1 would signal every process this user
    // may signal. The guard is what prevents that.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two objects with the same pid_ would both stop and reap the one server.
  DemoGraphite(const DemoGraphite&) = delete;
  DemoGraphite& operator=(const DemoGraphite&) = delete;
  const std::string& url() const { return url_; }  // empty when it did not start

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// A private Debian Graphite started by tools/graphite-local, stopped with the object.
class LocalGraphite {
 public:
  // Empty when everything it needs is installed, else what is missing.
  static std::string Missing() {
    // Absolute paths, so another Python that comes first on PATH does not count as installed.
    for (const char* p : {"/usr/bin/python3", "/usr/bin/gunicorn", "/usr/bin/carbon-cache"}) {
      if (!IsExecutable(p)) return std::string(p) + " is not installed";
    }
    // The files can exist while the modules belong to a different interpreter, so the import is
    // tried with this very one.
    if (RunCommand("/usr/bin/python3 -c 'import graphite.settings, carbon'").status != 0) {
      return "graphite-web or carbon is not installed for /usr/bin/python3";
    }
    return "";
  }

  LocalGraphite(const std::string& scripts_dir) : scripts_(scripts_dir) {
    // The daemons outlive a crashed test otherwise: start.sh stops them when this process is gone.
    const CommandResult r = RunCommand("CV_GRAPHITE_OWNER_PID=" + std::to_string(::getpid()) +
                                       " '" + scripts_ + "/start.sh' '" + dir_.path() + "'");
    // Kept on success and failure alike; when the start fails, it is the text the tests report as
    // the reason.
    start_output_ = r.output;
    int web = 0, line = 0;
    // rfind skips whatever the script printed before its last port report. Both numbers must parse
    // before either is stored, so running() cannot be true with only the web port known.
    if (r.status == 0 && std::sscanf(r.output.c_str() + r.output.rfind("WEB_PORT="),
                                     "WEB_PORT=%d LINE_PORT=%d", &web, &line) == 2) {
      web_port_ = web;
      line_port_ = line;
    }
  }
  // The destructor's body runs before the members go, so stop.sh still finds its directory; dir_
  // removes it afterwards.
  ~LocalGraphite() { Stop(); }
  LocalGraphite(const LocalGraphite&) = delete;
  LocalGraphite& operator=(const LocalGraphite&) = delete;

  bool running() const { return web_port_ != 0; }
  const std::string& start_output() const { return start_output_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(web_port_); }

  void Stop() {
    // A port of 0 means that the start failed or that Stop has already run, so calling Stop by
    // hand and then destroying the object runs the script once.
    if (web_port_ == 0) return;
    RunCommand("'" + scripts_ + "/stop.sh' '" + dir_.path() + "'");
    web_port_ = 0;
  }

  // Sends lines of the plaintext protocol ("path value timestamp") to carbon.
  bool Feed(const std::string& lines) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(line_port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    for (size_t off = 0; ok && off < lines.size();) {
      // send may take only part of the text, so off advances by what was taken and the loop sends
      // the rest. MSG_NOSIGNAL turns a connection closed by carbon into a failed send instead of a
      // SIGPIPE that would kill the test program.
      const ssize_t n = ::send(fd, lines.data() + off, lines.size() - off, MSG_NOSIGNAL);
      ok = n > 0;
      off += ok ? static_cast<size_t>(n) : 0;
    }
    ::close(fd);
    // True means the kernel accepted the bytes, not that carbon has stored them. A caller that
    // needs the points has to poll for them, as seedLocalGraphite does.
    return ok;
  }

 private:
  std::string scripts_;
  TempDir dir_;
  std::string start_output_;
  int web_port_ = 0;
  int line_port_ = 0;
};

// ---- the plugin ----

struct Query {
  std::string ref_id;
  std::string json;
};

// The real plugin executable, started as the host starts it, with the host's calls for one data
// source at a time.
class Plugin {
 public:
  // Launches the process, reads its handshake and connects, in that order, since the handshake is
  // what Connect takes. A failed step is recorded as a test failure and gives null, which callers
  // must check.
  static std::unique_ptr<Plugin> Start(const std::string& executable,
                                       std::map<std::string, std::optional<std::string>> env = {}) {
    cvhost::LaunchOptions o;
    // Killed with this process, so a crashed test leaves no plugin behind.
    if (IsExecutable("/usr/bin/setpriv")) {
      // setpriv sets the death signal and then executes the plugin in its own place, so the
      // started process is the plugin itself. The "--" ends setpriv's own options.
      o.executable = "/usr/bin/setpriv";
      o.args = {"--pdeathsig", "KILL", "--", executable};
    } else {
      o.executable = executable;
    }
    o.env = std::move(env);
    // These four entries are written after the caller's map is in place, so they win over whatever
    // the caller set for the same keys.
    o.env[std::string(cv::rpc::kMagicCookieKey)] = std::string(cv::rpc::kMagicCookieValue);
    o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
    o.env["PLUGIN_MULTIPLEX_GRPC"] = std::nullopt;
    o.env["PLUGIN_CLIENT_CERT"] = std::nullopt;
    auto p = cvhost::PluginProcess::Start(std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    // Plain new, because the constructor is private and std::make_unique could not reach it.
    std::unique_ptr<Plugin> plugin(new Plugin);
    plugin->process_ = std::move(*p);
    auto h = plugin->process_->ReadHandshake();
    if (!h) {
      ADD_FAILURE() << h.error().Text() << plugin->process_->Stderr();
      return nullptr;
    }
    plugin->handshake_ = *h;
    auto c = plugin->process_->Connect(*h);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return nullptr;
    }
    plugin->channel_ = *c;
    return plugin;
  }

  ~Plugin() {
    if (process_ != nullptr && !stopped_) Shutdown();
  }

  // Asks the plugin to stop; its exit status (nullopt when it did not end).
  std::optional<int> Shutdown() {
    plugin::Empty in, out;
    grpc::ClientContext ctx;
    deadline(ctx);
    // The status of this call is not looked at. What counts is whether the process ends, for which
    // Wait below gives it 10 s.
    plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, in, &out);
    stopped_ = true;
    return process_->Wait(10000ms);
  }

  const cvhost::Handshake& handshake() const { return handshake_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::string Stderr() const { return process_->Stderr(); }

  // The id also shapes the uid and the name: 2 gives "ds-2" and "Graphite 2". The update time is 1
  // in every call, so two urls under one id would differ in nothing but the url; tests therefore
  // give each server its own id.
  static pluginv2::PluginContext Context(const std::string& url, int64_t ds_id = 1) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("graphite");
    pc.set_useragent("Corvane/10.0.0 (linux; amd64)");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(ds_id);
    ds->set_uid("ds-" + std::to_string(ds_id));
    ds->set_name("Graphite " + std::to_string(ds_id));
    ds->set_url(url);
    ds->set_jsondata("{}");
    ds->set_lastupdatedms(1);
    return pc;
  }

  struct QueryOptions {
    int64_t from_s = 0, until_s = 0;
    pluginv2::DataFrameFormat format = pluginv2::JSON;
    int64_t max_data_points = 1000;
    std::map<std::string, std::string> headers;  // the request's header map, keys as written
    int64_t ds_id = 1;
  };

  // Sends all queries in one request, sharing one time range and one point limit. The returned
  // status tells only whether the call worked; errors of single queries are in out, under their
  // refId.
  grpc::Status QueryData(const std::string& url, const std::vector<Query>& queries,
                         const QueryOptions& o, pluginv2::QueryDataResponse& out) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = Context(url, o.ds_id);
    req.set_format(o.format);
    for (const auto& [k, v] : o.headers) (*req.mutable_headers())[k] = v;
    for (const Query& q : queries) {
      auto* w = req.add_queries();
      w->set_refid(q.ref_id);
      w->set_json(q.json);
      w->set_maxdatapoints(o.max_data_points);
      w->set_intervalms(10000);
      // The options hold seconds and the protocol wants milliseconds: 1000 becomes 1000000.
      w->mutable_timerange()->set_fromepochms(o.from_s * 1000);
      w->mutable_timerange()->set_toepochms(o.until_s * 1000);
    }
    grpc::ClientContext ctx;
    deadline(ctx);
    return pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &out);
  }

  struct ResourceAnswer {
    // Taken from the first message of the stream. It stays 0 when no message came, so a check for
    // 200 also fails on a broken call.
    int code = 0;
    std::string body;
    grpc::Status status;
  };

  ResourceAnswer CallResource(const std::string& url, const std::string& method,
                              const std::string& path, const std::string& body, int64_t ds_id = 1) {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = Context(url, ds_id);
    req.set_method(method);
    req.set_path(path);
    req.set_url("/" + path);
    req.set_body(body);
    grpc::ClientContext ctx;
    deadline(ctx);
    auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(&ctx, req);
    ResourceAnswer a;
    pluginv2::CallResourceResponse msg;
    bool first = true;
    // The answer is a stream whose body may be split over several messages, so the pieces are
    // joined. Read returns false both at the normal end and on an error; Finish, called after
    // that, tells which it was.
    while (reader->Read(&msg)) {
      if (first) a.code = msg.code();
      first = false;
      a.body += msg.body();
    }
    a.status = reader->Finish();
    return a;
  }

  grpc::Status CheckHealth(const std::string& url, pluginv2::CheckHealthResponse& out,
                           int64_t ds_id = 1) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = Context(url, ds_id);
    grpc::ClientContext ctx;
    deadline(ctx);
    return pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&ctx, req, &out);
  }

  std::string CollectMetrics() {
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    grpc::ClientContext ctx;
    deadline(ctx);
    grpc::Status st = pluginv2::Diagnostics::NewStub(channel_)->CollectMetrics(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.metrics().prometheus();
  }

 private:
  Plugin() = default;
  static void deadline(grpc::ClientContext& ctx) {
    // gRPC deadlines are points in time, not durations. A plugin that hangs makes the call fail
    // after 30 s instead of stalling the suite.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  }
  // Members are destroyed in reverse order, so the channel is released before the process object
  // it leads to.
  std::unique_ptr<cvhost::PluginProcess> process_;
  cvhost::Handshake handshake_;
  std::shared_ptr<grpc::Channel> channel_;
  bool stopped_ = false;
};

// ---- frames against Graphite's render JSON ----

// What Graphite answers for the render request the plugin sends for one target.
inline HttpAnswer RenderJson(const std::string& graphite_url, const std::string& target,
                             int64_t from_s, int64_t until_s, int64_t max_data_points = 1000) {
  // The default limit of 1000 equals the one in Plugin::QueryOptions, so a test that sets neither
  // still asks both sides for the same consolidation.
  return Http(graphite_url + "/render", Form({{"format", "json"},
                                              {"from", std::to_string(from_s)},
                                              {"maxDataPoints", std::to_string(max_data_points)},
                                              {"target", target},
                                              {"until", std::to_string(until_s)}}));
}

// Decodes the JSON frames of one data response.
inline cv::data::Frames DecodeFrames(const pluginv2::DataResponse& r) {
  cv::data::Frames frames;
  for (const std::string& bytes : r.frames()) {
    auto f = std::make_shared<cv::data::Frame>();
    cv::Status st = cv::data::UnmarshalJSON(bytes, *f);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A frame
    // that fails to decode is still added, so the count stays that of the response.
    EXPECT_TRUE(st.has_value()) << st.error().Text() << "\n" << bytes;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Every series of Graphite's render JSON appears as one frame, in order: name, labels from the
// tags, every time and every value (nulls included) exactly.
inline void ExpectFramesMatchRender(const cv::data::Frames& frames, const std::string& render_json,
                                    const std::string& ref_id) {
  // The document and every element taken from it point into the parser, so it has to outlive them
  // all.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(render_json).get(doc), simdjson::SUCCESS) << render_json;
  simdjson::dom::array series;
  ASSERT_EQ(doc.get_array().get(series), simdjson::SUCCESS) << render_json;
  // Fatal on purpose, since the loop indexes frames by the series count. An ASSERT here leaves
  // only this helper; the calling test goes on.
  ASSERT_EQ(frames.size(), series.size()) << render_json;
  size_t i = 0;
  for (simdjson::dom::element s : series) {
    const cv::data::Frame& f = *frames[i++];
    const std::string target(s["target"].get_string().value());
    SCOPED_TRACE("series " + target);
    EXPECT_EQ(f.ref_id, ref_id);
    ASSERT_TRUE(f.meta.has_value());
    EXPECT_EQ(f.meta->type, cv::data::kFrameTypeTimeSeriesMulti);
    ASSERT_EQ(f.fields.size(), 2u);
    const cv::data::Field& time = f.fields[0];
    const cv::data::Field& value = f.fields[1];
    EXPECT_EQ(time.name, "time");
    EXPECT_EQ(value.name, "value");
    ASSERT_TRUE(value.config.has_value());
    EXPECT_EQ(value.config->display_name_from_ds, target);

    cv::data::Labels want_labels;
    simdjson::dom::object tags;
    if (s["tags"].get_object().get(tags) == simdjson::SUCCESS) {
      for (auto [key, v] : tags) {
        std::string_view text;
        if (key == "name") {
          // Expects the name label to be the target up to its first semicolon:
          // "e2e.load;dc=east;host=h1" gives "e2e.load". Without a semicolon find returns npos and
          // the whole target is used.
          want_labels["name"] = target.substr(0, target.find(';'));
        } else if (v.get_string().get(text) == simdjson::SUCCESS) {
          want_labels[std::string(key)] = std::string(text);
        }
      }
    }
    // Missing labels count as empty ones, which is what a series without tags should give.
    EXPECT_EQ(value.labels.value_or(cv::data::Labels{}), want_labels);

    simdjson::dom::array points = s["datapoints"].get_array().value();
    ASSERT_EQ(time.Len(), points.size());
    ASSERT_EQ(value.Len(), points.size());
    size_t r = 0;
    for (simdjson::dom::element p : points) {
      simdjson::dom::array pair = p.get_array().value();
      // Graphite writes a point as [value, timestamp], so the time is at index 1 and the value at
      // index 0.
      const double ts = pair.at(1).get_double().value();
      const auto t = std::get<cv::data::Time>(*time.At(r));
      EXPECT_EQ(t.time_since_epoch(), std::chrono::seconds(static_cast<int64_t>(ts)))
          << "row " << r;
      // There are two layers: the outer one tells whether the row could be read as a float, the
      // inner one whether it holds a value or a null.
      auto got = value.NullableFloatAt(r);
      ASSERT_TRUE(got.has_value());
      if (pair.at(0).is_null()) {
        EXPECT_FALSE(got->has_value()) << "row " << r << " should be null";
      } else {
        // Compared without a tolerance, so a digit lost on the way through the plugin fails the
        // test.
        EXPECT_EQ(*got, std::optional<double>(pair.at(0).get_double().value())) << "row " << r;
      }
      ++r;
    }
  }
}

}  // namespace e2e
