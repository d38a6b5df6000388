// The command line: the boolean flags buildinfo, version and standalone, parsed the way the host's
// tooling writes them (-flag, --flag, -flag=true|false).
#pragma once

#include <optional>
#include <span>
#include <string>

namespace cv::app {

struct Flags {
  bool buildinfo = false;
  bool version = false;
  bool standalone = false;
};

struct FlagParse {
  Flags flags;
  // Set when the process must end now: 0 after -h/-help, 2 after a bad flag.
  std::optional<int> exit_status;
  // What to print on standard error before ending (the error and the usage).
  std::string message;
};

// `args` are the arguments after the program name; parsing stops at the first non-flag or "--".
FlagParse ParseFlags(std::span<const char* const> args, std::string_view program);

// Parses the process's command line (kept by SetCommandLine) once; prints and exits on -h or a
// bad flag.
void SetCommandLine(int argc, const char* const* argv);
const Flags& CommandLineFlags();

}  // namespace cv::app
