// Inline body of VisitColumn: one switch over the 30 kinds.
#pragma once

#include "data/vector.h"

namespace cv::data {

template <class V, class F>
decltype(auto) VisitColumn(V& vector, F&& f) {
  using Base = std::remove_const_t<V>;
  static_assert(std::is_same_v<Base, Vector>);
  constexpr bool kConst = std::is_const_v<V>;
  auto cast = [&]<template <class> class C, class T>() -> decltype(auto) {
    using Target = std::conditional_t<kConst, const C<T>, C<T>>;
    return f(static_cast<Target&>(vector));
  };
#define CV_DATA_CASE(T, PLAIN, NULLABLE) \
  case FieldType::PLAIN:                 \
    return cast.template operator()<Column, T>(); \
  case FieldType::NULLABLE:              \
    return cast.template operator()<NullableColumn, T>();
  switch (vector.Type()) {
    CV_DATA_CASE(int8_t, Int8, NullableInt8)
    CV_DATA_CASE(int16_t, Int16, NullableInt16)
    CV_DATA_CASE(int32_t, Int32, NullableInt32)
    CV_DATA_CASE(int64_t, Int64, NullableInt64)
    CV_DATA_CASE(uint8_t, Uint8, NullableUint8)
    CV_DATA_CASE(uint16_t, Uint16, NullableUint16)
    CV_DATA_CASE(uint32_t, Uint32, NullableUint32)
    CV_DATA_CASE(uint64_t, Uint64, NullableUint64)
    CV_DATA_CASE(float, Float32, NullableFloat32)
    CV_DATA_CASE(double, Float64, NullableFloat64)
    CV_DATA_CASE(std::string, String, NullableString)
    CV_DATA_CASE(bool, Bool, NullableBool)
    CV_DATA_CASE(Time, Time, NullableTime)
    CV_DATA_CASE(RawMessage, JSON, NullableJSON)
    CV_DATA_CASE(EnumItemIndex, Enum, NullableEnum)
    default:
      break;
  }
#undef CV_DATA_CASE
  throw ProgrammingError("unsupported FieldType");
}

}  // namespace cv::data
