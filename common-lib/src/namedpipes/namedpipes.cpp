#include "namedpipes/namedpipes.h"

namespace namedpipes {

bool IsTimeout(const errors::Error& err) {
  for (errors::Error e = err; e; e = e.Unwrap()) {
    if (const auto* n = e.As<NetError>(); n != nullptr && n->Timeout()) return true;
  }
  return false;
}

}  // namespace namedpipes
