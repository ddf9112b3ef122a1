// The reporter of failures to the agent core, over its error pipe.
#include "gatewayerror/gatewayerror.h"
#include "server/server.h"
#include "textfmt/textfmt.h"

namespace server {

// The returned function shares ownership of `reporter`, keeping it alive as long as the function
// exists.
ErrorReporter AgentErrorReporter(std::shared_ptr<const gatewayerror::GatewayError> reporter) {
  return [reporter = std::move(reporter)](const std::string& errText, const std::string& txn) {
    auto reply = reporter->SendError(errText, txn);
    // A failed send carries its error, with "<nil>" standing in for the reply.
    if (!reply) return ReportOutcome{reply.error(), "<nil>"};
    // A reply without a body is shown as Body:"".
    std::string body = reply->Body.value_or(std::string());
    return ReportOutcome{errors::Error(), textfmt::Sprintf("{Status:%d TransactionID:%s Body:%q}",
                                                           static_cast<long long>(reply->Status),
                                                           reply->TransactionID, body)};
  };
}

}  // namespace server
