/*
 * Turns one catalog row into a named LM request processor. The row's columns are checked first,
 * then the model id, credentials and config are read with the helpers of LMInvokerCatalog, and the
 * templates and prompt builder settings from their own cells. All of it then goes to the request
 * processor factory in one call.
 */
#include "qorv_zavodizod/catalog/lm_request_processor_catalog.hpp"

#include "catalog/cells.hpp"
#include "qorv_zavodizod/catalog/lm_invoker_catalog.hpp"
#include "qorv_zavodizod/request_processor/build_lm_request_processor.hpp"

namespace qorv_zavodizod::catalog {

std::pair<std::string, LMRequestProcessorCatalog::ComponentPtr> LMRequestProcessorCatalog::_init_component(
    const Row& data, const ObjectRegistry& objects, const EnvAccess& env) {
  using cells::text_cell;
  _validate_columns(data, LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS);
  std::string name = text_cell(data, "name");
  const utils::Value kwargs = _extract_dict_data(data, "prompt_builder_kwargs");
  std::string model_id = LMInvokerCatalog::_load_model_id(data, env);
  utils::Value credentials = LMInvokerCatalog::_load_credentials(data, env);
  utils::AnyMap config = LMInvokerCatalog::_load_config(data, objects);
  std::string system_template = text_cell(data, "system_template");
  std::string user_template = text_cell(data, "user_template");
  // The prompt builder settings are converted inside the callback, so a bad key or type there is
  // raised while build_row runs, like the errors of the factory itself.
  ComponentPtr processor = cells::build_row(config, env, [&] {
    return request_processor::build_lm_request_processor(model_id, credentials, config, std::move(system_template),
                                                         std::move(user_template),
                                                         prompt_builder_kwargs_from_value(kwargs));
  });
  return {std::move(name), std::move(processor)};
}

}  // namespace qorv_zavodizod::catalog
