// The translator an invoker registers in its retry configuration.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "qorv_zavodizod/exceptions/error_extractor/error_extractor.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::exceptions {

// Turns an error raised during a model call into a coded invoker error of the provider. The
// library's own errors, cancellations and the retry facility's own time-out pass unchanged.
// Copies share one extractor, which is read-only.
class InvokerErrorTranslator {
 public:
  InvokerErrorTranslator(schema::ModelProvider provider, std::string class_name);

  std::exception_ptr operator()(std::exception_ptr error) const;

  const error_extractor::BaseErrorExtractor& _extractor() const noexcept { return *extractor_; }
  const std::string& _class_name() const noexcept { return class_name_; }

 private:
  std::shared_ptr<const error_extractor::BaseErrorExtractor> extractor_;
  std::string class_name_;
};

}  // namespace qorv_zavodizod::exceptions
