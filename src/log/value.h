// The value of a log attribute: text, numbers, booleans, durations, errors, raw JSON, lists, or
// anything fmt or an ostream can print (kept as its text). Values own their data, so a logger made
// by With may outlive what it was given. Cheap to copy except for long texts and lists.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json_writer.h"

namespace cv::log {

// Already-encoded JSON, written as it stands. Text that is not valid JSON makes the line fall
// back to the "@warn" form, as any value that cannot be written as JSON does.
struct RawJson {
  std::string text;
};

class Value;

namespace detail {
template <class T>
concept Printable = requires(std::ostream& os, const T& v) {
  os << v;
};
template <class T>
concept FmtPrintable = fmt::is_formattable<T>::value;
template <class T>
struct HasOwnForm : std::false_type {};
template <class Rep, class Period>
struct HasOwnForm<std::chrono::duration<Rep, Period>> : std::true_type {};
template <class T>
struct HasOwnForm<std::vector<T>> : std::true_type {};
template <class T>
struct HasOwnForm<std::optional<T>> : std::true_type {};
template <>
struct HasOwnForm<Error> : std::true_type {};
template <>
struct HasOwnForm<RawJson> : std::true_type {};
template <>
struct HasOwnForm<Value> : std::true_type {};
}  // namespace detail

class Value {
 public:
  using List = std::vector<Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::string(s != nullptr ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  template <class T>
  requires std::same_as<T, bool> Value(T b) : v_(b) {}
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && std::is_signed_v<T>) Value(T i)
      : v_(static_cast<int64_t>(i)) {}
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && std::is_unsigned_v<T>) Value(T u)
      : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(f) {}
  // Written as the duration text ("1.5ms", "2m0s").
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // Written as its text.
  Value(Error e) : v_(std::move(e)) {}
  Value(RawJson j) : v_(std::move(j)) {}
  Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::vector<T>& items)
      : v_(std::make_shared<const List>(items.begin(), items.end())) {}
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }
  // Anything else that can be printed is kept as its printed text.
  template <class T>
  requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
           !detail::HasOwnForm<std::remove_cvref_t<T>>::value &&
           !std::is_convertible_v<const T&, std::string_view> &&
           (detail::FmtPrintable<T> || detail::Printable<T>)) Value(const T& v)
      : v_(printed(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // The text form: texts as they are, numbers in decimal, errors as their message, durations as
  // duration text, raw JSON and lists as JSON. Used for keys that are not texts.
  std::string Text() const;
  // Appends the JSON form; false when the value has none (a non-finite number, invalid raw JSON).
  bool WriteJson(json::Writer& w) const;

 private:
  template <class T>
  static std::string printed(const T& v) {
    if constexpr (detail::FmtPrintable<T>) {
      return fmt::format("{}", v);
    } else {
      std::ostringstream os;
      os << v;
      return std::move(os).str();
    }
  }

  std::variant<std::monostate, std::string, int64_t, uint64_t, double, float, bool,
               std::chrono::nanoseconds, Error, RawJson, std::shared_ptr<const List>>
      v_;
};

// One attribute of a line or of a logger.
struct Attr {
  std::string key;
  Value value;
};

}  // namespace cv::log
