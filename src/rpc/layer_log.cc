#include "rpc/layer_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/json_writer.h"

namespace cv::rpc {
namespace {

std::atomic<int> g_fd{2};
std::mutex g_write_mu;

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "error";
}

// Local time with microseconds and the zone offset, Z for UTC: 2025-03-04T10:11:12.123456+01:00.
std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{}.{:06}{}", base, micros % 1000000, zone);
}

}  // namespace

LogField Field(std::string key, std::string_view text) {
  std::string json;
  json::AppendQuoted(json, text, /*escape_html=*/true);
  return {std::move(key), std::move(json)};
}

LogField Field(std::string key, int64_t number) { return {std::move(key), std::to_string(number)}; }

LogField JsonField(std::string key, std::string json) { return {std::move(key), std::move(json)}; }

void LayerLog(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  std::string line;
  json::Writer w(line, {.escape_html = true});
  w.BeginObject();
  w.Key("@level").String(levelName(level));
  w.Key("@message").String(message);
  w.Key("@timestamp").String(timestamp());
  for (const LogField& f : fields) w.Key(f.key).Raw(f.json);
  w.EndObject();
  line += '\n';
  std::lock_guard lock(g_write_mu);
  const int fd = g_fd.load();
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a lost log line is not worth failing a call for
    done += static_cast<size_t>(n);
  }
}

void SetLayerLogFd(int fd) { g_fd.store(fd); }

}  // namespace cv::rpc
