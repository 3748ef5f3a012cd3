// Expected and Unexpected: the project's names for std::expected and
// std::unexpected, on which every result type (daemon/errors.h) is built.
//
// The C++23 library declares std::expected only when the compiler announces
// full C++20 concepts support (conditionally trivial special members).  clang
// 14 over libstdc++ 12 does not, so <expected> is empty there although every
// other piece ferrobake needs is present; clang is the compiler of the fuzz
// build.  Where the library has them, the names are the standard types
// themselves.  Elsewhere they name compat::expected and compat::unexpected
// below: the subset of the standard interface ferrobake uses (construction
// from a value or an Unexpected, has_value, operator*, operator->, value,
// error, value_or, comparisons), with the standard's meaning, kept out of
// namespace std, which only the library may extend.  Code names the types
// through these aliases alone, with Unexpected's error type written out:
// clang 14 does not deduce the arguments of an alias template.
//
// Thread safety: plain value types, as the standard ones.

#ifndef FERROBAKE_DAEMON_EXPECTED_H_
#define FERROBAKE_DAEMON_EXPECTED_H_

#include <expected>

#if defined(__cpp_lib_expected)

namespace ferrobake {

template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;

}  // namespace ferrobake

#else  // !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ferrobake {
namespace compat {

// clang-format 14 misplaces requires-clauses; the layout below is by hand.
// clang-format off

template <class E>
class bad_expected_access;

template <>
class bad_expected_access<void> : public std::exception {
 public:
  const char* what() const noexcept override {
    return "bad access to Expected without expected value";
  }
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const E& error() const& noexcept { return e_; }
  E& error() & noexcept { return e_; }
  E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class unexpected {
 public:
  template <class Err = E>
    requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
             !std::is_same_v<std::remove_cvref_t<Err>, std::in_place_t> &&
             std::is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(std::in_place_t, Args&&... args)
      : e_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  constexpr const E&& error() const&& noexcept { return std::move(e_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E e_;
};

template <class E>
unexpected(E) -> unexpected<E>;

namespace internal {
template <class T>
inline constexpr bool kIsUnexpected = false;
template <class E>
inline constexpr bool kIsUnexpected<unexpected<E>> = true;
}  // namespace internal

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> &&
             !internal::kIsUnexpected<std::remove_cvref_t<U>> && std::is_constructible_v<T, U>)
  constexpr explicit(!std::is_convertible_v<U, T>) expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : v_(std::in_place_index<1>, u.error()) {}

  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& u)
      : v_(std::in_place_index<1>, std::move(u).error()) {}

  template <class... Args>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : v_(std::in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr const T&& operator*() const&& noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }

  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(std::move(error()));
    return std::move(**this);
  }

  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }
  constexpr const E&& error() const&& noexcept { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class T2, class E2>
    requires(!std::is_void_v<T2>)
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  template <class T2>
    requires(!internal::kIsUnexpected<T2>)
  friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept {}

  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : e_(std::in_place, u.error()) {}

  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& u)
      : e_(std::in_place, std::move(u).error()) {}

  constexpr explicit expected(std::in_place_t) noexcept {}

  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : e_(std::in_place, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}

  constexpr void value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  constexpr void value() && {
    if (!has_value()) throw bad_expected_access<E>(std::move(error()));
  }

  constexpr const E& error() const& noexcept { return *e_; }
  constexpr E& error() & noexcept { return *e_; }
  constexpr E&& error() && noexcept { return std::move(*e_); }
  constexpr const E&& error() const&& noexcept { return std::move(*e_); }

  template <class E2>
  friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  std::optional<E> e_;
};

// clang-format on

}  // namespace compat

template <class T, class E>
using Expected = compat::expected<T, E>;
template <class E>
using Unexpected = compat::unexpected<E>;

}  // namespace ferrobake

#endif  // defined(__cpp_lib_expected)

#endif  // FERROBAKE_DAEMON_EXPECTED_H_
