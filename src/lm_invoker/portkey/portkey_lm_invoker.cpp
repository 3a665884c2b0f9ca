/*
 * Runs chat completions through the Portkey gateway on top of the OpenAI chat completions invoker.
 * Construction validates the request configuration, picks one authentication method, assembles the
 * client arguments and registers the client last. A call merges messages and configuration into
 * one parameter object, sends it through the managed client and hands the reply to the inherited
 * stream or standard output processing. Thinking text in a stream is taken from content blocks
 * instead of the parent's fields. A builder at the end turns a settings map into the same
 * construction path.
 */
#include "qorv_zavodizod/lm_invoker/portkey_lm_invoker.hpp"

#include <exception>

#include <fmt/format.h>

#include "provider_clients/portkey/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"
#include "qorv_zavodizod/utils/openai.hpp"
#include "../copied_client.hpp"
#include "../provider_descriptor.hpp"
#include "../settings_reader.hpp"
#include "../wire.hpp"
// The key table declares lm_invoker::schema, which hides the library's schema package: last.
#include "qorv_zavodizod/lm_invoker/schema/portkey.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace pk = provider_clients::portkey;
namespace lib = ::qorv_zavodizod::schema;
using PKey = schema::portkey::Key;

namespace portkey_lm_invoker {
namespace {

constexpr std::string_view kClassName = "PortkeyLMInvoker";
// The module the Portkey client layer registers as an optional package.
constexpr std::string_view kClientPackage = "portkey_ai";

// An empty string counts as not given, so blank settings do not select an authentication method.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// Joins the keys alone, giving text such as "custom_host, provider"; an empty map gives an empty
// string.
std::string parameter_names(const utils::AnyMap& parameters) {
  std::string names;
  for (const auto& [name, value] : parameters) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace
}  // namespace portkey_lm_invoker

namespace pl = portkey_lm_invoker;

// ---- construction

const InvokerClassInfo& PortkeyLMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    // Starts from a copy of the parent's class info, so whatever is not replaced below is
    // inherited.
    InvokerClassInfo i = OpenAIChatCompletionsLMInvoker::static_class_info();
    i.class_name = std::string(pl::kClassName);
    i.supported_attachments = {lib::AttachmentType::AUDIO, lib::AttachmentType::IMAGE, lib::AttachmentType::DOCUMENT};
    // Streamed thinking comes from content blocks, so every chunk is read as JSON.
    i.plain_chunk_class = nullptr;
    return i;
  }();
  return info;
}

// The base is told not to register a client, because the arguments for the Portkey client are not
// known until the body has run. The client factory captures this object, so it must not be handed
// to another instance.
PortkeyLMInvoker::PortkeyLMInvoker(ConstructKey key, Options options)
    : OpenAIChatCompletionsLMInvoker(key, static_class_info(),
                                     lib::ModelId{lib::ModelProvider::PORTKEY, options.model_name, options.custom_host},
                                     std::move(options.base), std::nullopt, std::string(), std::nullopt, false,
                                     /*register_client=*/false),
      model_kwargs_(options.model_kwargs && !options.model_kwargs->empty() ? std::move(*options.model_kwargs)
                                                                            : utils::AnyMap{}),
      portkey_client_([this] { return _create_client(); }) {
  // The thinking checks fail construction before any authentication step.
  _build_config();

  std::optional<std::string> api_key = std::move(options.api_key);
  std::optional<std::string> provider_api_key = std::move(options.provider_api_key);
  if (options.portkey_api_key) {
    _logger().warning(
        "`portkey_api_key` is deprecated and will be removed in v0.7. Use `api_key` instead and pass the provider API "
        "key as the `provider_api_key` parameter.");
    // Under the deprecated form, api_key means the provider's key. With portkey_api_key "P" and
    // api_key "A", the result is provider key "A" and Portkey key "P". This move must come before
    // api_key is overwritten below. If provider_api_key is present too, the roles are ambiguous
    // and construction fails.
    if (api_key) {
      if (provider_api_key)
        throw exceptions::ZavodizodValueError(
            "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use `api_key` for "
            "Portkey API key and `provider_api_key` for provider API key.");
      provider_api_key = std::move(api_key);
    }
    api_key = std::move(options.portkey_api_key);
  }
  // Throws when no method fits, so a bad combination is reported before the package check and
  // before any client is registered.
  utils::AnyMap auth =
      _determine_auth_method(options.model_name, options.provider, provider_api_key, options.config, options.custom_host);

  utils::AnyMap kwargs;
  // A missing key is passed as an explicit null entry, not left out.
  kwargs.set("api_key", api_key ? utils::Value(*api_key) : utils::Value());
  kwargs.set(std::string(PKey::MAX_RETRIES), static_cast<std::int64_t>(retry_config().max_retries));
  // A retry configuration without a timeout (or with 0, no limit) leaves the gateway's own.
  const std::optional<double> timeout = retry_config().timeout;
  // The retry timeout is in seconds and the gateway's in milliseconds, so 2.5 becomes 2500.
  kwargs.set("request_timeout", timeout && *timeout > 0
                                    ? utils::Value(*timeout * static_cast<double>(constants::SECONDS_TO_MILLISECONDS))
                                    : utils::Value());
  // Strict mode limits replies to the OpenAI shape, which has no content blocks. It is turned off
  // when thinking is enabled, because _extract_thinking_content reads those blocks.
  kwargs.set("strict_open_ai_compliance", thinking().enabled ? utils::Value(false) : utils::Value());
  // Written last, so an authentication entry replaces an earlier one of the same name.
  for (const auto& [name, value] : auth) kwargs.set(name, value);

  qorv_core::check_optional_packages(pl::kClientPackage, std::nullopt, std::string("portkey"));

  // The inherited client holder gets a copy first, because the next line moves the map away.
  client_.client_kwargs = kwargs;
  portkey_client_.client_kwargs = std::move(kwargs);
  portkey_client_.client_config = client_config();
  portkey_client_._model_id = _model_id;
  // Registration comes after the arguments, configuration and model ID are set on the holder.
  portkey_client_._register_client();
}

// The copy gets a factory bound to itself rather than to the source, so it does not depend on the
// source staying alive. Registration then uses the copy's own client configuration and model ID.
PortkeyLMInvoker::PortkeyLMInvoker(const PortkeyLMInvoker& source)
    : OpenAIChatCompletionsLMInvoker(source),
      model_kwargs_(source.model_kwargs_),
      portkey_client_(detail::share_first_client(source.portkey_client_, [this] { return _create_client(); })) {
  detail::register_copied_client(portkey_client_, source.portkey_client_, client_config(), _model_id);
}

// Instances need to be owned by a shared_ptr, because _invoke calls shared_from_this().
std::shared_ptr<PortkeyLMInvoker> PortkeyLMInvoker::create(Options options) {
  return make_invoker<PortkeyLMInvoker>(std::move(options));
}

// Methods are tried in a fixed order: config, then a catalog model name, then provider. The first
// match wins and the later inputs are ignored, so a config given together with a provider yields
// the config alone.
utils::AnyMap PortkeyLMInvoker::_determine_auth_method(const std::optional<std::string>& model_name,
                                                       const std::optional<std::string>& provider,
                                                       const std::optional<std::string>& provider_api_key,
                                                       const std::optional<std::string>& config,
                                                       const std::optional<std::string>& custom_host) const {
  // Log lines name the parameters, never their values.
  auto log_method = [this](std::string_view method, const utils::AnyMap& parameters) {
    _logger().info(fmt::format("Using Portkey {} authentication with parameters: {}", method,
                               pl::parameter_names(parameters)));
  };
  utils::AnyMap parameters;
  if (pl::given(config)) {
    parameters.set("config", *config);
    log_method("Config ID", parameters);
    return parameters;
  }
  // A custom host accompanies the catalog and provider methods but does not authenticate by
  // itself; given alone, it still ends in the exception below.
  if (pl::given(custom_host)) parameters.set("custom_host", *custom_host);
  // Both marks are required: "@team/some-model" matches, while "@some-model" and "team/some-model"
  // fall through to the provider check.
  if (pl::given(model_name) && model_name->starts_with('@') && model_name->find('/') != std::string::npos) {
    log_method("Model Catalog", parameters);
    return parameters;
  }
  if (pl::given(provider)) {
    parameters.set("provider", *provider);
    log_method("Provider", parameters);
    // A provider starting with "@" is accepted without a provider key; a plain provider name needs
    // one.
    if (provider->starts_with('@')) return parameters;
    if (!pl::given(provider_api_key))
      throw exceptions::ZavodizodValueError(
          "`provider_api_key` is required when using provider authentication. Provide `provider_api_key` and retry.");
    parameters.set(std::string(PKey::AUTHORIZATION), *provider_api_key);
    // Logged a second time because the parameter list now also includes the key's name.
    log_method("Provider", parameters);
    return parameters;
  }
  throw exceptions::ZavodizodValueError("No authentication method provided. Valid authentication methods:\n" +
                                        std::string(VALID_AUTH_METHODS) +
                                        ". Provide one of the valid authentication methods and retry.");
}

// ---- client

std::shared_ptr<client_management::ManagedClient> PortkeyLMInvoker::_create_client() const {
  // Closing only drops connections (an injected transport stays open), so it runs inline.
  return portkey_client_.make_hooked_client<pk::PortkeyClient>(
      &pk::PortkeyClient::from_kwargs,
      [](std::shared_ptr<pk::PortkeyClient> c) -> std::optional<qorv_core::Task<void>> {
        c->close();
        // The close has already finished, so there is no task to hand back for awaiting.
        return std::nullopt;
      });
}

std::shared_ptr<pk::PortkeyClient> PortkeyLMInvoker::client() const {
  if (portkey_client_._is_ephemeral())
    throw exceptions::ZavodizodRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  return portkey_client_.checked_client<pk::PortkeyClient>();
}

// The parent and this class each have a client holder, so both are released.
qorv_core::Task<void> PortkeyLMInvoker::_release_resources() {
  co_await OpenAIChatCompletionsLMInvoker::_release_resources();
  co_await portkey_client_.release_resources();
}

// ---- request configuration

void PortkeyLMInvoker::_build_config() {
  // Starts from an empty object, so a rebuild leaves no tools, schema or thinking entry from
  // earlier settings.
  _builtin_config = JsonObject{};
  json::array tools;
  for (const auto& tool : this->tools()) tools.emplace_back(_format_tool(tool));
  if (!tools.empty()) _builtin_config[PKey::TOOLS.value()] = std::move(tools);
  if (wire::has_response_schema(response_schema()))
    _builtin_config[PKey::RESPONSE_FORMAT.value()] = _format_response_schema(*response_schema());

  if (thinking().enabled) {
    if (thinking().effort)
      throw exceptions::ZavodizodValueError(
          "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific `thinking.kwargs`.");
    // The default budget is written into the invoker's own thinking settings, so readers and later
    // rebuilds see it.
    utils::AnyMap& kwargs = const_cast<lib::ThinkingConfig&>(thinking()).kwargs;
    if (!kwargs.contains(PKey::BUDGET_TOKENS.value()))
      kwargs.set(std::string(PKey::BUDGET_TOKENS), MIN_THINKING_BUDGET);
    // The lookup cannot come back null, because the step above has just filled in a missing
    // budget.
    const utils::Value* budget = kwargs.find(PKey::BUDGET_TOKENS.value());
    // A non-numeric budget is rejected with the same message as one that is too low. A budget of
    // 512 fails, while the filled-in default equals the minimum and passes.
    if (!budget->is_number() || budget->as_number() < static_cast<double>(MIN_THINKING_BUDGET))
      throw exceptions::ZavodizodValueError(
          "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least "
          "1024 and retry.");
    json::object entry{{PKey::TYPE.value(), schema::portkey::InputType::ENABLED.value()}};
    // Copied after the type, so a thinking argument under the type's key replaces the "enabled"
    // marker.
    for (const auto& [name, value] : kwargs) entry[name] = value.to_json();
    _builtin_config[PKey::THINKING.value()] = std::move(entry);
  }

  // With no model name the key is left out altogether instead of being sent empty.
  if (const auto name = model_name(); name && !name->empty()) _builtin_config[PKey::MODEL.value()] = *name;
}

// ---- call

qorv_core::Task<lib::LMOutput> PortkeyLMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                         output_transformer::OutputTransformerChain* streamer,
                                                         bool stream) {
  // The configuration is copied over the parameters further down, so either of these keys would
  // silently replace the call's own messages or stream flag.
  for (std::string_view reserved : {"messages", "stream"}) {
    if (config.contains(reserved))
      throw qorv_core::TypeError(
          fmt::format("create() got multiple values for keyword argument {}", qorv_core::pyrepr::quote(reserved)));
  }
  // Checked before any client is obtained, because the streaming branch dereferences the pointer.
  if (stream && streamer == nullptr)
    throw exceptions::ZavodizodValueError("A streamed call needs the call's output transformer chain.");
  // The model travels only as the configuration's "model"; no stream options are asked for.
  json::object params;
  // Room for the configuration entries plus messages and stream.
  params.reserve(config.size() + 2);
  params["messages"] = messages;
  params["stream"] = stream;
  for (const auto& entry : config) params[entry.key()] = entry.value();

  // Keeps the invoker alive while the call is suspended, even if the caller drops its last
  // reference.
  auto self = std::static_pointer_cast<PortkeyLMInvoker>(shared_from_this());
  co_return co_await portkey_client_._get_client(
      [self, &params, streamer, stream](
          std::shared_ptr<client_management::ManagedClient> managed) -> qorv_core::Task<lib::LMOutput> {
        pk::PortkeyClient& client = *client_management::PersistentClientMixin::raw_client_as<pk::PortkeyClient>(managed);
        std::exception_ptr embedded;
        lib::LMOutput output;
        // Must be read before params is moved into the request. The values are needed later to
        // mask them in an error's text.
        const std::vector<std::string> sent = client.credentials(params);
        try {
          if (stream) {
            provider_clients::openai::EventStream events = co_await client.stream_chat_completion(std::move(params));
            output = co_await self->_process_event_stream(events, *streamer);
          } else {
            const json::value raw = co_await client.create_chat_completion(std::move(params));
            output = self->_process_standard_output(raw);
          }
        } catch (const utils::OpenAIEmbeddedError& e) {
          // Errors embedded in a reply are replaced by a masked copy; other exception types pass
          // through unchanged. The copy is rethrown after the handler has ended, when the original
          // is no longer the exception being handled.
          embedded = std::make_exception_ptr(wire::masked_embedded_error(e, sent));
        }
        if (embedded) std::rethrow_exception(embedded);
        co_return output;
      });
}

// Follows the content blocks to the first block, then its delta, then the thinking text, and gives
// nothing if a step is missing, has the wrong type or is empty. Blocks after the first are not
// looked at. The returned view points into the given delta, so it must not outlive that object.
std::optional<std::string_view> PortkeyLMInvoker::_extract_thinking_content(const json::object& delta) const {
  const json::value* blocks = delta.if_contains(PKey::CONTENT_BLOCKS.value());
  if (blocks == nullptr || !blocks->is_array() || blocks->get_array().empty()) return std::nullopt;
  const json::value& first = blocks->get_array().front();
  if (!first.is_object()) return std::nullopt;
  const json::value* block_delta = first.get_object().if_contains(PKey::DELTA.value());
  if (block_delta == nullptr || !block_delta->is_object()) return std::nullopt;
  const json::value* text = block_delta->get_object().if_contains(PKey::THINKING.value());
  if (text == nullptr || !text->is_string() || text->get_string().empty()) return std::nullopt;
  return std::string_view(text->get_string());
}

// ---- builder registration

namespace portkey_lm_invoker {
namespace {

// The settings are read by name into the same options that direct construction uses, so the checks
// in the constructor apply here too. A new setting has to be read before finish() is called.
std::shared_ptr<BaseLMInvoker> build_portkey(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), std::string(kClassName));
  PortkeyOptions options;
  options.model_name = reader.optional_text("model_name");
  options.portkey_api_key = reader.optional_text("portkey_api_key");
  options.provider = reader.optional_text("provider");
  options.api_key = reader.optional_text("api_key");
  options.config = reader.optional_text("config");
  options.provider_api_key = reader.optional_text("provider_api_key");
  options.custom_host = reader.optional_text("custom_host");
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/true);
  reader.finish();
  return PortkeyLMInvoker::create(std::move(options));
}

}  // namespace
}  // namespace portkey_lm_invoker

// build_portkey has internal linkage, so other source files reach it through the function pointer
// in this row.
std::vector<ProviderDescriptor> portkey_provider_rows() {
  return {{lib::ModelProvider::PORTKEY, pl::kClassName, &pl::build_portkey, PORTKEY_API_KEY_ENV,
           provider_clients::KeyReader::client, "", false}};
}

}  // namespace qorv_zavodizod::lm_invoker
