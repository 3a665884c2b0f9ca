// Named LM request processors loaded from a table: the invoker columns read as the LM invoker
// catalog reads them, the two templates and "prompt_builder_kwargs", all seven required.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "qorv_zavodizod/catalog/catalog.hpp"
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"

namespace qorv_zavodizod::catalog {

inline const std::set<std::string> LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS{
    "name", "model_id", "credentials", "config", "system_template", "user_template", "prompt_builder_kwargs"};

class LMRequestProcessorCatalog
    : public BaseCatalog<LMRequestProcessorCatalog, request_processor::LMRequestProcessor> {
 public:
  using BaseCatalog::BaseCatalog;

  static std::pair<std::string, ComponentPtr> _init_component(const Row& data, const ObjectRegistry& objects = std::nullopt,
                                                              const EnvAccess& env = EnvAccess::defaults());
};

}  // namespace qorv_zavodizod::catalog
