// The HTTP/1.1 client side of the plug-in protocol: writes one request, reads the reply.
#pragma once

#include <memory>

#include "plugin/protocol/http/message.h"
#include "plugin/protocol/protocol.h"

namespace protocol::http {

class Client {
 public:
  virtual ~Client() = default;
  // Writes the request as a POST to its Path; an empty or malformed Path fails before anything is
  // written. Write failures are returned as they are.
  virtual errors::Error SendRequest(const Request& req) = 0;
  // Reads the reply; a body without length runs to the end of the stream. TransactionID is taken
  // from "X-Request-Id".
  virtual errors::Result<Response> ReceiveResponse() = 0;
};

// A client on one connection's output and input streams, reading replies of at most `maxBody` bytes
// (the agent's side reads the gateway's statistics, which list the whole catalogue).
std::unique_ptr<Client> NewClientHTTP(std::shared_ptr<io::Writer> out,
                                      std::shared_ptr<io::Reader> in,
                                      std::size_t maxBody = kMaxBodyBytes);

}  // namespace protocol::http
