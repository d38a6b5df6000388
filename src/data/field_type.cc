/*
 * Translates column types to text and back through one name table indexed by the enum's number,
 * and steps between plain and nullable twins by adding or subtracting one. Asking for the twin of
 * an undefined type throws, while the naming functions fall back to a placeholder text and parsing
 * reports failure in its result.
 */
#include "data/field_type.h"

#include <array>

#include <fmt/format.h>

namespace cv::data {
namespace {

// Order must match the FieldType values, since the number is the index: Float64 is 19, so entry 19
// is "float64". Slot 0 holds the fallback text.
constexpr std::array<std::string_view, kFieldTypeCount + 1> kItemTypes = {
    "invalid/unsupported type",
    "int8",
    "*int8",
    "int16",
    "*int16",
    "int32",
    "*int32",
    "int64",
    "*int64",
    "uint8",
    "*uint8",
    "uint16",
    "*uint16",
    "uint32",
    "*uint32",
    "uint64",
    "*uint64",
    "float32",
    "*float32",
    "float64",
    "*float64",
    "string",
    "*string",
    "bool",
    "*bool",
    "time.Time",
    "*time.Time",
    "json.RawMessage",
    "*json.RawMessage",
    "enum",
    "*enum"};

[[noreturn]] void throwUnsupported(FieldType t) {
  throw ProgrammingError(fmt::format("unsupported vector ptype: {}", String(t)));
}

}  // namespace

FieldType NullableType(FieldType t) {
  if (!IsDefined(t)) throwUnsupported(t);
  // Plain kinds are odd and at most 29, so adding one stays in range: Int64 (7) becomes
  // NullableInt64 (8).
  return Nullable(t) ? t : FieldType(int(t) + 1);
}

FieldType NonNullableType(FieldType t) {
  if (!IsDefined(t)) throwUnsupported(t);
  return Nullable(t) ? FieldType(int(t) - 1) : t;
}

std::string_view ItemTypeString(FieldType t) {
  return IsDefined(t) ? kItemTypes[size_t(t)] : kItemTypes[0];
}

std::string String(FieldType t) {
  // Values above 30 pass this test and come out as "[]invalid/unsupported type".
  if (int(t) <= 0) return "invalid/unsupported";
  return fmt::format("[]{}", ItemTypeString(t));
}

std::string_view TypeHint(FieldType t) {
  if (Numeric(t)) return "number";
  // Folding to the plain twin lets one case serve both; an undefined type throws here instead of
  // reaching the default, which leaves JSON as "other".
  switch (NonNullableType(t)) {
    case FieldType::String:
      return "string";
    case FieldType::Bool:
      return "boolean";
    case FieldType::Time:
      return "time";
    case FieldType::Enum:
      return "enum";
    default:
      return "other";
  }
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view text) {
  // Starts at 1 so that the placeholder text in slot 0 never parses as a type.
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    if (kItemTypes[size_t(i)] == text) return {FieldType(i), true};
  }
  struct Alias {
    std::string_view text;
    FieldType type;
  };
  static constexpr Alias kAliases[] = {
      {"int", FieldType::Int64},    {"float", FieldType::Float64}, {"double", FieldType::Float64},
      {"boolean", FieldType::Bool}, {"time", FieldType::Time},     {"json", FieldType::JSON}};
  for (const Alias& a : kAliases) {
    if (a.text == text) return {a.type, true};
  }
  return {FieldType::NullableString, false};
}

std::string FieldTypeToJSON(FieldType t) {
  return fmt::format("\"{}\"", ItemTypeString(t));
}

Result<FieldType> FieldTypeFromJSON(std::string_view json) {
  std::string_view text = json;
  // The size test keeps a lone quote, which is both front and back, from wrapping size() - 2.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  auto [type, ok] = FieldTypeFromItemTypeString(text);
  if (!ok) return Unexpected(NewError(fmt::format("unknown field type: {}", text)));
  return type;
}

}  // namespace cv::data
