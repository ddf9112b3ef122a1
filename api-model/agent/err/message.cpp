#include "agent/err/message.h"

#include <nlohmann/json.hpp>

namespace agent::err {
namespace {

void PutText(json::Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

}  // namespace

json::Value ToJSON(const Message& m) {
  json::Value v = json::Value::object();
  PutText(v, "endpointID", m.EndpointID);
  PutText(v, "agentID", m.AgentID);
  PutText(v, "partnerID", m.PartnerID);
  PutText(v, "siteID", m.SiteID);
  PutText(v, "clientID", m.ClientID);
  PutText(v, "legacyRegID", m.LegacyRegID);
  v["timestampUTC"] = util::FormatRFC3339(m.TimestampUTC);
  v["dcTimestampUTC"] = util::FormatRFC3339(m.DCTimestampUTC);
  PutText(v, "source", m.Source);
  PutText(v, "type", m.Type);
  PutText(v, "subType", m.SubType);
  PutText(v, "errorCode", m.ErrorCode);
  PutText(v, "errorTrace", m.ErrorTrace);
  if (!m.Metadata.empty()) v["metadata"] = m.Metadata;
  PutText(v, "transactionID", m.TransactionID);
  return v;
}

errors::Result<Message> MessageFromJSON(std::string_view text) {
  try {
    const auto v = nlohmann::json::parse(text);
    if (!v.is_object()) return errors::Fail("error message: not a JSON object");
    Message m;
    auto text_of = [&](const char* key, std::string& out) {
      if (v.contains(key)) out = v.at(key).get<std::string>();
    };
    auto time_of = [&](const char* key, util::Time& out) -> errors::Error {
      if (!v.contains(key)) return {};
      auto t = util::ParseRFC3339(v.at(key).get<std::string>());
      if (!t) return t.error();
      out = *t;
      return {};
    };
    text_of("endpointID", m.EndpointID);
    text_of("agentID", m.AgentID);
    text_of("partnerID", m.PartnerID);
    text_of("siteID", m.SiteID);
    text_of("clientID", m.ClientID);
    text_of("legacyRegID", m.LegacyRegID);
    if (auto err = time_of("timestampUTC", m.TimestampUTC)) return errors::Fail(err);
    if (auto err = time_of("dcTimestampUTC", m.DCTimestampUTC)) return errors::Fail(err);
    text_of("source", m.Source);
    text_of("type", m.Type);
    text_of("subType", m.SubType);
    text_of("errorCode", m.ErrorCode);
    text_of("errorTrace", m.ErrorTrace);
    if (v.contains("metadata"))
      m.Metadata = v.at("metadata").get<std::map<std::string, std::vector<std::string>>>();
    text_of("transactionID", m.TransactionID);
    return m;
  } catch (const std::exception& e) {
    return errors::Fail(std::string("error message: ") + e.what());
  }
}

void FormatValue(textfmt::State& st, const Message& m) {
  textfmt::WriteRecord(st, "EndpointID", m.EndpointID, "AgentID", m.AgentID, "PartnerID",
                       m.PartnerID, "SiteID", m.SiteID, "ClientID", m.ClientID, "LegacyRegID",
                       m.LegacyRegID, "TimestampUTC", m.TimestampUTC, "DCTimestampUTC",
                       m.DCTimestampUTC, "Source", m.Source, "Type", m.Type, "SubType", m.SubType,
                       "ErrorCode", m.ErrorCode, "ErrorTrace", m.ErrorTrace, "Metadata", m.Metadata,
                       "TransactionID", m.TransactionID);
}

}  // namespace agent::err
