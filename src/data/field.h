// A frame column: name, optional labels and display config, and one typed vector. A
// default-constructed Field has no vector: it stands for an absent field, which makes a frame
// malformed. Copying a Field copies its values. No locks.
#pragma once

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "data/field_config.h"
#include "data/field_type.h"
#include "data/labels.h"
#include "data/vector.h"

namespace cv::data {

class Field {
 public:
  Field() = default;
  Field(std::string name, std::optional<Labels> labels, std::unique_ptr<Vector> vector)
      : name(std::move(name)), labels(std::move(labels)), vector_(std::move(vector)) {}
  Field(const Field& other);
  Field& operator=(const Field& other);
  Field(Field&&) noexcept = default;
  Field& operator=(Field&&) noexcept = default;

  std::string name{};
  std::optional<Labels> labels{};  // present even when empty: the encoders then write {}
  std::optional<FieldConfig> config{};

  bool HasVector() const { return vector_ != nullptr; }
  // Throws ProgrammingError when the field has no vector.
  const Vector& vector() const;
  Vector& vector();

  // The typed column; throws ProgrammingError when the field holds another kind.
  template <ElementKind T>
  Column<T>& Values();
  template <ElementKind T>
  const Column<T>& Values() const;
  template <ElementKind T>
  NullableColumn<T>& NullableValues();
  template <ElementKind T>
  const NullableColumn<T>& NullableValues() const;

  // 0 for a field without a vector.
  size_t Len() const { return vector_ ? vector_->Len() : 0; }
  FieldType Type() const { return vector_ ? vector_->Type() : FieldType::Unknown; }
  bool Nullable() const { return data::Nullable(Type()); }
  Field& SetConfig(FieldConfig c) {
    config = std::move(c);
    return *this;
  }

  // Forwarded vector operations.
  void Append(const Cell& v) { vector().Append(v); }
  Cell At(size_t i) const { return vector().At(i); }
  size_t Capacity() const { return vector().Cap(); }
  void Clear() { vector().Clear(); }
  std::pair<Element, bool> ConcreteAt(size_t i) const { return vector().ConcreteAt(i); }
  Cell CopyAt(size_t i) const { return vector().CopyAt(i); }
  void Delete(size_t i) { vector().Delete(i); }
  void Extend(int64_t n) { vector().Extend(n); }
  void Grow(int64_t n) { vector().Grow(n); }
  void Insert(size_t i, const Cell& v) { vector().Insert(i, v); }
  bool NilAt(size_t i) const { return vector().NilAt(i); }
  void* PointerAt(size_t i) { return vector().PointerAt(i); }
  void Set(size_t i, const Cell& v) { vector().Set(i, v); }
  void SetConcrete(size_t i, const Element& v) { vector().SetConcrete(i, v); }

  // Appends a copy of every row of `other`; the kinds must agree.
  void AppendAll(const Field& other);

  // Row i as float64: numbers converted, nullable numbers' nulls as NaN, strings parsed, bools
  // 1/0 ("*bool" null 0), times as epoch milliseconds; JSON and enum kinds fail with
  // "unsupported field type data.FieldType".
  Result<double> FloatAt(size_t i) const;
  // As FloatAt, but a null of a nullable field is std::nullopt.
  Result<std::optional<double>> NullableFloatAt(size_t i) const;

 private:
  std::unique_ptr<Vector> vector_;
};

namespace detail {
template <class T>
std::string TypeName() {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(T).name();
  std::free(demangled);
  return name;
}
template <class T>
struct OptionalElement : std::false_type {
  using Inner = void;
};
template <class T>
struct OptionalElement<std::optional<T>> : std::bool_constant<ElementKind<T>> {
  using Inner = T;
};
}  // namespace detail

// A field holding a copy of `values`: a std::vector of one of the 15 element kinds (a plain
// column), or of std::optional of one (a nullable column). Any other element type throws
// ProgrammingError "field '<name>' specified with unsupported type <type>".
template <class T>
Field NewField(std::string name, std::optional<Labels> labels, const std::vector<T>& values) {
  if constexpr (ElementKind<T>) {
    std::vector<typename ElementTraits<T>::Stored> stored(values.begin(), values.end());
    return Field(std::move(name), std::move(labels),
                 std::make_unique<Column<T>>(std::move(stored)));
  } else if constexpr (detail::OptionalElement<T>::value) {
    using Inner = typename detail::OptionalElement<T>::Inner;
    return Field(std::move(name), std::move(labels),
                 std::make_unique<NullableColumn<Inner>>(values));
  } else {
    throw ProgrammingError(fmt::format("field '{}' specified with unsupported type {}", name,
                                       detail::TypeName<std::vector<T>>()));
  }
}

// A field with n zero rows (nullable types: n nulls), no name, labels or config. Throws
// ProgrammingError "unsupported FieldType" for 0 and values above 30.
Field NewFieldFromFieldType(FieldType type, size_t n);

template <ElementKind T>
Column<T>& Field::Values() {
  if (Type() != Column<T>::kType)
    throw ProgrammingError(fmt::format("field '{}' of type {} is not {}", name, String(Type()),
                                       String(Column<T>::kType)));
  return static_cast<Column<T>&>(*vector_);
}
template <ElementKind T>
const Column<T>& Field::Values() const {
  return const_cast<Field*>(this)->Values<T>();
}
template <ElementKind T>
NullableColumn<T>& Field::NullableValues() {
  if (Type() != NullableColumn<T>::kType)
    throw ProgrammingError(fmt::format("field '{}' of type {} is not {}", name, String(Type()),
                                       String(NullableColumn<T>::kType)));
  return static_cast<NullableColumn<T>&>(*vector_);
}
template <ElementKind T>
const NullableColumn<T>& Field::NullableValues() const {
  return const_cast<Field*>(this)->NullableValues<T>();
}

}  // namespace cv::data
