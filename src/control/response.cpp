#include "control/response.h"

namespace control {

protocol::Response CreateResponseBody(std::string body, std::string_view brokerPath,
                                      std::string_view persist, std::string_view transactionID) {
  protocol::Response resp;
  resp.Status = 200;
  resp.Body = std::move(body);
  resp.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
  if (!brokerPath.empty())
    resp.Headers.SetKeyValue(protocol::kHeaderBrokerPath, std::string(brokerPath));
  if (!persist.empty())
    resp.Headers.SetKeyValue(protocol::kHeaderPersistData, std::string(persist));
  resp.Headers.SetKeyValue(protocol::kHeaderRequestID, std::string(transactionID));
  resp.TransactionID = std::string(transactionID);
  return resp;
}

}  // namespace control
