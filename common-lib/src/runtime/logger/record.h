// The bytes of one log record: the text line and the JSON record. Internal to the logger.
#pragma once

#include <cstddef>
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/logger/logger.h"

namespace logger::record {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The service identity written in every JSON record.
struct Service {
  std::string Name, Version, Owner, BuildNumber, CommitSHA, BuildVersion, Environment;
};
Service ServiceOf(const Config& cfg);

// Where a record was logged from, as "dir/file:line"; empty when unknown.
std::string CallerOf(std::string_view file, unsigned line);
// The same, appended to `out`.
void AppendCaller(std::string& out, std::string_view file, unsigned line);
// The caller `skip` call levels above the code at `loc` (skip > 0), resolved from the stack;
// empty when it cannot be determined.
std::string ResolveCaller(const std::source_location& loc, int skip);

// 2024/03/05 17:04:09.123456
void AppendTextTime(std::string& out, Time t);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped: 2024-03-05T17:04:09.1Z
void AppendRFC3339(std::string& out, Time t);

// A text line is one line whatever a record quotes: control bytes (C0 and DEL) in its fields and
// its message are written as escapes (\n, \r, \t, else \x followed by two hexadecimal digits),
// except the line feed that ends a message.

// Everything of a text line up to and including the blank after the level field, in two steps
// for a caller written into the line in between: the part before the caller, and the part after
// it (an empty caller reads "????:0").
void AppendTextHeaderToCaller(std::string& out, Time t, std::string_view host,
                              std::string_view service, std::string_view txn);
void AppendTextHeaderFromCaller(std::string& out, std::size_t callerStart, std::string_view level);
// Appends the message, its control bytes escaped, and the final line feed (unless the message ends
// with one).
void AppendTextMessage(std::string& out, std::string_view message);
// Ends a message already written into `out` from `messageStart` on, the same way.
void EndTextMessage(std::string& out, std::size_t messageStart);

// One JSON record followed by a line feed: its caller, the event (the record's time, its level
// name and message), host, service and resource (the transaction as the correlation id); empty
// texts are left out.
void AppendStructuredRecord(std::string& out, std::string_view caller, Time date,
                            std::string_view level, std::string_view message, std::string_view host,
                            const Service& service, std::string_view txn);

}  // namespace logger::record
