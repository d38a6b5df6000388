// Display hints of a field (FieldConfig) and the records inside it, with their JSON forms. Plain
// value types; no locks. "Any JSON value" members hold compact JSON text, empty meaning absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"

namespace cv::data {

// A float64 whose JSON form is null for NaN and the infinities, and otherwise Go's shortest %g
// (exponent form when the decimal exponent is below -4 or at least 6: 1e+06, 123456, 0.0001).
using ConfFloat64 = double;
void AppendConfFloat64(std::string& out, ConfFloat64 v);
// null gives -Inf; any other text must be a float.
Result<ConfFloat64> ParseConfFloat64(std::string_view json);

struct ValueMappingResult {
  std::string text{};
  std::string color{};
  int64_t index = 0;
  bool operator==(const ValueMappingResult&) const = default;
};

// Type name "value": a value's text -> result.
struct ValueMapper {
  std::map<std::string, ValueMappingResult> values{};
  bool operator==(const ValueMapper&) const = default;
};
// Type name "range".
struct RangeValueMapper {
  std::optional<ConfFloat64> from{};
  std::optional<ConfFloat64> to{};
  ValueMappingResult result{};
  bool operator==(const RangeValueMapper&) const = default;
};
// Type name "special".
struct SpecialValueMapper {
  std::string match{};
  ValueMappingResult result{};
  bool operator==(const SpecialValueMapper&) const = default;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

struct Threshold {
  ConfFloat64 value = -std::numeric_limits<double>::infinity();  // the base step
  std::string color{};
  std::string state{};
  bool operator==(const Threshold&) const = default;
};

struct ThresholdsConfig {
  std::string mode{};
  std::vector<Threshold> steps{};
  bool operator==(const ThresholdsConfig&) const = default;
};

struct EnumFieldConfig {
  std::vector<std::string> text{};  // an enum cell is an index into this list
  std::vector<std::string> color{};
  std::vector<std::string> icon{};
  std::vector<std::string> description{};
  bool operator==(const EnumFieldConfig&) const = default;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> enum_config{};
  bool operator==(const FieldTypeConfig&) const = default;
};

struct LinkTransformationConfig {
  std::string type{};
  std::string field{};
  std::string expression{};
  std::string map_value{};
  bool operator==(const LinkTransformationConfig&) const = default;
};

struct LinkTimeRange {
  std::chrono::sys_time<std::chrono::nanoseconds> from{};
  std::chrono::sys_time<std::chrono::nanoseconds> to{};
  bool operator==(const LinkTimeRange&) const = default;
};

struct InternalDataLink {
  std::string query{};  // JSON text
  std::string datasource_uid{};
  std::string datasource_name{};
  std::string panels_state{};  // JSON text
  std::optional<std::vector<LinkTransformationConfig>> transformations{};
  std::optional<LinkTimeRange> range{};
  bool operator==(const InternalDataLink&) const = default;
};

struct DataLink {
  std::string title{};
  bool target_blank = false;
  std::string url{};
  std::optional<InternalDataLink> internal{};
  bool operator==(const DataLink&) const = default;
};

struct FieldConfig {
  std::string display_name{};
  std::string display_name_from_ds{};  // the Graphite data source puts the series target here
  std::string path{};
  std::string description{};
  std::optional<bool> filterable{};
  std::optional<bool> writeable{};
  std::string unit{};
  std::optional<uint16_t> decimals{};
  std::optional<ConfFloat64> min{};
  std::optional<ConfFloat64> max{};
  double interval = 0;  // 0 = unset; NaN or an infinity makes the JSON encoding fail
  ValueMappings mappings{};
  std::optional<ThresholdsConfig> thresholds{};
  std::map<std::string, std::string> color{};  // values are JSON texts
  std::vector<DataLink> links{};
  std::string no_value{};
  std::optional<FieldTypeConfig> type_config{};
  std::map<std::string, std::string> custom{};  // values are JSON texts

  FieldConfig& SetDecimals(uint16_t n) {
    decimals = n;
    return *this;
  }
  FieldConfig& SetMin(ConfFloat64 v) {
    min = v;
    return *this;
  }
  FieldConfig& SetMax(ConfFloat64 v) {
    max = v;
    return *this;
  }
  FieldConfig& SetFilterable(bool b) {
    filterable = b;
    return *this;
  }

  bool operator==(const FieldConfig&) const = default;
};

// JSON of the records above: compact, keys in declared order, empty members left out.
// Fails (and writes a partial value the caller must discard) on a non-finite `interval`.
Status WriteJSON(json::Writer& w, const FieldConfig& config);
Result<std::string> MarshalJSON(const FieldConfig& config);
Result<FieldConfig> FieldConfigFromJSON(std::string_view json);

std::string MarshalJSON(const ValueMappings& mappings);
// Fails with "unknown mapping type: <type>" for a kind other than value, range and special.
Result<ValueMappings> ValueMappingsFromJSON(std::string_view json);

std::string MarshalJSON(const Threshold& threshold);
// Starts at -Inf; a non-number "value" is skipped; unknown keys fail with "unexpected field:
// <key>".
Result<Threshold> ThresholdFromJSON(std::string_view json);

}  // namespace cv::data
