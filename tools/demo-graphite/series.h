// The synthetic data of demo-graphite: a fixed metric tree, a few tagged series, events, and
// generated "bench" series of any size. Everything is a pure function of names and timestamps, so
// two servers (or two runs) answer the same request with the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

inline constexpr int64_t kStep = 60;       // resolution of the metric tree and tagged series
inline constexpr int64_t kBenchStep = 10;  // resolution of bench.series.N.points.M
inline constexpr int64_t kMaxBenchPoints = 50'000'000;

struct Series {
  std::string name;                         // as rendered in "target"
  std::string path_expression;              // what functions use to name aggregates
  std::map<std::string, std::string> tags;  // always holds "name"
  int64_t start = 0;
  int64_t end = 0;  // inclusive bound of the timestamps, as Graphite keeps it
  int64_t step = kStep;
  std::vector<std::optional<double>> values;
};

// Plain leaf paths of the metric tree, sorted.
const std::vector<std::string>& PlainPaths();
// Tagged series, each as "name;k=v;..." with the tags sorted by key.
const std::vector<std::string>& TaggedSeries();
// "name;k=v" -> {"name": name, "k": v}.
std::map<std::string, std::string> ParseTaggedName(std::string_view tagged);

// Graphite's glob of one path node: *, ?, [a-z], [!x], {a,b}.
bool GlobMatchNode(std::string_view pattern, std::string_view node);
// Node by node; both must have the same number of nodes.
bool GlobMatchPath(std::string_view pattern, std::string_view path);

struct FindNode {
  std::string id;    // the full path of the node
  std::string text;  // its last segment
  bool leaf = false;
};
// metrics/find: the nodes of the tree (branches and leaves) that match the pattern, sorted by id.
std::vector<FindNode> Find(std::string_view query);

// Deterministic data of one series over timestamps start, start+step, ..., <= end.
Series Generate(std::string_view name, std::map<std::string, std::string> tags, int64_t start,
                int64_t end, int64_t step);
// Graphite's fetch window: the first timestamp after `from` and the last at or before `until`,
// aligned to the step.
Series Fetch(std::string_view name, std::map<std::string, std::string> tags, int64_t from,
             int64_t until, int64_t step);

struct Event {
  int64_t when = 0;
  std::string what;
  std::vector<std::string> tags;
  std::string data;
  int64_t id = 0;
};
// Events every six hours within [from, until]; with tags, only the events holding every one.
std::vector<Event> Events(int64_t from, int64_t until, const std::vector<std::string>& tags);

}  // namespace demo
