// Small helpers shared by the readers of JSON records in this module.
#pragma once

#include <cstdint>
#include <simdjson.h>
#include <string>

namespace graphite::internal {

// Graphite writes a metric file name that is not UTF-8 with lone surrogate escapes
// ("a.caf\udce9"): valid JSON grammar, but no Unicode text, and simdjson refuses the whole
// document. Each escape of a surrogate that is not part of a pair becomes \ufffd, the same length,
// in place. Outside strings a backslash is invalid JSON anyway, and inside them every backslash
// starts an escape, so scanning escape by escape from the left never misreads one.
inline void ReplaceLoneSurrogateEscapes(std::string& json) {
  auto hex4 = [&](size_t at, uint32_t& value) {
    if (at + 4 > json.size()) return false;
    value = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = json[k];
      const uint32_t d = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                         : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                                : 16;
      if (d == 16) return false;
      value = value * 16 + d;
    }
    return true;
  };
  auto isHigh = [](uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
  };
  auto isLow = [](uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
  };
  size_t i = json.find('\\');
  while (i != std::string::npos && i + 1 < json.size()) {
    size_t next = i + 2;
    uint32_t unit = 0;
    if (json[i + 1] == 'u' && hex4(i + 2, unit)) {
      next = i + 6;
      uint32_t second = 0;
      if (isHigh(unit) && next + 1 < json.size() && json[next] == '\\' && json[next + 1] == 'u' &&
          hex4(next + 2, second) && isLow(second)) {
        next += 6;
      } else if (isHigh(unit) || isLow(unit)) {
        json.replace(i + 2, 4, "fffd");
      }
    }
    i = json.find('\\', next);
  }
}

// The JSON name of a DOM value's type, as error texts print it.
inline const char* JsonTypeName(simdjson::dom::element_type t) {
  using simdjson::dom::element_type;
  switch (t) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

}  // namespace graphite::internal
