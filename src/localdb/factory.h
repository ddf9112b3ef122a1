#pragma once

#include <memory>

#include "model/gatewaydb.h"

namespace localdb {

// The local database on "../db/gateway_db.db"; process-wide, built on the first call.
std::shared_ptr<model::GatewayDb> GetGatewayDb();

}  // namespace localdb
