// An ordered list of input transformers applied as one to a message list.
#pragma once

#include <memory>
#include <vector>

#include "qorv_zavodizod/input_transformer/input_transformer.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer_config.hpp"

namespace qorv_zavodizod::input_transformer {

class InputTransformerChain {
 public:
  explicit InputTransformerChain(std::vector<std::shared_ptr<BaseInputTransformer>> transformers_)
      : transformers(std::move(transformers_)) {}

  // Builds fresh transformers from the configs, in order; a build error passes unchanged.
  static std::shared_ptr<InputTransformerChain> from_configs(const std::vector<InputTransformerConfig>& configs);

  // Each transformer's transform in order, each on the previous result; errors pass unchanged.
  std::vector<schema::Message> transform(std::vector<schema::Message> messages);

  std::vector<std::shared_ptr<BaseInputTransformer>> transformers;
};

}  // namespace qorv_zavodizod::input_transformer
