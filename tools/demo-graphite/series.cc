/*
 * Answers name lookups by matching glob patterns against fixed lists, and computes data points
 * from a hash of the series name and the time slot. Lookups split paths at dots and compare them
 * node by node. For data, Fetch aligns the window and hands it to Generate, which asks valueAt for
 * each timestamp; events come from the number of their six-hour period. The only shared state is
 * two constant lists built on first use, so calls may come in any order.
 */
#include "series.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace demo {
namespace {

// Dots inside braces don't split: a.{b.c,d}.e gives a, {b.c,d} and e. The views point into path,
// which must outlive them.
std::vector<std::string_view> splitNodes(std::string_view path) {
  std::vector<std::string_view> nodes;
  size_t begin = 0;
  int braces = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') ++braces;
    if (path[i] == '}' && braces > 0) --braces;
    if (path[i] == '.' && braces == 0) {
      nodes.push_back(path.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  nodes.push_back(path.substr(begin));
  return nodes;
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Halves only, so every value prints exactly and reads back unchanged.
std::optional<double> valueAt(uint64_t seed, int64_t ts, int64_t step) {
  // Points are numbered by step, so neighbours differ by one. With seed 100 and slot 5 the sum is
  // 105; 105 % 13 is 1, so the point isn't null, and its value is (3 + 5) * 0.5 = 4.0.
  const auto slot = static_cast<uint64_t>(ts / step);
  if ((slot + seed) % 13 == 0) return std::nullopt;
  return static_cast<double>(seed % 97 + (slot + seed) % 50) * 0.5;
}

bool matchClass(std::string_view cls, char c) {
  bool negate = !cls.empty() && (cls[0] == '!' || cls[0] == '^');
  if (negate) cls.remove_prefix(1);
  bool hit = false;
  for (size_t i = 0; i < cls.size(); ++i) {
    // A dash forms a range only between two characters; at either end of the class it stands for
    // itself.
    if (i + 2 < cls.size() && cls[i + 1] == '-') {
      hit = hit || (c >= cls[i] && c <= cls[i + 2]);
      i += 2;
    } else {
      hit = hit || c == cls[i];
    }
  }
  return hit != negate;
}

bool globMatch(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    switch (p[0]) {
      case '*':
        for (size_t k = 0; k <= s.size(); ++k)
          if (globMatch(p.substr(1), s.substr(k))) return true;
        return false;
      case '?':
        if (s.empty()) return false;
        p.remove_prefix(1);
        s.remove_prefix(1);
        break;
      case '[': {
        size_t close = p.find(']', 1);
        if (close == std::string_view::npos) goto literal;
        if (s.empty() || !matchClass(p.substr(1, close - 1), s[0])) return false;
        p.remove_prefix(close + 1);
        s.remove_prefix(1);
        break;
      }
      case '{': {
        size_t close = p.find('}', 1);
        if (close == std::string_view::npos) goto literal;
        std::string_view alternatives = p.substr(1, close - 1);
        std::string_view rest = p.substr(close + 1);
        size_t begin = 0;
        while (true) {
          size_t comma = alternatives.find(',', begin);
          std::string alt(alternatives.substr(begin, comma - begin));
          // Each alternative is tried together with the rest of the pattern, because one that fits
          // here may fail later: {a,ab}c matches abc only through its second choice.
          if (globMatch(alt + std::string(rest), s)) return true;
          if (comma == std::string_view::npos) return false;
          begin = comma + 1;
        }
      }
      default:
      literal:
        if (s.empty() || s[0] != p[0]) return false;
        p.remove_prefix(1);
        s.remove_prefix(1);
    }
  }
  return s.empty();
}

}  // namespace

const std::vector<std::string>& PlainPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const char* host : {"web1", "web2", "db1"}) {
      for (const char* cpu : {"user", "system", "idle"})
        out.push_back(fmt::format("demo.servers.{}.cpu.{}", host, cpu));
      for (const char* mem : {"used", "free"})
        out.push_back(fmt::format("demo.servers.{}.memory.{}", host, mem));
    }
    for (const char* kind : {"ok", "error"})
      out.push_back(fmt::format("demo.requests.{}.count", kind));
    out.push_back("demo.temperature");
    std::sort(out.begin(), out.end());
    return out;
  }();
  return paths;
}

const std::vector<std::string>& TaggedSeries() {
  static const std::vector<std::string> series = {
      "cpu.load;dc=eu;host=web1",
      "cpu.load;dc=eu;host=web2",
      "cpu.load;dc=us;host=db1",
      "disk.free;dc=eu;host=web1;mount=/",
      "disk.free;dc=us;host=db1;mount=/data",
  };
  return series;
}

std::map<std::string, std::string> ParseTaggedName(std::string_view tagged) {
  std::map<std::string, std::string> tags;
  size_t semi = tagged.find(';');
  tags["name"] = std::string(tagged.substr(0, semi));
  while (semi != std::string_view::npos) {
    size_t next = tagged.find(';', semi + 1);
    // For the last pair next is npos, and substr cuts the oversized length to the end of the
    // string. A repeated key keeps its last value.
    std::string_view pair = tagged.substr(semi + 1, next - semi - 1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos)
      tags[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    semi = next;
  }
  return tags;
}

bool GlobMatchNode(std::string_view pattern, std::string_view node) {
  return globMatch(pattern, node);
}

bool GlobMatchPath(std::string_view pattern, std::string_view path) {
  auto p = splitNodes(pattern);
  auto s = splitNodes(path);
  // A star therefore can't span nodes: demo.* doesn't match demo.servers.web1.
  if (p.size() != s.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (!globMatch(p[i], s[i])) return false;
  return true;
}

// Compares the pattern with the leading nodes of each path, so branches are found through their
// leaves: demo.* gives demo.requests, demo.servers and the leaf demo.temperature.
std::vector<FindNode> Find(std::string_view query) {
  const auto pattern = splitNodes(query);
  std::map<std::string, FindNode> found;
  for (const std::string& path : PlainPaths()) {
    const auto nodes = splitNodes(path);
    if (nodes.size() < pattern.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < pattern.size() && ok; ++i) ok = globMatch(pattern[i], nodes[i]);
    if (!ok) continue;
    std::string id;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (i) id += '.';
      id += nodes[i];
    }
    FindNode node{id, std::string(nodes[pattern.size() - 1]), nodes.size() == pattern.size()};
    // Many paths share a branch; emplace keeps the first entry for an id, and the map supplies the
    // sorted order.
    found.emplace(id, std::move(node));
  }
  std::vector<FindNode> out;
  for (auto& [id, node] : found) out.push_back(std::move(node));
  return out;
}

Series Generate(std::string_view name, std::map<std::string, std::string> tags, int64_t start,
                int64_t end, int64_t step) {
  Series s;
  s.name = std::string(name);
  s.path_expression = s.name;
  s.tags = std::move(tags);
  s.start = start;
  s.end = end;
  s.step = step;
  const uint64_t seed = fnv1a(name);
  // Both bounds count, so 60 to 180 at step 60 makes 3 points. A reversed window skips the
  // reservation and yields no values.
  if (end >= start) s.values.reserve(static_cast<size_t>((end - start) / step + 1));
  for (int64_t ts = start; ts <= end; ts += step) s.values.push_back(valueAt(seed, ts, step));
  return s;
}

Series Fetch(std::string_view name, std::map<std::string, std::string> tags, int64_t from,
             int64_t until, int64_t step) {
  // The double modulo keeps the remainder non-negative for times before the epoch. With step 60,
  // from 120 and from 125 both give 180, while until 125 gives 120.
  const int64_t first = from - ((from % step) + step) % step + step;
  const int64_t last = until - ((until % step) + step) % step;
  return Generate(name, std::move(tags), first, last, step);
}

std::vector<Event> Events(int64_t from, int64_t until, const std::vector<std::string>& tags) {
  constexpr int64_t kEvery = 6 * 3600;
  std::vector<Event> out;
  // Bounds the loop below: a reversed window, or one of more than about 100,000 periods, gets no
  // events.
  if (until < from || (until - from) / kEvery > 100000) return out;
  // Rounds up to a multiple of six hours: 1 becomes 21600, and 21600 stays.
  for (int64_t when = (from + kEvery - 1) / kEvery * kEvery; when <= until; when += kEvery) {
    const int64_t n = when / kEvery;
    Event e;
    e.when = when;
    e.id = n;
    if (n % 2 == 0) {
      e.what = "deploy";
      e.tags = {"deploy", n % 4 == 0 ? "web" : "db"};
      e.data = fmt::format("release {}", n % 100);
    } else {
      e.what = "alert";
      e.tags = {"alert"};
      e.data = "cpu above 90%";
    }
    // With no tags asked for, all_of is true and the event is kept.
    bool keep = std::all_of(tags.begin(), tags.end(), [&](const std::string& t) {
      return std::find(e.tags.begin(), e.tags.end(), t) != e.tags.end();
    });
    if (keep) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace demo
