// The subset of std::expected that our code uses, for compilers whose standard library hides
// <expected> (clang 14 with libstdc++ 12 reports concepts too old for it). Force-included into
// the fuzz build only; with a library that has std::expected it defines nothing.
#pragma once

#include <version>

#if __cplusplus > 202002L && !defined(__cpp_lib_expected)
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // The constraint keeps this template from capturing another unexpected, which must go to the
  // copy or move constructor instead.
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// The constructor's own parameter does not reveal E, so this guide supplies it. Deduction is by
// value: unexpected("gone") becomes unexpected<const char*>, which an expected<T, std::string> can
// still take.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor stops a bare {} from turning into this tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction means success with a value-initialized T, and is not available when T has
  // no default constructor.
  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Implicit, so a function can return a plain T. The exclusions leave copies and moves to their
  // own constructors and in_place to the tagged one.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           is_constructible_v<T, U>) constexpr expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}
  // Implicit as well, so returning an unexpected<G> works whenever E can be built from G.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(in_place_t, A&&... a)
      : v_(in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : v_(in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Access on either side goes through std::get, so asking for the value while an error is held,
  // or the reverse, throws std::bad_variant_access. That holds for operator* and operator-> too.
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  // The value is copied out, and the fallback is converted to T only when an error is held.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  // Index 0 is the value and index 1 the error. Construction and access go by index, never by
  // type, so T and E may be the same type.
  variant<T, E> v_;
};

// With no value to store, success is the monostate alternative, which keeps E from needing a
// default constructor.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept : e_(), ok_(true) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place_index<1>, u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place_index<1>, std::move(u).error()), ok_(false) {}

  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  // Does nothing in either state, so callers must test has_value() to notice an error.
  constexpr void value() const {}
  constexpr void operator*() const noexcept {}
  constexpr E& error() & { return std::get<1>(e_); }
  constexpr const E& error() const& { return std::get<1>(e_); }
  constexpr E&& error() && { return std::get<1>(std::move(e_)); }

 private:
  variant<monostate, E> e_;
  // Set together with e_ in each constructor: true with monostate, false with an error at index 1.
  bool ok_;
};

}  // namespace std
#endif
