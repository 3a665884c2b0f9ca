/*
 * Embeds texts through Hugging Face's feature-extraction API, with one POST request per text.
 * build() turns a settings map into Options, and the constructor settles the key, the endpoint and
 * the HTTP client. The model name decides the route: a plain id becomes a path under the base URL,
 * while a URL is itself the endpoint. _invoke() fans the texts out to feature_extraction() and
 * gathers the vectors. Once _release_resources() has run, the invoker refuses further calls.
 */
#include "qorv_zavodizod/em_invoker/huggingface_em_invoker.hpp"

#include "em_provider_descriptor.hpp"
#include "embedding_http.hpp"
#include "provider_clients/api_client.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using qorv_core::Task;

namespace huggingface_em_invoker {

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "HuggingFaceEMInvoker()");
  HuggingFaceEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  in.finish();
  return HuggingFaceEMInvoker::create(std::move(o));
}

std::string_view status_kind(int) noexcept { return "HfHubHTTPError"; }

bool is_url(std::string_view model) { return model.starts_with("http://") || model.starts_with("https://"); }

// "/models/<owner>/<name>/pipeline/feature-extraction", each part of the id one path segment.
std::string serverless_path(std::string_view model) {
  // For "org/name" the first find gives 3, so "/org" is added and start becomes 4. The second find
  // gives npos, "/name" is added and the loop ends, which yields
  // "/models/org/name/pipeline/feature-extraction". An id without a slash takes a single pass.
  std::string path = "/models";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = model.find('/', start);
    // On the last pass end is npos, so end - start is far longer than the id; substr cuts it to
    // what remains.
    path += "/" + provider_clients::path_segment(model.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path + "/pipeline/feature-extraction";
}

}  // namespace huggingface_em_invoker

std::vector<EMProviderDescriptor> huggingface_em_provider_rows() {
  return {{schema::ModelProvider::HUGGINGFACE, "HuggingFaceEMInvoker", &huggingface_em_invoker::build, HF_TOKEN_ENV,
           provider_clients::KeyReader::invoker, HUGGINGFACE_DEFAULT_URL}};
}

const EMClassInfo& HuggingFaceEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "HuggingFaceEMInvoker"};
  return info;
}

HuggingFaceEMInvoker::HuggingFaceEMInvoker(Options options)
    : HuggingFaceEMInvoker(
          provider_clients::require_api_key(
              options.api_key, {.name = HF_TOKEN_ENV, .home_url = HUGGINGFACE_DEFAULT_URL},
              // A model given as a URL is the endpoint itself.
              huggingface_em_invoker::is_url(options.model_name)
                  ? options.model_name
                  : provider_clients::base_url_setting(options.model_kwargs, HUGGINGFACE_DEFAULT_URL)),
          std::move(options)) {}

// Only options.base is moved into the base class, so model_name and model_kwargs are still intact
// for the body below.
HuggingFaceEMInvoker::HuggingFaceEMInvoker(std::string api_key, Options options)
    : BaseEMInvoker(static_class_info(),
                    schema::ModelId{schema::ModelProvider::HUGGINGFACE, options.model_name, std::nullopt},
                    std::move(options.base)) {
  std::string base_url(HUGGINGFACE_DEFAULT_URL);
  std::optional<double> timeout;
  if (options.model_kwargs) {
    utils::SettingsReader in(*options.model_kwargs, "HuggingFaceEMInvoker() model_kwargs");
    // The model and the token have settings of their own (model_name and api_key), so a second
    // value here is an error and not an override.
    for (std::string_view fixed : {"model", "token"})
      if (in.take(fixed))
        throw exceptions::ZavodizodTypeError("The client option '" + std::string(fixed) +
                                             "' is set by the invoker. Remove it from model_kwargs and retry.");
    if (auto url = in.optional_text("base_url")) base_url = std::move(*url);
    // Stays empty unless model_kwargs gives a timeout; retry_config() is not consulted for it
    // here.
    timeout = in.optional_number("timeout");
    in.finish();
  }
  const std::string& model = options.model_name;
  // A model URL replaces even a base_url taken from model_kwargs, and path_ is not assigned, so no
  // "/models/..." path is added to it.
  if (huggingface_em_invoker::is_url(model)) {
    base_url = model;
  } else {
    path_ = huggingface_em_invoker::serverless_path(model);
  }
  provider_clients::ErrorPolicy errors;
  errors.prefix = "huggingface_hub.errors.";
  errors.status_kind = &huggingface_em_invoker::status_kind;
  // As the hub client over its HTTP library: transport failures reach the common table unwrapped.
  errors.transport_errors_pass = true;
  client_ = embedding_http::make_client(std::move(base_url), timeout,
                                        provider_clients::AuthPolicy::bearer(std::move(api_key)), std::move(errors),
                                        "Hugging Face");
  // Needs both client_ and path_ to be settled. The request is prepared only to read its full URL;
  // nothing is sent.
  endpoint_ = client_->prepare("POST", path_, nullptr).url;
}

HuggingFaceEMInvoker::~HuggingFaceEMInvoker() = default;

std::shared_ptr<HuggingFaceEMInvoker> HuggingFaceEMInvoker::create(Options options) {
  return std::make_shared<HuggingFaceEMInvoker>(std::move(options));
}

Task<void> HuggingFaceEMInvoker::_release_resources() {
  // The flag outlasts the closed client: _invoke() tests it first and throws a clear error instead
  // of sending on a closed client.
  released_ = true;
  client_->close();
  co_return;
}

// Both parameters are references used across suspension points, so the caller must keep them alive
// until the task has finished.
Task<std::vector<Vector>> HuggingFaceEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                        const JsonObject& hyperparameters) {
  if (released_)
    throw exceptions::ZavodizodRuntimeError(
        "The HuggingFaceEMInvoker client was closed by release_resources(). Build a new invoker and retry.");
  std::vector<std::string> texts;
  texts.reserve(content.size());
  // std::get throws std::bad_variant_access for an item that is not plain text, before a request
  // is made. The copies live in this coroutine's frame, which lets the lambda below refer to them
  // until the gather completes.
  for (const auto& item : content) texts.push_back(std::get<std::string>(std::get<EMContent>(item)));
  co_return co_await embedding_http::gather_bounded(
      texts.size(), [this, &texts, &hyperparameters](std::size_t i) { return feature_extraction(texts[i], hyperparameters); });
}

Task<Vector> HuggingFaceEMInvoker::feature_extraction(const std::string& text, const JsonObject& hyperparameters) {
  JsonObject body{{"inputs", text}};
  // Copied after "inputs", so a hyperparameter of the same name takes its place.
  for (const auto& entry : hyperparameters) body[entry.key()] = entry.value();
  JsonObject no_options;
  const json::value reply =
      client_->parse_reply(co_await client_->send(client_->prepare("POST", path_, &no_options, &body)));
  // A vector, or a matrix of one row (one input gives one row).
  const json::value* row = &reply;
  // [[0.1, 0.2]] has one element that is an array, so row moves to [0.1, 0.2]. A flat [0.5] also
  // has one element, but it is a number, so the reply itself stays the row. A matrix of two rows
  // is left whole and is not a list of numbers.
  if (const auto* outer = reply.if_array(); outer && outer->size() == 1 && outer->front().is_array())
    row = &outer->front();
  auto vector = embedding_http::number_array(*row);
  if (!vector)
    embedding_http::throw_missing_vector(
        class_name(), "The Hugging Face reply is not one vector (a list of numbers or a matrix of one row). "
                      "Use a feature-extraction model that pools its output and retry.");
  co_return std::move(*vector);
}

}  // namespace qorv_zavodizod::em_invoker
