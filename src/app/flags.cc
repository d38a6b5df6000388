/*
 * Parses the command line against a small table of boolean flags, which also yields the usage
 * text. ParseFlags prints nothing and reports errors or help through exit_status and message;
 * CommandLineFlags acts on them by printing and exiting. SetCommandLine must run before the first
 * CommandLineFlags call, since the parse happens once and its result is kept.
 */
#include "app/flags.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::app {
namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  bool Flags::*field;
};
// Sorted by name, the order of the usage text.
constexpr FlagDef kFlags[] = {
    {"buildinfo", "print build info and exit", &Flags::buildinfo},
    {"standalone", "should this run standalone", &Flags::standalone},
    {"version", "print version and exit", &Flags::version},
};

std::string usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& f : kFlags) out += fmt::format("  -{}\n    \t{}\n", f.name, f.usage);
  return out;
}

// Holds argv's own pointers, not copies, so those strings must stay valid until the first
// CommandLineFlags call.
std::vector<const char*> g_args;
std::string g_program = "graphite-plugin";

}  // namespace

FlagParse ParseFlags(std::span<const char* const> args, std::string_view program) {
  FlagParse out;
  auto fail = [&](std::string error) {
    out.exit_status = 2;
    out.message = error + "\n" + usage(program);
    return out;
  };
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    int dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view body = arg.substr(static_cast<size_t>(dashes));
    // With one or two dashes removed, this rejects "---x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body;
    std::optional<std::string_view> value;
    // For "--standalone=false" the body splits into name "standalone" and value "false"; without
    // "=" the flag counts as true.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags)
      if (name == f.name) def = &f;
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        out.exit_status = 0;
        out.message = usage(program);
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed)
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      on = *parsed;
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    out.flags.*(def->field) = on;
  }
  return out;
}

void SetCommandLine(int argc, const char* const* argv) {
  if (argc > 0 && argv[0] != nullptr) g_program = argv[0];
  // With argc 0 both ends equal argv and the list is empty.
  g_args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const Flags& CommandLineFlags() {
  static const Flags flags = [] {
    FlagParse parsed = ParseFlags(g_args, g_program);
    if (parsed.exit_status) {
      std::fputs(parsed.message.c_str(), stderr);
      std::fflush(stderr);
      std::exit(*parsed.exit_status);
    }
    return parsed.flags;
  }();
  return flags;
}

}  // namespace cv::app
