// Builds the download service from the configuration current at the call.
#include "checksum/default_service.h"
#include "localdb/factory.h"
#include "downloadmanager/factory.h"
#include "gatewayerror/gatewayerror.h"
#include "server/server.h"
#include "textfmt/textfmt.h"
#include "utils/size_probe.h"

namespace server {

ErrorReporter AgentErrorReporter(std::shared_ptr<const gatewayerror::GatewayError> reporter) {
  return [reporter = std::move(reporter)](const std::string& errText, const std::string& txn) {
    auto reply = reporter->SendError(errText, txn);
    if (!reply) return ReportOutcome{reply.error(), "<nil>"};
    std::string body = reply->Body.value_or(std::string());
    return ReportOutcome{errors::Error(), textfmt::Sprintf("{Status:%d TransactionID:%s Body:%q}",
                                                           static_cast<long long>(reply->Status),
                                                           reply->TransactionID, body)};
  };
}

std::shared_ptr<HTTPServer> NewHTTPServer() {
  HTTPServerParts p;
  p.log = logger::Get();
  p.config = config::Get();
  p.manager = downloadmanager::NewDownloadManager();
  p.checksums = checksum::GetService(p.config->DefaultChecksumAlgo);
  p.reporter = AgentErrorReporter(gatewayerror::NewErrorReporter());
  p.sizeProbe = utils::NewSizeProbe(utils::SizeProbeClientConfig(p.config && p.config->AllowLocalUpstreams));
  ClientStats().Bind(NewGatewayDbSink(localdb::GetGatewayDb()));
  return std::make_shared<HTTPServer>(std::move(p));
}

}  // namespace server
