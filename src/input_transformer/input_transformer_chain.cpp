/*
 * Builds transformers from configs and runs the messages through them in list order, each taking
 * the previous one's result; an empty chain returns its input, and an exception from one
 * transformer stops the rest.
 */
#include "qorv_zavodizod/input_transformer/input_transformer_chain.hpp"

namespace qorv_zavodizod::input_transformer {

std::shared_ptr<InputTransformerChain> InputTransformerChain::from_configs(
    const std::vector<InputTransformerConfig>& configs) {
  std::vector<std::shared_ptr<BaseInputTransformer>> built;
  built.reserve(configs.size());
  for (const auto& config : configs) built.push_back(config.build());
  return std::make_shared<InputTransformerChain>(std::move(built));
}

std::vector<schema::Message> InputTransformerChain::transform(std::vector<schema::Message> messages) {
  for (const auto& transformer : transformers) messages = transformer->transform(std::move(messages));
  return messages;
}

}  // namespace qorv_zavodizod::input_transformer
