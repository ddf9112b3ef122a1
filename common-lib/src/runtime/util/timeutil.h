// Points in time as the system stores them: UTC, microsecond precision, year 1 representable
// (an unset time is midnight UTC of 1 January of year 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace util {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00Z.
inline constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

Time Now();
bool IsZero(Time t);
// Whole seconds since 1970-01-01 UTC, fractions dropped (floor).
std::int64_t UnixSeconds(Time t);

// RFC 3339 in UTC with the fraction only as far as needed: 2024-03-05T14:07:09.5Z.
std::string FormatRFC3339(Time t);
// Reads RFC 3339 (any zone offset, up to nine fraction digits, truncated to microseconds).
errors::Result<Time> ParseRFC3339(std::string_view s);

}  // namespace util
