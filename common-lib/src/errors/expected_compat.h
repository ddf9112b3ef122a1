// The project's own expected/unexpected pair, for compilers whose standard library does not offer
// std::expected yet (clang 14 with libstdc++ 12 hides <expected> behind newer concepts support; the
// fuzzing build uses that pair). It lives in the project's namespace, never in std: errors/error.h
// names it errors::Expected when __cpp_lib_expected is not defined, and names std::expected so
// otherwise. It covers what this code base uses: construction from values and unexpected values,
// access, value_or, the monadic operations and comparison, with the standard's names and meaning.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace errors::compat {

// Marks an error as such, so that expected<T, E> can tell it from a value even when T and E are
// the same type.
template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // The constraints keep this greedy template from taking over copies, moves and in_place_t calls.
  // Being explicit, it never turns a plain error into an unexpected silently.
  template <class Err = E>
  requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
           !std::is_same_v<std::remove_cvref_t<Err>, std::in_place_t> &&
           std::is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : e_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(std::in_place_t, Args&&... args)
      : e_(std::forward<Args>(args)...) {}
  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E e_;
};

// E cannot be deduced from the constructor's own parameter Err, so this guide supplies it. Taking
// the argument by value makes it decay: unexpected("x") is an unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access;

// Common base of the exceptions below, so one handler for bad_expected_access<void> catches a
// failed value() whatever the error type is.
template <>
class bad_expected_access<void> : public std::exception {
 public:
  const char* what() const noexcept override {
    return "bad access to std::expected without expected value";
  }
};

// Thrown by value() when an error is held; it carries its own copy of that error, so it outlives
// the expected it came from.
template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

// Tag that selects the constructors building an error in place. The explicit default constructor
// stops a bare {} from being taken for the tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected;

namespace expected_detail {
// These traits let the converting constructor, assignment and comparison of expected refuse
// arguments that are themselves an expected or unexpected, which have overloads of their own.
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<expected<T, E>> : std::true_type {};
template <class T>
struct is_unexpected : std::false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : std::true_type {};
}  // namespace expected_detail

// Holds a T or an E in one variant: index 0 is the value, index 1 the error. Access goes by index,
// not by type, because T and E may be the same type and a lookup by type would then not compile.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // The default is a value, not an error: expected<int, E>() holds 0. A T without a default
  // constructor takes this constructor away.
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;

  // U defaults to T so that a braced list can build the value. The conversion is implicit only
  // where U converts to T implicitly; tags, unexpected and this same type are left to the other
  // constructors.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> &&
           !expected_detail::is_unexpected<std::remove_cvref_t<U>>::value &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>)
      expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  // Converts between expected types side by side, value to value or error to error. The side is
  // known only at run time, so a whole variant is built for it and then moved in.
  template <class U, class G>
  requires(std::is_constructible_v<T, const U&>&& std::is_constructible_v<E, const G&> &&
           !std::is_same_v<expected<U, G>, expected>) constexpr expected(const expected<U, G>& o)
      : v_(o.has_value() ? std::variant<T, E>(std::in_place_index<0>, *o)
                         : std::variant<T, E>(std::in_place_index<1>, o.error())) {}

  // Being implicit, this and the rvalue form below let a function that returns an expected write
  // "return errors::Fail(...)" directly.
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}

  template <class... Args>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : v_(std::in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !expected_detail::is_unexpected<std::remove_cvref_t<U>>::value &&
           std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>) constexpr expected&
  operator=(U&& v) {
    // The old content, value or error, is destroyed and a new T built; nothing is assigned into an
    // existing T.
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    // Works from either state: a held value is destroyed, and has_value() is false afterwards.
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u.error()));
    return *this;
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  // Tests for presence, not for the value itself: an expected<bool, E> holding false still
  // converts to true.
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Precondition for -> and *: a value is held. On an error std::get throws, and since these
  // functions are noexcept that ends the program through std::terminate. Test first, or use
  // value(), which throws an exception that can be caught.
  constexpr const T* operator->() const noexcept { return &std::get<0>(v_); }
  constexpr T* operator->() noexcept { return &std::get<0>(v_); }
  constexpr const T& operator*() const& noexcept { return std::get<0>(v_); }
  constexpr T& operator*() & noexcept { return std::get<0>(v_); }
  constexpr T&& operator*() && noexcept { return std::move(std::get<0>(v_)); }

  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T&& value() && {
    // Inside a member function *this is an lvalue even in this overload, so error() is copied into
    // the exception and the value needs an explicit move.
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }

  // The mirror of operator*: valid only while an error is held, and calling it on a value
  // terminates the program.
  constexpr const E& error() const& noexcept { return std::get<1>(v_); }
  constexpr E& error() & noexcept { return std::get<1>(v_); }
  constexpr E&& error() && noexcept { return std::move(std::get<1>(v_)); }

  // The fallback is converted to T only when an error is held, but the caller has evaluated its
  // argument either way. The result is a new T, never a reference into this object.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }
  // Counterpart of value_or: a held value yields the fallback, an error yields a copy of itself.
  template <class G = E>
  constexpr E error_or(G&& d) const& {
    return has_value() ? static_cast<E>(std::forward<G>(d)) : error();
  }

  // For chaining steps that can fail: f receives the value and must return an expected, which is
  // passed on without another layer. On an error f is not called, and the error is copied into f's
  // result type.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  // Same chain for a temporary: value or error is moved along, so move-only types work here.
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    return has_value() ? std::invoke(std::forward<F>(f), std::move(**this))
                       : R(unexpect, std::move(error()));
  }
  // The reverse of and_then: a value passes through untouched, while an error goes to f, which may
  // recover with a value or return another error.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    return has_value() ? R(std::in_place, **this) : std::invoke(std::forward<F>(f), error());
  }
  // Unlike and_then, f returns a plain result, which is wrapped here. With 4 held and f doubling
  // it, the result holds 8; with an error held, f does not run.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cv_t<std::invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    // A void result cannot be stored, so f is run for its effect and success is reported as
    // expected<void, E>.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), **this);
      return expected<U, E>();
    } else {
      return expected<U, E>(std::in_place, std::invoke(std::forward<F>(f), **this));
    }
  }
  // Changes only the error, for instance to add context or switch its type; a value is copied over
  // and f is not called.
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cv_t<std::invoke_result_t<F, const E&>>;
    return has_value() ? expected<T, G>(std::in_place, **this)
                       : expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
  }

  template <class T2, class E2>
  requires(!std::is_void_v<T2>) friend constexpr bool operator==(const expected& x,
                                                                 const expected<T2, E2>& y) {
    // With the states known to be equal, both sides hold the same alternative and the accesses
    // below are valid. A value 0 and an error 0 are therefore unequal.
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // Comparison with a bare value: an expected holding an error equals no value. The constraints
  // leave expected and unexpected operands to the neighbouring overloads.
  template <class T2>
  requires(!expected_detail::is_expected<T2>::value &&
           !expected_detail::is_unexpected<T2>::value) friend constexpr bool
  operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value. A variant cannot hold void, so this specialization stores just an
// optional error, and an empty optional means success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : e_(std::in_place, u.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : e_(std::in_place, std::move(u.error())) {}
  constexpr explicit expected(std::in_place_t) noexcept {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : e_(std::in_place, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    // Replaces an earlier error or turns success into failure.
    e_.emplace(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    e_.emplace(std::move(u.error()));
    return *this;
  }
  // Back to success: dropping the error is all it takes, as there is no value to build.
  constexpr void emplace() noexcept { e_.reset(); }

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Checks nothing, even when an error is held; value() is the checking form.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  // Valid only after a failure: dereferencing the empty optional of a success is undefined
  // behaviour.
  constexpr const E& error() const& noexcept { return *e_; }
  constexpr E& error() & noexcept { return *e_; }
  constexpr E&& error() && noexcept { return std::move(*e_); }
  template <class G = E>
  constexpr E error_or(G&& d) const& {
    return has_value() ? static_cast<E>(std::forward<G>(d)) : error();
  }

  // Works like the primary template's and_then, except that f is called with no argument.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    return has_value() ? std::invoke(std::forward<F>(f)) : R(unexpect, error());
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cv_t<std::invoke_result_t<F>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return expected<U, E>();
    } else {
      return expected<U, E>(std::in_place, std::invoke(std::forward<F>(f)));
    }
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    // R() stands for success here, so f has to return an expected whose default state is success,
    // such as another expected<void, G>.
    return has_value() ? R() : std::invoke(std::forward<F>(f), error());
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cv_t<std::invoke_result_t<F, const E&>>;
    return has_value() ? expected<void, G>()
                       : expected<void, G>(unexpect, std::invoke(std::forward<F>(f), error()));
  }

  template <class T2, class E2>
  requires std::is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    // Two successes are equal with nothing more to compare; the errors are read only when both
    // sides failed.
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // Its presence is the whole state: set means failed, empty means success.
  std::optional<E> e_;
};

}  // namespace errors::compat
