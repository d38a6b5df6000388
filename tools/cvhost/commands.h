// cvhost's subcommands. Each group of commands lives in its own cmd_<group>.cc and registers
// itself with CVHOST_COMMAND; main.cc starts the plugin, runs the named command with a session,
// and stops the plugin through Shutdown afterwards (unless the command did).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "plugin_process.h"

namespace cvhost {

struct Session {
  PluginProcess& process;
  Handshake handshake;
  std::shared_ptr<grpc::Channel> channel;
  bool plugin_stopped = false;  // set by a command that ended the plugin itself
};

struct Command {
  std::string name;
  std::string usage;    // arguments, e.g. "[--seconds N]"
  std::string summary;  // one line
  // Returns the process exit status of cvhost.
  std::function<int(Session&, std::span<const std::string> args)> run;
};

void RegisterCommand(Command command);
const std::vector<Command>& Commands();

}  // namespace cvhost

#define CVHOST_CONCAT_INNER(a, b) a##b
#define CVHOST_CONCAT(a, b) CVHOST_CONCAT_INNER(a, b)
// CVHOST_COMMAND({.name = "health", .usage = "", .summary = "...", .run = ...});
#define CVHOST_COMMAND(...)                                       \
  static const bool CVHOST_CONCAT(cvhost_registered_, __LINE__) = \
      (::cvhost::RegisterCommand(::cvhost::Command __VA_ARGS__), true)
