#include "model/model.h"

#include "uuid/uuid.h"

namespace model {

std::string NewTransactionID() { return *uuid::NewRandomUUID(); }

}  // namespace model
