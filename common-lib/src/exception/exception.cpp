/*
 * Builds error values that carry a code, a cause, optional data and the call path of their
 * creation. New and NewWithData both go through Make, which captures the stack and puts everything
 * into a shared ExceptionImpl. Format renders it on demand and hands over to the cause's own
 * Format, so a chain prints from the outermost error inwards.
 */
#include "exception/exception.h"

#include <boost/stacktrace.hpp>

#include <cstdint>

#include "textfmt/textfmt.h"

namespace exception {
namespace {

constexpr std::size_t kMaxFrames = 32;

class ExceptionImpl final : public Exception {
 public:
  ExceptionImpl(std::string code, errors::Error inner, boost::stacktrace::stacktrace callers,
                std::unique_ptr<std::map<std::string, std::string>> data)
      : errorCode_(std::move(code)),
        inner_(std::move(inner)),
        callers_(std::move(callers)),
        data_(std::move(data)) {}

  std::string Text() const override { return errorCode_; }
  std::string GetErrorCode() const override { return errorCode_; }
  const errors::Error& GetInnerError() const override { return inner_; }
  const std::map<std::string, std::string>* GetData() const override { return data_.get(); }
  const errors::Error* Cause() const override { return inner_ ? &inner_ : nullptr; }

  std::string Format(char verb, bool plus) const override {
    // This form ends in a newline, unlike Text(), which returns the bare code.
    if (verb == 's') return errorCode_ + "\n";
    if (verb != 'v') return {};
    std::string out = errorCode_ + "\n";
    if (data_ && !data_->empty()) {
      out += "\tdata-";
      out += plus ? textfmt::Sprintf("%+v", *data_) : textfmt::Sprintf("%v", *data_);
      out += "\n";
    }
    // Plain %v shows just the innermost frame and %+v the whole path; the minimum covers an empty
    // trace, which has no frame 0.
    const std::size_t frames = plus ? callers_.size() : std::min<std::size_t>(1, callers_.size());
    for (std::size_t i = 0; i < frames; ++i) {
      const auto& f = callers_[i];
      // A build without symbols for its frames (the Windows one) still shows where they were.
      std::string name = f.name();
      if (name.empty())
        name = textfmt::Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(f.address()));
      out +=
          "\t\t" + name + "\n\t" + f.source_file() + ":" + std::to_string(f.source_line()) + "\n";
    }
    if (inner_) {
      // The cause gets the same plus flag. An exception's text already ends in a newline, so the
      // one added next leaves an empty line after it.
      out += inner_.Format('v', plus);
      out += "\n";
    }
    return out;
  }

 private:
  std::string errorCode_;
  errors::Error inner_;
  boost::stacktrace::stacktrace callers_;
  std::unique_ptr<std::map<std::string, std::string>> data_;
};

// Must be called straight from New or NewWithData: the skip count relies on exactly one function
// lying between this one and the recorded caller.
errors::Error Make(std::string code, errors::Error inner,
                   std::unique_ptr<std::map<std::string, std::string>> data) {
  // Skip this helper and New itself so that the first frame is New's caller.
  boost::stacktrace::stacktrace callers(2, kMaxFrames);
  return errors::Error(std::make_shared<ExceptionImpl>(std::move(code), std::move(inner),
                                                       std::move(callers), std::move(data)));
}

}  // namespace

errors::Error New(std::string code, errors::Error inner) {
  return Make(std::move(code), std::move(inner), nullptr);
}

errors::Error NewWithData(std::string code, errors::Error inner,
                          std::map<std::string, std::string> data) {
  // An empty map still counts as attached, so GetData() is not null, though Format prints no data
  // line for it.
  return Make(std::move(code), std::move(inner),
              std::make_unique<std::map<std::string, std::string>>(std::move(data)));
}

}  // namespace exception
