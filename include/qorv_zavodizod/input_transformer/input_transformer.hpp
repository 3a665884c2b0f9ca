// Input transformers: rewrite the message list sent to a language model. BaseInputTransformer
// fixes the contract.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/schema/message.hpp"

namespace qorv_zavodizod::input_transformer {

class BaseInputTransformer {
 public:
  virtual ~BaseInputTransformer() = default;
  BaseInputTransformer(const BaseInputTransformer&) = delete;
  BaseInputTransformer& operator=(const BaseInputTransformer&) = delete;

  // The list to send in place of `messages`. Pass the list by move when the caller no longer needs it.
  // The base body (for an explicit call from a subclass) throws ZavodizodNotImplementedError.
  virtual std::vector<schema::Message> transform(std::vector<schema::Message> messages) = 0;

  virtual std::string_view class_name() const = 0;
  // Taken on first use, under the concrete class's name.
  const std::shared_ptr<qorv_core::Logger>& logger() const;

 protected:
  BaseInputTransformer() = default;

 private:
  mutable std::shared_ptr<qorv_core::Logger> _logger;
};

}  // namespace qorv_zavodizod::input_transformer
