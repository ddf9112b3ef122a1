// The HTTP/1.1 server side of the plug-in protocol: one request read from the input stream, one
// reply written to the output stream.
#pragma once

#include <memory>

#include "plugin/protocol/protocol.h"

namespace protocol::http {

// Makes servers that read requests and write replies as HTTP/1.1.
class ServerHTTPFactory final : public ServerFactory {
 public:
  std::shared_ptr<Server> GetServer(std::shared_ptr<io::Reader> in,
                                    std::shared_ptr<io::Writer> out) override;
};

// A server bound to two streams (the same connection may serve as both).
std::shared_ptr<Server> NewServerHTTP(std::shared_ptr<io::Reader> in,
                                      std::shared_ptr<io::Writer> out);

}  // namespace protocol::http
