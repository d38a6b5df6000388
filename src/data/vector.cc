/*
 * Holds the parts of column storage that do not depend on one element type. NewVector picks the
 * concrete column for a field type, CellText renders a cell, and the functions in detail build the
 * errors that the column templates throw. Those throwers are called before a column is changed, so
 * a failed operation leaves it intact.
 */
#include "data/vector.h"

#include <charconv>

#include <fmt/format.h>

#include "core/strings.h"
#include "data/parse_internal.h"

namespace cv::data {

FieldType ElementType(const Element& e) {
  // Plain types sit at odd numbers in variant order, so double at index 9 gives 19. Reordering
  // Element's alternatives would break this.
  return FieldType(int(e.index()) * 2 + 1);
}

namespace {

// Go's time.Time default text for a UTC time: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string timeText(Time t) {
  return internal::FormatDateTime(t, ' ') + " +0000 UTC";
}

}  // namespace

std::string CellText(const Cell& c) {
  if (!c) return "null";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloatG(v);
        } else if constexpr (std::is_same_v<T, float>) {
          char buf[32];
          // Formats at float precision to get the shortest text that reads back the same; widening
          // to double first would turn 0.1 into 0.10000000149011612.
          auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
          return std::string(buf, end);
        } else if constexpr (std::is_same_v<T, Time>) {
          return timeText(v);
        } else if constexpr (std::is_same_v<T, RawMessage>) {
          return v.bytes;
        } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
          return fmt::format("{}", v.value);
        } else {
          return fmt::format("{}", v);
        }
      },
      *c);
}

// The caller owns the new column. A value outside the listed kinds leaves the switch and throws.
std::unique_ptr<Vector> NewVector(FieldType type) {
  switch (type) {
#define CV_DATA_NEW(T, PLAIN, NULLABLE)   \
  case FieldType::PLAIN:                  \
    return std::make_unique<Column<T>>(); \
  case FieldType::NULLABLE:               \
    return std::make_unique<NullableColumn<T>>();
    CV_DATA_FOR_EACH_KIND(CV_DATA_NEW)
#undef CV_DATA_NEW
    default:
      break;
  }
  throw ProgrammingError("unsupported FieldType");
}

namespace detail {

void ThrowIndex(size_t i, size_t len) {
  throw ProgrammingError(fmt::format("index out of range [{}] with length {}", i, len));
}

void ThrowInsertIndex() {
  throw ProgrammingError("Invalid index; vector length should be greater or equal to that index");
}

void ThrowKind(const Cell& v, FieldType want) {
  // An element knows only its plain type, so `got` never names a nullable kind, while `want` may.
  const std::string got = v ? std::string(ItemTypeString(ElementType(*v))) : "null";
  throw ProgrammingError(
      fmt::format("cannot store a value of type {} in a vector of type {}", got, String(want)));
}

void ThrowNegativeExtend(int64_t n) {
  throw ProgrammingError(fmt::format("cannot extend a vector by a negative count {}", n));
}

}  // namespace detail
}  // namespace cv::data
