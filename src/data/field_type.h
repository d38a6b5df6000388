// The type of a frame column: 30 element kinds in pairs (odd = plain, even = its nullable twin),
// with the text names that the host's readers know. Everything here is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace cv::data {

enum class FieldType : int8_t {
  Unknown = 0,
  Int8 = 1,
  NullableInt8 = 2,
  Int16 = 3,
  NullableInt16 = 4,
  Int32 = 5,
  NullableInt32 = 6,
  Int64 = 7,
  NullableInt64 = 8,
  Uint8 = 9,
  NullableUint8 = 10,
  Uint16 = 11,
  NullableUint16 = 12,
  Uint32 = 13,
  NullableUint32 = 14,
  Uint64 = 15,
  NullableUint64 = 16,
  Float32 = 17,
  NullableFloat32 = 18,
  Float64 = 19,
  NullableFloat64 = 20,
  String = 21,
  NullableString = 22,
  Bool = 23,
  NullableBool = 24,
  Time = 25,
  NullableTime = 26,
  JSON = 27,
  NullableJSON = 28,
  Enum = 29,
  NullableEnum = 30,
};

inline constexpr int kFieldTypeCount = 30;

// True for values 1..30.
constexpr bool IsDefined(FieldType t) {
  return int(t) >= 1 && int(t) <= kFieldTypeCount;
}
constexpr bool Nullable(FieldType t) {
  return IsDefined(t) && int(t) % 2 == 0;
}
constexpr bool Numeric(FieldType t) {
  return int(t) >= 1 && int(t) <= 20;
}
constexpr bool IsTime(FieldType t) {
  return t == FieldType::Time || t == FieldType::NullableTime;
}
constexpr bool IsJSON(FieldType t) {
  return t == FieldType::JSON || t == FieldType::NullableJSON;
}
constexpr bool IsEnum(FieldType t) {
  return t == FieldType::Enum || t == FieldType::NullableEnum;
}
constexpr bool IsFloat(FieldType t) {
  return int(t) >= 17 && int(t) <= 20;
}

// The twins; undefined types throw ProgrammingError "unsupported vector ptype: <String()>".
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);

// "int8", "*float64", "time.Time"...; "invalid/unsupported type" for 0 and values above 30.
std::string_view ItemTypeString(FieldType t);
// "[]" + ItemTypeString ("[]*float64"); "invalid/unsupported" for 0 and negative values.
std::string String(FieldType t);
// The hint the host reads: "number", "string", "boolean", "time", "other", "enum".
std::string_view TypeHint(FieldType t);

// Exact, case-sensitive; also the aliases "int", "float", "double", "boolean", "time", "json".
// Unknown text gives {NullableString, false}.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view text);

// The JSON form of a type written alone: a JSON string of ItemTypeString.
std::string FieldTypeToJSON(FieldType t);
// Reads that form (aliases accepted); anything else fails with "unknown field type: <text>".
Result<FieldType> FieldTypeFromJSON(std::string_view json);

}  // namespace cv::data
