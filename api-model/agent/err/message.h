// The error message record that plug-ins send to the agent core.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/util/timeutil.h"
#include "textfmt/textfmt.h"

namespace agent::err {

// Known message types and subtypes (reports are not checked against them).
inline constexpr std::string_view kTypeAgentCoreRecovery = "Agent-Core-Recovery";
inline constexpr std::string_view kTypeManagerReporting = "Velmar-Manager-Reporting";
inline constexpr std::string_view kSubTypeRecovery = "Recovery";
inline constexpr std::string_view kSubTypeReporting = "Reporting";

struct Message {
  std::string EndpointID{};
  std::string AgentID{};
  std::string PartnerID{};
  std::string SiteID{};
  std::string ClientID{};
  std::string LegacyRegID{};
  util::Time TimestampUTC = util::kZeroTime;
  util::Time DCTimestampUTC = util::kZeroTime;
  std::string Source{};
  std::string Type{};
  std::string SubType{};
  std::string ErrorCode{};
  std::string ErrorTrace{};
  std::map<std::string, std::vector<std::string>> Metadata{};
  std::string TransactionID{};

  friend bool operator==(const Message&, const Message&) = default;
};

// The JSON form, keys in field order; empty texts and an empty table are left out, the two times
// are always written (RFC 3339, UTC).
json::Value ToJSON(const Message& m);
errors::Result<Message> MessageFromJSON(std::string_view text);

void FormatValue(textfmt::State& st, const Message& m);

}  // namespace agent::err
