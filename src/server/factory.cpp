// Builds the download service from the configuration current at the call.
#include "checksum/default_service.h"
#include "dal/factory.h"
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
  auto s = std::make_shared<HTTPServer>();
  s->Logger = logger::Get();
  s->Cfg = config::Get();
  s->Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  s->DownloadManagerFactoryImpl = downloadmanager::GetDownloadManagerDal();
  s->ChecksumServiceImpl = checksum::GetService(s->Cfg->DefaultChecksumAlgo);
  s->errorDal = AgentErrorReporter(gatewayerror::GetDal());
  s->DBGatewayHandle = dal::GetGatewayDb();
  s->Probe = utils::NewSizeProbe(utils::SizeProbeClientConfig(s->Cfg && s->Cfg->AllowLocalUpstreams));
  ClientStats().Bind(NewGatewayDbSink(s->DBGatewayHandle));
  return s;
}

}  // namespace server
