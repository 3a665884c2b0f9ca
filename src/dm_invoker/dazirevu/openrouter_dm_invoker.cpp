// OpenRouterDMInvoker: construction, routing preferences, the extra_body wrapping and the state's
// image parts.
#include "qorv_zavodizod/dm_invoker/openrouter_dm_invoker.hpp"

#include <utility>

#include "provider_clients/api_key.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/utils/openrouter.hpp"
// Last: its namespace hides qorv_zavodizod::schema inside dm_invoker.
#include "qorv_zavodizod/dm_invoker/schema/openrouter.hpp"

namespace qorv_zavodizod::dm_invoker {

using OrKey = schema::openrouter::Key;
using OrInputType = schema::openrouter::InputType;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

// Lists images for the state only and leaves the question attachments at their default, unlike the
// parent class. The constructor passes this info up in place of the parent's.
const DMInvokerClassInfo& OpenRouterDMInvoker::static_class_info() {
  static const DMInvokerClassInfo info = [] {
    DMInvokerClassInfo i;
    i.class_name = "OpenRouterDMInvoker";
    i.supported_state_attachments = {zs::AttachmentType::IMAGE};
    i.persistent_client = true;
    return i;
  }();
  return info;
}

std::shared_ptr<OpenRouterDMInvoker> OpenRouterDMInvoker::create(Options options) {
  options.api_key = provider_clients::require_api_key(
      options.api_key, {.name = OPENROUTER_API_KEY_ENV_VAR, .home_url = DAZIREVU_OPENROUTER_BASE_URL},
      provider_clients::base_url_setting(options.model_kwargs, DAZIREVU_OPENROUTER_BASE_URL));
  return make_dm_invoker<OpenRouterDMInvoker>(std::move(options));
}

// Only base and model_kwargs are moved out of options, so options.provider is still intact when
// provider_config_ is built. That happens after the parent constructor has finished, so
// _build_config must not be relied on during the parent's construction.
OpenRouterDMInvoker::OpenRouterDMInvoker(DMConstructKey key, Options options)
    : DaziRevuDMInvoker(
          key, static_class_info(),
          Resolved{.model_id = zs::ModelId{zs::ModelProvider::OPENROUTER, options.model_name, std::nullopt},
                   .api_key = provider_clients::require_api_key(
                       options.api_key, {.name = OPENROUTER_API_KEY_ENV_VAR, .home_url = DAZIREVU_OPENROUTER_BASE_URL},
                       provider_clients::base_url_setting(options.model_kwargs, DAZIREVU_OPENROUTER_BASE_URL)),
                   .base_url = std::string(DAZIREVU_OPENROUTER_BASE_URL),
                   .base = std::move(options.base),
                   .model_kwargs = std::move(options.model_kwargs)}),
      provider_config_(utils::build_openrouter_provider_config(options.provider)) {}

void OpenRouterDMInvoker::_build_config() {
  // The parent's config is built first, so the routing preferences are added on top of it and
  // replace an entry of the same name.
  DaziRevuDMInvoker::_build_config();
  // An empty map or an empty "order" still counts as given.
  if (!provider_config_.is_null()) _builtin_config.set(std::string(OrKey::PROVIDER), provider_config_);
}

qorv_core::Task<zs::DMOutput> OpenRouterDMInvoker::_invoke(const zs::DMInput& dm_input) {
  // The input stays as it is: every attempt wraps its own options anew.
  zs::DMInput wrapped = dm_input;
  // Options such as {"x": 1} become the value under the EXTRA_BODY key; missing or empty options
  // become null there. The parent's _build_request_kwargs then puts its image header next to that
  // entry, not inside it.
  const bool has_options = dm_input.hyperparameters && !dm_input.hyperparameters->empty();
  wrapped.hyperparameters = AnyMap{{std::string(OrKey::EXTRA_BODY), has_options ? Value(*dm_input.hyperparameters) : Value()}};
  // The wrapped copy lives in this coroutine's frame, so the reference passed to the parent stays
  // valid until its request completes.
  co_return co_await DaziRevuDMInvoker::_invoke(wrapped);
}

Value OpenRouterDMInvoker::_format_state(const zs::DMContent& state) const {
  // A state that is just one attachment becomes a list with one part, while an attachment nested
  // in a map or list is replaced in place by the bare part. Questions don't pass through here;
  // they keep the parent's image format.
  if (auto attachment = zs::attachment_from_value(state)) return Value(ValueList{_format_attachment(*attachment)});
  return _serialize_state(state);
}

// Recurses through maps and lists, keeping keys and order. Strings and attachments go to their own
// format methods, and numbers, booleans and nulls come back unchanged.
Value OpenRouterDMInvoker::_serialize_state(const Value& value) const {
  if (value.is_string()) return _format_text(value.as_string());
  if (auto attachment = zs::attachment_from_value(value)) return _format_attachment(*attachment);
  if (value.is_map()) {
    AnyMap out;
    for (const auto& [key, item] : value.as_map()) out.set(key, _serialize_state(item));
    return Value(std::move(out));
  }
  if (value.is_list()) {
    ValueList out;
    for (const auto& item : value.as_list()) out.push_back(_serialize_state(item));
    return Value(std::move(out));
  }
  return value;
}

Value OpenRouterDMInvoker::_format_text(const std::string& text) const { return Value(text); }

// Builds a two-level part: a type entry, and an IMAGE_URL entry whose map holds the image itself
// as a data URL, so the server has nothing to fetch.
Value OpenRouterDMInvoker::_format_attachment(const zs::attachment::Attachment& attachment) const {
  AnyMap part;
  part.set(std::string(OrKey::TYPE), Value(OrInputType::IMAGE_URL));
  part.set(std::string(OrKey::IMAGE_URL), Value(AnyMap{{std::string(OrKey::URL), Value(attachment.to_data_url())}}));
  return Value(std::move(part));
}

}  // namespace qorv_zavodizod::dm_invoker
