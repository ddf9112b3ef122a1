// printf-style message formatting with the verbs the system's messages use:
// %v (default form), %+v (records name their fields, error values give their detailed form),
// %s (text, or an error's text), %d (decimal), %q (quoted), %t, %x, %f, %g and %%.
//
// A type of the project becomes printable by a free function found by argument-dependent lookup:
//   void FormatValue(textfmt::State& st, const MyRecord& r);
// Records write their fields with textfmt::WriteRecord(st, "Name", r.Name, "Other", r.Other), which
// gives {a b} for %v and {Name:a Other:b} for %+v.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "errors/error.h"

namespace textfmt {

struct State {
  std::string& out;
  char verb = 'v';
  bool plus = false;   // '+' flag
  bool sharp = false;  // '#' flag
  bool minus = false;  // '-' flag
  bool zero = false;   // '0' flag
  bool space = false;  // ' ' flag
  int width = -1;
  int precision = -1;
};

// Writers for the basic kinds; FormatValue overloads of project types may call them.
void WriteString(State& st, std::string_view s);
void WriteInt(State& st, long long v);
void WriteUint(State& st, unsigned long long v);
void WriteDouble(State& st, double v);
void WriteBool(State& st, bool v);
void WriteError(State& st, const errors::Error& e);
// A point in time as whole seconds since 1970 plus nanoseconds (so year 1 fits).
void WriteTime(State& st, std::chrono::sys_seconds secs, long long nanos);
void WriteDuration(State& st, std::chrono::nanoseconds d);
// Writes `text` padded to the state's width (used by the writers above).
void Pad(State& st, std::string_view text);
// Marks a verb that does not suit the value, as %!d(text) does.
void WriteBadVerb(State& st, std::string_view valueText);

namespace detail {
template <class T>
concept HasFormatValue = requires(State& st, const T& v) {
  FormatValue(st, v);
};
}  // namespace detail

template <class T>
void FormatAny(State& st, const T& v);

// Writes a record: {v1 v2} for %v, {Name1:v1 Name2:v2} for %+v.
template <class... P>
void WriteRecord(State& st, const P&... namesAndValues);

// A type-erased argument; built by Sprintf from its arguments.
class Arg {
 public:
  template <class T>
  explicit Arg(const T& v)
      : p_(&v), fn_([](State& st, const void* p) { FormatAny(st, *static_cast<const T*>(p)); }) {}
  void Write(State& st) const { fn_(st, p_); }

 private:
  const void* p_;
  void (*fn_)(State&, const void*);
};

// Control bytes (C0 and DEL), the ones that would end or garble a line of text: a quoted value
// ("%q") and a log record's text line write them as escapes ("\n", "\r", "\t", else "\xHH").
constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
void AppendControlEscape(std::string& out, unsigned char c);

std::string Vsprintf(std::string_view format, std::span<const Arg> args);
// The same, appended to `out`.
void AppendVsprintf(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Vsprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Vsprintf(format, list);
  }
}

// Makes a plain text error from a formatted message.
template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  return errors::Error::New(Sprintf(format, args...));
}

// ---- implementation of the generic dispatch ----

template <class T>
void FormatAny(State& st, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasFormatValue<U>) {
    FormatValue(st, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    WriteBool(st, v);
  } else if constexpr (std::is_same_v<U, char>) {
    WriteString(st, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    WriteInt(st, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U>) {
    WriteUint(st, static_cast<unsigned long long>(v));
  } else if constexpr (std::is_enum_v<U>) {
    WriteInt(st, static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    WriteDouble(st, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    WriteString(st, std::string_view(v));
  } else if constexpr (std::is_same_v<U, errors::Error>) {
    WriteError(st, v);
  } else if constexpr (requires {
                         typename U::clock;
                         typename U::duration;
                       }) {
    const std::chrono::sys_time<typename U::duration> t(v.time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    WriteTime(st, secs, std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  } else if constexpr (requires {
                         typename U::rep;
                         typename U::period;
                       }) {
    WriteDuration(st, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value()) {
      FormatAny(st, *v);
    } else {
      WriteString(st, "<nil>");
    }
  } else if constexpr (requires {
                         v.begin()->first;
                         v.begin()->second;
                       }) {
    // Maps print as map[k:v k:v] with the keys in order, as their own order or sorted.
    std::vector<const typename U::value_type*> items;
    for (const auto& kv : v) items.push_back(&kv);
    if constexpr (!requires { v.key_comp(); }) {
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    st.out += "map[";
    bool first = true;
    for (const auto* kv : items) {
      if (!first) st.out += ' ';
      first = false;
      FormatAny(st, kv->first);
      st.out += ':';
      FormatAny(st, kv->second);
    }
    st.out += ']';
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    st.out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) st.out += ' ';
      first = false;
      FormatAny(st, e);
    }
    st.out += ']';
  } else {
    static_assert(sizeof(U) == 0, "no FormatValue for this type");
  }
}

namespace detail {
inline void WriteFields(State&, bool) {}
template <class V, class... R>
void WriteFields(State& st, bool first, std::string_view name, const V& value, const R&... rest) {
  if (!first) st.out += ' ';
  if (st.plus) {
    st.out += name;
    st.out += ':';
  }
  FormatAny(st, value);
  WriteFields(st, false, rest...);
}
}  // namespace detail

template <class... P>
void WriteRecord(State& st, const P&... namesAndValues) {
  static_assert(sizeof...(P) % 2 == 0, "WriteRecord takes name, value pairs");
  // Nested values are printed in the default form with the same '+' flag and no padding.
  State inner{st.out, 'v', st.plus, st.sharp};
  inner.out += '{';
  detail::WriteFields(inner, true, namesAndValues...);
  inner.out += '}';
}

}  // namespace textfmt
