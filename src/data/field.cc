/*
 * Copies fields, appends one to another and converts rows to float64. A field owns its vector
 * through a unique_ptr, so copying has to clone it, and each access goes through vector(), which
 * throws when there is none. The float readers first refuse kinds that have no number form, then
 * fetch the cell, settle nulls and leave present values to elementFloat.
 */
#include "data/field.h"

#include <cmath>
#include <limits>

#include "data/parse_internal.h"

namespace cv::data {

Field::Field(const Field& other)
    : name(other.name),
      labels(other.labels),
      config(other.config),
      vector_(other.vector_ ? other.vector_->Clone() : nullptr) {}

Field& Field::operator=(const Field& other) {
  // The temporary is moved in, so a clone that throws leaves this field unchanged.
  if (this != &other) *this = Field(other);
  return *this;
}

const Vector& Field::vector() const {
  if (!vector_) throw ProgrammingError(fmt::format("field '{}' has no vector", name));
  return *vector_;
}

Vector& Field::vector() {
  if (!vector_) throw ProgrammingError(fmt::format("field '{}' has no vector", name));
  return *vector_;
}

void Field::AppendAll(const Field& other) {
  const size_t n = other.Len();
  // Returns before vector() is called, so appending an empty field works even on a field without a
  // vector.
  if (n == 0) return;
  Vector& v = vector();
  const size_t start = v.Len();
  // The rows must exist before Set can fill them. As n was read earlier, a field can be appended
  // to itself: 3 rows become 6, rows 0 to 2 copied to 3 to 5.
  v.Extend(int64_t(n));
  for (size_t i = 0; i < n; ++i) v.Set(start + i, other.CopyAt(i));
}

namespace {

// The NaN that stands for a null number: the quiet NaN with payload 1.
double nullNaN() {
  return std::bit_cast<double>(uint64_t{0x7FF8000000000001});
}

Error unsupportedFloat() {
  return NewError("unsupported field type data.FieldType");
}

// Row i of a present cell as float64.
Result<double> elementFloat(const Element& e) {
  return std::visit(
      [](const auto& v) -> Result<double> {
        using T = std::decay_t<decltype(v)>;
        // Includes bool, which gives 1 or 0.
        if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return internal::ParseFloat64(v);
        } else if constexpr (std::is_same_v<T, Time>) {
          // Integer division drops the part below a millisecond: a count of 1'999'999 gives 1.
          return static_cast<double>(v.time_since_epoch().count() / 1'000'000);
        } else {
          return Unexpected(unsupportedFloat());
        }
      },
      e);
}

}  // namespace

Result<double> Field::FloatAt(size_t i) const {
  const FieldType t = Type();
  // Decided by kind before the cell is looked at, so a null row of these kinds fails too.
  if (IsJSON(t) || IsEnum(t)) {
    vector().At(i);  // still an index check
    return Unexpected(unsupportedFloat());
  }
  Cell c = vector().At(i);
  if (!c) return NonNullableType(t) == FieldType::Bool ? 0.0 : nullNaN();
  auto v = elementFloat(*c);
  if (!v) return Unexpected(v.error());
  return *v;
}

Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  const FieldType t = Type();
  if (IsJSON(t) || IsEnum(t)) {
    vector().At(i);
    return Unexpected(unsupportedFloat());
  }
  Cell c = vector().At(i);
  // Covers "*bool" as well, whose null FloatAt reports as 0.
  if (!c) return std::optional<double>();
  auto v = elementFloat(*c);
  if (!v) return Unexpected(v.error());
  return std::optional<double>(*v);
}

Field NewFieldFromFieldType(FieldType type, size_t n) {
  Field f("", std::nullopt, NewVector(type));
  f.Extend(int64_t(n));
  return f;
}

}  // namespace cv::data
