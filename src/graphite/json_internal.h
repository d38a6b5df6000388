// Small helpers shared by the readers of JSON records in this module.
#pragma once

#include <simdjson.h>

namespace graphite::internal {

// The JSON name of a DOM value's type, as error texts print it.
inline const char* JsonTypeName(simdjson::dom::element_type t) {
  using simdjson::dom::element_type;
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

}  // namespace graphite::internal
