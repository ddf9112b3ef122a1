// The bytes of one log record: the text line, the JSON record and the plain-JSON form of a
// caller-built event. Internal to the logger.
#pragma once

#include <cstddef>
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "contextutil/context.h"
#include "runtime/logger/logger.h"

namespace logger::record {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The service identity written in every JSON record.
struct Service {
  std::string Name, Version, Owner, BuildNumber, CommitSHA, BuildVersion, Environment;
};
Service ServiceOf(const Config& cfg);

// Identifiers of the unit of work a record belongs to.
struct Resource {
  std::string ClientID, PartnerID, CorrelationID, RequestID, UserID, CompanyID, SiteID, AgentID, EndpointID;
};
// Without a context the transaction is the correlation id; with one, the context's identifiers
// are used and the transaction only stands in for a missing transaction id.
Resource ResourceOf(const contextutil::Context* ctx, std::string_view txn);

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

// Everything of a text line up to and including the blank after the level field.
void AppendTextHeader(std::string& out, Time t, std::string_view host, std::string_view service,
                      std::string_view txn, std::string_view caller, std::string_view level);
// The same in two steps, for a caller written into the line in between: the part before the
// caller, and the part after it (an empty caller reads "????:0").
void AppendTextHeaderToCaller(std::string& out, Time t, std::string_view host, std::string_view service,
                              std::string_view txn);
void AppendTextHeaderFromCaller(std::string& out, std::size_t callerStart, std::string_view level);
// Appends the message, its control bytes escaped, and the final line feed (unless the message ends
// with one).
void AppendTextMessage(std::string& out, std::string_view message);
// Ends a message already written into `out` from `messageStart` on, the same way.
void EndTextMessage(std::string& out, std::size_t messageStart);

// A JSON string. `htmlSafe` also escapes <, > and & (and U+2028/U+2029) as \u003c ... .
void AppendJSONString(std::string& out, std::string_view s, bool htmlSafe);

// One JSON record followed by a line feed. `date` replaces the event's own Date.
void AppendStructuredRecord(std::string& out, std::string_view caller, const Event& ev, Time date,
                            std::string_view host, const Service& service, const Resource& resource);

// The event and its resource encoded as plain JSON ({"Event":{...},"Resource":{...}}), as the
// text form of a caller-built event carries it.
std::string PlainLogContent(const Event& ev, const Resource& resource);

}  // namespace logger::record
