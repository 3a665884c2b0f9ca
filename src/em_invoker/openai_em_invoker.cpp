/*
 * Embeds texts through the OpenAI embeddings API, on OpenAI itself, on another endpoint that
 * speaks the same protocol, or on Azure. AzureOpenAIEMInvoker derives from OpenAIEMInvoker and
 * differs only in its checks, its identifier and its client arguments; requests take the same
 * path. Constructors must build the base, fill the client arguments and then register, in that
 * order. The client_ member manages the client's life, and _invoke() borrows a client from it for
 * each call.
 */
#include "qorv_zavodizod/em_invoker/openai_em_invoker.hpp"

#include "em_provider_descriptor.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/client.hpp"
#include "provider_clients/openai/embeddings.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/em_invoker/schema/openai.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::em_invoker {

namespace oa = provider_clients::openai;
using qorv_core::Task;
using OpenAIKey = schema::openai::Key;

namespace openai_em_invoker {

// Sent as the key to an endpoint other than OpenAI's when the caller gave none, so that the
// client never falls back to OPENAI_API_KEY there.
constexpr std::string_view kNoKeyPlaceholder = "EMPTY";

// A URL counts as OpenAI's when the helper finds no model id path for it. The same helper fills
// the path of the ModelId, so the two decisions agree.
bool is_openai_url(std::string_view base_url) { return !utils::get_openai_model_id_path(base_url).has_value(); }

std::shared_ptr<BaseEMInvoker> build_openai(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "OpenAIEMInvoker()");
  OpenAIEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  if (auto url = in.optional_text("base_url")) o.base_url = std::move(*url);
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  in.finish();
  return OpenAIEMInvoker::create(std::move(o));
}

std::shared_ptr<BaseEMInvoker> build_azure(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "AzureOpenAIEMInvoker()");
  AzureOpenAIEMInvoker::Options o;
  // Azure has no model_name setting: the deployment name takes its place in the identifier.
  o.azure_endpoint = in.required_text("azure_endpoint");
  o.azure_deployment = in.required_text("azure_deployment");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  in.finish();
  return AzureOpenAIEMInvoker::create(std::move(o));
}

// The key checks run before any state is set: the key first, then the endpoint.
std::string checked_azure_key(const AzureOpenAIEMInvoker::Options& options) {
  std::string key = provider_clients::require_api_key(
      options.api_key, {.name = AZURE_OPENAI_EM_API_KEY_ENV, .host_variable = AZURE_OPENAI_EM_ENDPOINT_ENV},
      options.azure_endpoint);
  // Compares the exact trailing characters, so an endpoint with anything after the suffix, such as
  // a query string, is refused.
  if (!options.azure_endpoint.ends_with(constants::AZURE_OPENAI_URL_SUFFIX)) {
    exceptions::InvokerErrorArgs args;
    args.class_name = "AzureOpenAIEMInvoker";
    args.message = "The Azure OpenAI endpoint " + qorv_core::pyrepr::quote(options.azure_endpoint) +
                   " is invalid. Use an endpoint that ends with " +
                   qorv_core::pyrepr::quote(constants::AZURE_OPENAI_URL_SUFFIX) + " and retry.";
    throw exceptions::ProviderInvalidArgsError(std::move(args));
  }
  return key;
}

}  // namespace openai_em_invoker

std::vector<EMProviderDescriptor> openai_em_provider_rows() {
  using provider_clients::KeyReader;
  // The key reader differs because the constructors do: the Azure one insists on a key itself,
  // while the OpenAI one may leave a missing key to the client layer.
  return {
      {schema::ModelProvider::AZURE_OPENAI, "AzureOpenAIEMInvoker", &openai_em_invoker::build_azure,
       AZURE_OPENAI_EM_API_KEY_ENV, KeyReader::invoker, ""},
      {schema::ModelProvider::OPENAI, "OpenAIEMInvoker", &openai_em_invoker::build_openai, oa::API_KEY_ENV,
       KeyReader::client, constants::OPENAI_DEFAULT_URL},
  };
}

// ---- OpenAIEMInvoker

const EMClassInfo& OpenAIEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "OpenAIEMInvoker", .persistent_client = true};
  return info;
}

// Shared by both invokers, each passing its own class info and identifier. The factory lambda
// holds a raw this, so client_ must not outlive or be moved away from this object. The client
// arguments are still unset here; the delegating constructors fill them.
OpenAIEMInvoker::OpenAIEMInvoker(const EMClassInfo& info, schema::ModelId model_id, EMInvokerOptions base)
    : BaseEMInvoker(info, std::move(model_id), std::move(base)), client_([this] { return _create_client(); }) {
  // The OpenAI client layer is compiled into this library, so there is no optional package to check.
}

// base_url is read for the identifier here and moved only in the body, after the base is complete.
OpenAIEMInvoker::OpenAIEMInvoker(Options options)
    : OpenAIEMInvoker(static_class_info(),
                      schema::ModelId{schema::ModelProvider::OPENAI, options.model_name,
                                      utils::get_openai_model_id_path(options.base_url)},
                      std::move(options.base)) {
  // A missing key is passed on as an empty Value, which _create_client() tells apart from a given
  // one.
  _set_client_kwargs(std::move(options.model_kwargs),
                     options.api_key ? utils::Value(*options.api_key) : utils::Value(), std::move(options.base_url));
  // Must follow _set_client_kwargs(), whose result it inspects, and precede registration, so that
  // a key problem surfaces at construction.
  provider_clients::check_client_key(client_.client_kwargs, oa::API_KEY_VARIABLE, constants::OPENAI_DEFAULT_URL);
  _register_client();
}

std::shared_ptr<OpenAIEMInvoker> OpenAIEMInvoker::create(Options options) {
  return std::make_shared<OpenAIEMInvoker>(std::move(options));
}

void OpenAIEMInvoker::_set_client_kwargs(std::optional<utils::AnyMap> model_kwargs, utils::Value api_key,
                                         std::string base_url) {
  // Read from the base class, so this can be called only once the base has been constructed.
  const auto timeout = retry_config().timeout;
  client_.client_kwargs = client_management::PersistentClientMixin::make_client_kwargs(
      std::move(model_kwargs), std::move(api_key), std::move(base_url), timeout ? utils::Value(*timeout) : utils::Value());
}

void OpenAIEMInvoker::_register_client() {
  // The configuration and the identifier are copied into client_ before the registration call, not
  // after it.
  client_.client_config = client_config();
  client_._model_id = _model_id;
  client_._register_client();
}

std::shared_ptr<client_management::ManagedClient> OpenAIEMInvoker::_create_client() const {
  return client_.make_hooked_client<oa::OpenAIClient>(
      [](utils::AnyMap arguments) {
        const utils::Value* key = arguments.find(OpenAIKey::API_KEY);
        const utils::Value* url = arguments.find(OpenAIKey::BASE_URL);
        // Absent and null both count as no key; an empty text does not. For an OpenAI URL the
        // arguments go on unchanged, so the client can look up the key itself.
        const bool keyless = key == nullptr || key->is_null();
        if (keyless && url != nullptr && url->is_string() && !openai_em_invoker::is_openai_url(url->as_string()))
          arguments.set(std::string(OpenAIKey::API_KEY), std::string(openai_em_invoker::kNoKeyPlaceholder));
        return oa::OpenAIClient::from_kwargs(arguments);
      },
      [](std::shared_ptr<oa::OpenAIClient> c) -> std::optional<qorv_core::Task<void>> {
        // close() finishes at once, so the hook returns nullopt in place of a task to await.
        c->close();
        return std::nullopt;
      });
}

std::shared_ptr<oa::OpenAIClient> OpenAIEMInvoker::persistent_client() const {
  // An ephemeral client has no lasting instance to hand out, so callers must be ready for null.
  if (client_._is_ephemeral()) return nullptr;
  return client_.checked_client<oa::OpenAIClient>();
}

Task<void> OpenAIEMInvoker::_release_resources() { co_await client_.release_resources(); }

Task<std::vector<Vector>> OpenAIEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                   const JsonObject& hyperparameters) {
  boost::json::array input;
  input.reserve(content.size());
  for (const auto& item : content) {
    // Looks through both variant levels without throwing: a null em skips the inner lookup, so
    // every kind of non-text item ends in the same error, before a client is requested.
    const auto* em = std::get_if<EMContent>(&item);
    const auto* text = em ? std::get_if<std::string>(em) : nullptr;
    if (text == nullptr)
      throw exceptions::ZavodizodValueError("Only text reaches the OpenAI embeddings request. Pass text and retry.");
    input.emplace_back(*text);
  }
  const std::string model = model_name();
  // The lambda captures by reference, which holds because input, model and the parameters stay
  // alive while this coroutine awaits. It moves input out, so it can deliver the texts only once.
  co_return co_await client_._get_client(
      [&](std::shared_ptr<client_management::ManagedClient> c) -> Task<std::vector<Vector>> {
        auto client = client_management::PersistentClientMixin::raw_client_as<oa::OpenAIClient>(c);
        co_return co_await oa::create_embeddings(*client, std::move(input), model, hyperparameters);
      });
}

// ---- AzureOpenAIEMInvoker

const EMClassInfo& AzureOpenAIEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "AzureOpenAIEMInvoker", .persistent_client = true};
  return info;
}

AzureOpenAIEMInvoker::AzureOpenAIEMInvoker(Options options)
    : OpenAIEMInvoker(static_class_info(),
                      [&] {
                        // Runs while the base arguments are being made, so a bad key or endpoint
                        // throws before anything is constructed. Storing the checked key back is
                        // what lets the body dereference options.api_key.
                        options.api_key = openai_em_invoker::checked_azure_key(options);
                        return schema::ModelId{schema::ModelProvider::AZURE_OPENAI, options.azure_deployment,
                                               options.azure_endpoint};
                      }(),
                      std::move(options.base)) {
  // The endpoint becomes the client's base URL. No check_client_key() call is needed, as the key
  // was already required above.
  _set_client_kwargs(std::move(options.model_kwargs), utils::Value(*options.api_key), options.azure_endpoint);
  _register_client();
}

std::shared_ptr<AzureOpenAIEMInvoker> AzureOpenAIEMInvoker::create(Options options) {
  return std::make_shared<AzureOpenAIEMInvoker>(std::move(options));
}

}  // namespace qorv_zavodizod::em_invoker
