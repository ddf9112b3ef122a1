// Builds the download service from the configuration current at the call. Kept apart from the
// server so that the server can be linked and tested without the other components.
#include "checksum/default_service.h"
#include "dal/factory.h"
#include "downloadmanager/factory.h"
#include "server/server.h"

namespace server {

std::shared_ptr<HTTPServer> GetDal() {
  auto s = std::make_shared<HTTPServer>();
  s->Logger = logger::Get();
  s->Cfg = config::Get();
  s->Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  s->DownloadManagerFactoryImpl = downloadmanager::GetDownloadManagerDal();
  s->ChecksumServiceImpl = checksum::GetService(s->Cfg->DefaultChecksumAlgo);
  // Until the agent-core error reporter is wired in, failures are only logged here.
  s->errorDal = [log = s->Logger](const std::string& errText, const std::string& txn) {
    log->Debug(txn, "error report to the agent core not sent (no reporter): %s", errText);
    return ReportOutcome{};
  };
  s->DBGatewayHandle = dal::GetGatewayDb();
  ClientStats().Bind(NewGatewayDbSink(s->DBGatewayHandle));
  return s;
}

}  // namespace server
