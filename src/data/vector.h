// Column storage of frames: one contiguous array of elements per column, plus a validity array
// (one byte per row, 1 = present) for the nullable kinds. Column<T> and NullableColumn<T> are
// the typed forms that builders write into directly (reserve, append, append null, raw spans);
// Vector is the kind-erased interface of all 30 kinds, working on Cell values. No locks: a column
// is built by one thread and may then be read by many while nobody modifies it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "data/field_type.h"

namespace cv::data {

// A point in time with nanosecond resolution, UTC. Layout-compatible with int64 nanoseconds
// since the epoch.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// One JSON text, kept byte for byte.
struct RawMessage {
  std::string bytes;
  auto operator<=>(const RawMessage&) const = default;
};

// An index into the field config's enum texts.
struct EnumItemIndex {
  uint16_t value = 0;
  auto operator<=>(const EnumItemIndex&) const = default;
};

// A cell's value of any of the 15 element kinds. The alternative index k belongs to the field
// types 2k+1 (plain) and 2k+2 (nullable).
using Element =
    std::variant<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float,
                 double, std::string, bool, Time, RawMessage, EnumItemIndex>;
// A cell: an element, or std::nullopt for the null of a nullable kind.
using Cell = std::optional<Element>;

// The type of the element held by `e` (the plain twin).
FieldType ElementType(const Element& e);
// Go-like default text of a value ("1.5", "true", "2020-01-01 00:00:00 +0000 UTC"), "null" for
// null.
std::string CellText(const Cell& c);

template <class T>
struct ElementTraits;
#define CV_DATA_ELEMENT(T, PLAIN, STORED)                \
  template <>                                            \
  struct ElementTraits<T> {                              \
    static constexpr FieldType kType = FieldType::PLAIN; \
    using Stored = STORED;                               \
  };
CV_DATA_ELEMENT(int8_t, Int8, int8_t)
CV_DATA_ELEMENT(int16_t, Int16, int16_t)
CV_DATA_ELEMENT(int32_t, Int32, int32_t)
CV_DATA_ELEMENT(int64_t, Int64, int64_t)
CV_DATA_ELEMENT(uint8_t, Uint8, uint8_t)
CV_DATA_ELEMENT(uint16_t, Uint16, uint16_t)
CV_DATA_ELEMENT(uint32_t, Uint32, uint32_t)
CV_DATA_ELEMENT(uint64_t, Uint64, uint64_t)
CV_DATA_ELEMENT(float, Float32, float)
CV_DATA_ELEMENT(double, Float64, double)
CV_DATA_ELEMENT(std::string, String, std::string)
CV_DATA_ELEMENT(bool, Bool, uint8_t)  // 0 or 1: a std::vector<bool> has no contiguous storage
CV_DATA_ELEMENT(Time, Time, Time)
CV_DATA_ELEMENT(RawMessage, JSON, RawMessage)
CV_DATA_ELEMENT(EnumItemIndex, Enum, EnumItemIndex)
#undef CV_DATA_ELEMENT

// X(element type, plain FieldType, nullable FieldType) for each of the 15 element kinds.
#define CV_DATA_FOR_EACH_KIND(X)         \
  X(int8_t, Int8, NullableInt8)          \
  X(int16_t, Int16, NullableInt16)       \
  X(int32_t, Int32, NullableInt32)       \
  X(int64_t, Int64, NullableInt64)       \
  X(uint8_t, Uint8, NullableUint8)       \
  X(uint16_t, Uint16, NullableUint16)    \
  X(uint32_t, Uint32, NullableUint32)    \
  X(uint64_t, Uint64, NullableUint64)    \
  X(float, Float32, NullableFloat32)     \
  X(double, Float64, NullableFloat64)    \
  X(std::string, String, NullableString) \
  X(bool, Bool, NullableBool)            \
  X(Time, Time, NullableTime)            \
  X(RawMessage, JSON, NullableJSON)      \
  X(EnumItemIndex, Enum, NullableEnum)

template <class T>
concept ElementKind = requires {
  ElementTraits<T>::kType;
};

// The kind-erased column. Row indices outside 0..Len()-1 and values of the wrong kind are
// programming errors: the operation throws cv::ProgrammingError and changes nothing.
class Vector {
 public:
  virtual ~Vector() = default;

  virtual void Append(const Cell& v) = 0;
  virtual Cell At(size_t i) const = 0;
  virtual size_t Cap() const = 0;
  virtual void Clear() = 0;  // capacity kept
  // (element, true); for a null: (zero element of the kind, false).
  virtual std::pair<Element, bool> ConcreteAt(size_t i) const = 0;
  virtual Cell CopyAt(size_t i) const = 0;
  virtual void Delete(size_t i) = 0;
  // n zero elements (plain kinds) or n nulls (nullable kinds); n < 0 throws.
  virtual void Extend(int64_t n) = 0;
  // Reserves exactly Len()+n rows unless n <= 0 or n rows are already free.
  virtual void Grow(int64_t n) = 0;
  // i == Len() appends; i > Len() throws "Invalid index; vector length should be greater or
  // equal to that index".
  virtual void Insert(size_t i, const Cell& v) = 0;
  virtual size_t Len() const = 0;
  virtual bool NilAt(size_t i) const = 0;
  // The storage slot of row i (ElementTraits<T>::Stored*), valid until the column is modified.
  virtual void* PointerAt(size_t i) = 0;
  // Plain kinds need an element of their kind; nullable kinds also take std::nullopt.
  virtual void Set(size_t i, const Cell& v) = 0;
  virtual void SetConcrete(size_t i, const Element& v) = 0;
  virtual FieldType Type() const = 0;

  // A deep copy, and an empty column of the same kind.
  virtual std::unique_ptr<Vector> Clone() const = 0;
  virtual std::unique_ptr<Vector> NewEmpty() const = 0;
};

namespace detail {
[[noreturn]] void ThrowIndex(size_t i, size_t len);
[[noreturn]] void ThrowInsertIndex();
[[noreturn]] void ThrowKind(const Cell& v, FieldType want);
[[noreturn]] void ThrowNegativeExtend(int64_t n);

template <class T>
typename ElementTraits<T>::Stored ToStored(const Element& e, FieldType want) {
  const T* p = std::get_if<T>(&e);
  if (p == nullptr) ThrowKind(e, want);
  return typename ElementTraits<T>::Stored(*p);
}
template <class T>
T FromStored(const typename ElementTraits<T>::Stored& s) {
  if constexpr (std::is_same_v<T, bool>) {
    return s != 0;
  } else {
    return s;
  }
}
}  // namespace detail

// Plain column of T. Values() is valid until the column is next modified.
template <ElementKind T>
class Column final : public Vector {
 public:
  using Stored = typename ElementTraits<T>::Stored;
  static constexpr FieldType kType = ElementTraits<T>::kType;

  Column() = default;
  explicit Column(std::vector<Stored> values) : values_(std::move(values)) {}

  // ---- direct access for builders and encoders ----
  void Reserve(size_t n) { values_.reserve(n); }
  void Append(T v) { values_.push_back(Stored(std::move(v))); }
  void Resize(size_t n) { values_.resize(n); }  // new rows are zero
  std::span<const Stored> Values() const { return values_; }
  std::span<Stored> MutableValues() { return values_; }
  T Get(size_t i) const { return detail::FromStored<T>(values_.at(i)); }

  // ---- Vector ----
  void Append(const Cell& v) override { values_.push_back(checked(v)); }
  Cell At(size_t i) const override { return Element(detail::FromStored<T>(at(i))); }
  size_t Cap() const override { return values_.capacity(); }
  void Clear() override { values_.clear(); }
  std::pair<Element, bool> ConcreteAt(size_t i) const override {
    return {Element(detail::FromStored<T>(at(i))), true};
  }
  Cell CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override {
    at(i);
    values_.erase(values_.begin() + i);
  }
  void Extend(int64_t n) override {
    if (n < 0) detail::ThrowNegativeExtend(n);
    values_.resize(values_.size() + size_t(n));
  }
  void Grow(int64_t n) override {
    if (n <= 0 || values_.capacity() - values_.size() >= size_t(n)) return;
    values_.reserve(values_.size() + size_t(n));
  }
  void Insert(size_t i, const Cell& v) override {
    if (i > values_.size()) detail::ThrowInsertIndex();
    Stored s = checked(v);
    values_.insert(values_.begin() + i, std::move(s));
  }
  size_t Len() const override { return values_.size(); }
  bool NilAt(size_t i) const override {
    at(i);
    return false;
  }
  void* PointerAt(size_t i) override { return &values_.at(checkIndex(i)); }
  void Set(size_t i, const Cell& v) override {
    checkIndex(i);
    values_[i] = checked(v);
  }
  void SetConcrete(size_t i, const Element& v) override { Set(i, Cell(v)); }
  FieldType Type() const override { return kType; }
  std::unique_ptr<Vector> Clone() const override { return std::make_unique<Column>(*this); }
  std::unique_ptr<Vector> NewEmpty() const override { return std::make_unique<Column>(); }

 private:
  size_t checkIndex(size_t i) const {
    if (i >= values_.size()) detail::ThrowIndex(i, values_.size());
    return i;
  }
  const Stored& at(size_t i) const { return values_[checkIndex(i)]; }
  Stored checked(const Cell& v) const {
    if (!v) detail::ThrowKind(v, kType);
    return detail::ToStored<T>(*v, kType);
  }

  std::vector<Stored> values_;
};

// Nullable column of T: values plus validity. A null row keeps a zero element in Values().
template <ElementKind T>
class NullableColumn final : public Vector {
 public:
  using Stored = typename ElementTraits<T>::Stored;
  static constexpr FieldType kType = FieldType(int(ElementTraits<T>::kType) + 1);

  NullableColumn() = default;
  explicit NullableColumn(const std::vector<std::optional<T>>& cells) {
    Reserve(cells.size());
    for (const auto& c : cells) c ? Append(*c) : AppendNull();
  }

  // ---- direct access for builders and encoders ----
  void Reserve(size_t n) {
    values_.reserve(n);
    valid_.reserve(n);
  }
  void Append(T v) {
    values_.push_back(Stored(std::move(v)));
    valid_.push_back(1);
  }
  void AppendNull() {
    values_.emplace_back();
    valid_.push_back(0);
  }
  void Resize(size_t n) {  // new rows are null
    values_.resize(n);
    valid_.resize(n, 0);
  }
  std::span<const Stored> Values() const { return values_; }
  std::span<Stored> MutableValues() { return values_; }
  // One byte per row: 1 present, 0 null. Builders that write through MutableValidity() must
  // store only 0 or 1.
  std::span<const uint8_t> Validity() const { return valid_; }
  std::span<uint8_t> MutableValidity() { return valid_; }
  size_t NullCount() const {
    size_t valid = 0;
    for (uint8_t v : valid_) valid += v;
    return valid_.size() - valid;
  }
  std::optional<T> Get(size_t i) const {
    checkIndex(i);
    if (!valid_[i]) return std::nullopt;
    return detail::FromStored<T>(values_[i]);
  }

  // ---- Vector ----
  void Append(const Cell& v) override {
    if (!v) return AppendNull();
    Stored s = detail::ToStored<T>(*v, kType);
    values_.push_back(std::move(s));
    valid_.push_back(1);
  }
  Cell At(size_t i) const override {
    checkIndex(i);
    if (!valid_[i]) return std::nullopt;
    return Element(detail::FromStored<T>(values_[i]));
  }
  size_t Cap() const override { return values_.capacity(); }
  void Clear() override {
    values_.clear();
    valid_.clear();
  }
  std::pair<Element, bool> ConcreteAt(size_t i) const override {
    checkIndex(i);
    if (!valid_[i]) return {Element(T{}), false};
    return {Element(detail::FromStored<T>(values_[i])), true};
  }
  Cell CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override {
    checkIndex(i);
    values_.erase(values_.begin() + i);
    valid_.erase(valid_.begin() + i);
  }
  void Extend(int64_t n) override {
    if (n < 0) detail::ThrowNegativeExtend(n);
    Resize(values_.size() + size_t(n));
  }
  void Grow(int64_t n) override {
    if (n <= 0 || values_.capacity() - values_.size() >= size_t(n)) return;
    Reserve(values_.size() + size_t(n));
  }
  void Insert(size_t i, const Cell& v) override {
    if (i > values_.size()) detail::ThrowInsertIndex();
    Stored s = v ? detail::ToStored<T>(*v, kType) : Stored{};
    values_.insert(values_.begin() + i, std::move(s));
    valid_.insert(valid_.begin() + i, v ? 1 : 0);
  }
  size_t Len() const override { return values_.size(); }
  bool NilAt(size_t i) const override { return valid_[checkIndex(i)] == 0; }
  void* PointerAt(size_t i) override { return &values_[checkIndex(i)]; }
  void Set(size_t i, const Cell& v) override {
    checkIndex(i);
    if (!v) {
      values_[i] = Stored{};
      valid_[i] = 0;
      return;
    }
    values_[i] = detail::ToStored<T>(*v, kType);
    valid_[i] = 1;
  }
  void SetConcrete(size_t i, const Element& v) override { Set(i, Cell(v)); }
  FieldType Type() const override { return kType; }
  std::unique_ptr<Vector> Clone() const override { return std::make_unique<NullableColumn>(*this); }
  std::unique_ptr<Vector> NewEmpty() const override { return std::make_unique<NullableColumn>(); }

 private:
  size_t checkIndex(size_t i) const {
    if (i >= values_.size()) detail::ThrowIndex(i, values_.size());
    return i;
  }

  std::vector<Stored> values_;
  std::vector<uint8_t> valid_;
};

// An empty column of the given type; undefined types throw "unsupported FieldType".
std::unique_ptr<Vector> NewVector(FieldType type);

// Calls f(column) with the column's concrete type (Column<T>& or NullableColumn<T>&).
template <class V, class F>
decltype(auto) VisitColumn(V& vector, F&& f);

}  // namespace cv::data

#include "data/vector-inl.h"
