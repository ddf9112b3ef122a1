// Per-endpoint statistics: the row of the database table "client_details".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "errors/error.h"
#include "runtime/util/timeutil.h"
#include "textfmt/textfmt.h"

namespace gateway {

struct ClientStatistics {
  std::int64_t TotalBytesServed = 0;
  util::Time LastRequestedTimeStampUTC = util::kZeroTime;
};

struct ClientDetails {
  std::string EndpointId;
  std::string Statistics;  // the ClientStatistics as JSON text

  // Parses Statistics; on a parse error the fields read so far come back with the error.
  std::pair<ClientStatistics, errors::Error> GetStatistics() const;
  // Serialises s into Statistics.
  errors::Error SetStatistics(const ClientStatistics& s);
};

// {"totalBytesServed":N,"lastRequestedTimeStampUTC":"...Z"}: both keys always, no white space.
std::string ToJSON(const ClientStatistics& s);
// {"endpointID":"...","statistics":"..."}: keys left out when empty.
std::string ToJSON(const ClientDetails& c);

void FormatValue(textfmt::State& st, const ClientDetails& c);
void FormatValue(textfmt::State& st, const ClientStatistics& s);

}  // namespace gateway
