// The Unix socket the host connects to: a fresh name in the socket directory, and its owner
// group and permission bits. Only the host's user (or, with PLUGIN_UNIX_SOCKET_GROUP, that group)
// may connect: anyone who can connect can call the plugin with any data source's secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.h"

namespace cv::rpc {

// A unique path "<dir>/plugin<random>" that does not exist yet (a temporary file is created to
// reserve the name, then deleted). An empty `dir` means TMPDIR, else /tmp.
[[nodiscard]] Result<std::string> NewSocketPath(std::string_view dir);

// A fresh directory "<dir>/plugin-grpc<random>" with bits 0700, for sockets that only this
// process uses. An empty `dir` means TMPDIR, else /tmp.
[[nodiscard]] Result<std::string> NewPrivateDir(std::string_view dir);

// A listening Unix stream socket at `path`, created with bits 0600 from its first moment.
[[nodiscard]] Result<int> ListenUnix(const std::string& path);

// A decimal text is a group id; anything else is looked up as a group name.
[[nodiscard]] Result<gid_t> ResolveGroup(std::string_view group);

// Gives the socket file `group` (when set) with bits 0660, or bits 0600 without a group.
[[nodiscard]] Status SecureSocketFile(const std::string& path, std::optional<gid_t> group);

}  // namespace cv::rpc
