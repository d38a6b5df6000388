// The plugin-RPC layer's own logger: JSON lines in the process log format, at every level down
// to trace, on the process's initial standard error (kept writable after the standard streams are
// redirected to the host's stdio stream). Thread-safe; each line is one write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cv::rpc {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogField {
  std::string key;
  std::string json;  // the value, already JSON
};
LogField Field(std::string key, std::string_view text);
LogField Field(std::string key, int64_t number);
LogField JsonField(std::string key, std::string json);

void LayerLog(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});
// Where lines go from now on (a file descriptor the layer does not own); 2 until set.
void SetLayerLogFd(int fd);

}  // namespace cv::rpc
