// The reply every control request is answered with.
#pragma once

#include <string>
#include <string_view>

#include "plugin/protocol/protocol.h"

namespace control {

// A 200 reply with `body`, "Content-Type: text/json", "Corvane-Plugin-Broker-Path" and
// "Corvane-Plugin-Persist-Data" only when not empty, and `transactionID` as "X-Request-Id".
protocol::Response CreateResponseBody(std::string body, std::string_view brokerPath,
                                      std::string_view persist, std::string_view transactionID);

}  // namespace control
