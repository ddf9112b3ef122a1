// The control request handler's interfaces.
#pragma once

#include "errors/error.h"

namespace protocol {
struct Request;
struct Response;
}  // namespace protocol

namespace model {

// A control request handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual errors::Result<protocol::Response> Handle(const protocol::Request& req) = 0;
};

// Optional second interface of a control request handler, run after the reply is written.
class PostHandleHook {
 public:
  virtual ~PostHandleHook() = default;
  virtual errors::Error PostRouteHook(const protocol::Request& req,
                                      const protocol::Response& resp) = 0;
};

}  // namespace model
