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

std::shared_ptr<HTTPServer> GetDal() {
  HTTPServerParts p;
  p.Logger = logger::Get();
  p.Cfg = config::Get();
  p.DownloadManagerFactoryImpl = downloadmanager::GetDownloadManagerDal();
  p.ChecksumServiceImpl = checksum::GetService(p.Cfg->DefaultChecksumAlgo);
  p.errorDal = AgentErrorReporter(gatewayerror::GetDal());
  p.DBGatewayHandle = localdb::GetGatewayDb();
  p.Probe = utils::NewSizeProbe(utils::SizeProbeClientConfig(p.Cfg && p.Cfg->AllowLocalUpstreams));
  ClientStats().Bind(NewGatewayDbSink(p.DBGatewayHandle));
  return std::make_shared<HTTPServer>(std::move(p));
}

}  // namespace server
