#include "gateway/client_details.h"

#include <nlohmann/json.hpp>

namespace gateway {

using Json = nlohmann::ordered_json;

std::string ToJSON(const ClientStatistics& s) {
  Json j = Json::object();
  j["totalBytesServed"] = s.TotalBytesServed;
  j["lastRequestedTimeStampUTC"] = util::FormatRFC3339(s.LastRequestedTimeStampUTC);
  return j.dump();
}

std::string ToJSON(const ClientDetails& c) {
  Json j = Json::object();
  if (!c.EndpointId.empty()) j["endpointID"] = c.EndpointId;
  if (!c.Statistics.empty()) j["statistics"] = c.Statistics;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::pair<ClientStatistics, errors::Error> ClientDetails::GetStatistics() const {
  ClientStatistics s;
  Json j = Json::parse(Statistics, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return {s, errors::Error::New("json: statistics is not a JSON object")};
  if (auto it = j.find("totalBytesServed"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return {s, errors::Error::New("json: totalBytesServed is not an integer")};
    s.TotalBytesServed = it->get<std::int64_t>();
  }
  if (auto it = j.find("lastRequestedTimeStampUTC"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return {s, errors::Error::New("json: lastRequestedTimeStampUTC is not a string")};
    auto t = util::ParseRFC3339(it->get<std::string>());
    if (!t) return {s, t.error()};
    s.LastRequestedTimeStampUTC = *t;
  }
  return {s, {}};
}

errors::Error ClientDetails::SetStatistics(const ClientStatistics& s) {
  Statistics = ToJSON(s);
  return {};
}

void FormatValue(textfmt::State& st, const ClientDetails& c) {
  textfmt::WriteRecord(st, "EndpointId", c.EndpointId, "Statistics", c.Statistics);
}

void FormatValue(textfmt::State& st, const ClientStatistics& s) {
  textfmt::WriteRecord(st, "TotalBytesServed", s.TotalBytesServed, "LastRequestedTimeStampUTC",
                       s.LastRequestedTimeStampUTC);
}

}  // namespace gateway
