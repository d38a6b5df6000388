// Inline body of VisitColumn: one switch over the 30 kinds.
#pragma once

#include "data/vector.h"

namespace cv::data {

// All the cases return from this one function, so `f` must have the same return type for every
// column type.
template <class V, class F>
decltype(auto) VisitColumn(V& vector, F&& f) {
  using Base = std::remove_const_t<V>;
  static_assert(std::is_same_v<Base, Vector>);
  // Constness carries over: a const Vector reaches `f` as a const column.
  constexpr bool kConst = std::is_const_v<V>;
  auto cast = [&]<template <class> class C, class T>() -> decltype(auto) {
    using Target = std::conditional_t<kConst, const C<T>, C<T>>;
    // No runtime check is needed, because each case label matches the kType that its column class
    // reports from Type().
    return f(static_cast<Target&>(vector));
  };
#define CV_DATA_CASE(T, PLAIN, NULLABLE)          \
  case FieldType::PLAIN:                          \
    return cast.template operator()<Column, T>(); \
  case FieldType::NULLABLE:                       \
    return cast.template operator()<NullableColumn, T>();
  switch (vector.Type()) {
    CV_DATA_FOR_EACH_KIND(CV_DATA_CASE)
    default:
      break;
  }
#undef CV_DATA_CASE
  throw ProgrammingError("unsupported FieldType");
}

}  // namespace cv::data
