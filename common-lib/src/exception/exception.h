// Error values with a code, a cause and the call path where they were made.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "errors/error.h"

namespace exception {

class Exception : public errors::ErrorValue {
 public:
  // The code is the error's text.
  virtual std::string GetErrorCode() const = 0;
  virtual const errors::Error& GetInnerError() const = 0;
  // Attached data; null when none was attached.
  virtual const std::map<std::string, std::string>* GetData() const = 0;
};

// Makes an error value with `code` and `inner` as its cause, recording the caller's call path
// (at most 32 frames, innermost first, the first being the caller of New).
errors::Error New(std::string code, errors::Error inner = {});

// Same, with data attached.
errors::Error NewWithData(std::string code, errors::Error inner,
                          std::map<std::string, std::string> data);

}  // namespace exception
