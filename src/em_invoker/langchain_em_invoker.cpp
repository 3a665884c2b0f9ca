/*
 * Embeds texts through a LangChain embeddings object that the caller passes in or that is loaded
 * by class path and model name. prepare() settles the object, its identifier and the retry
 * configuration before the base class is constructed, because the base class needs the identifier,
 * which is read from the object itself. _invoke() then hands the whole list of texts to that
 * object in one call.
 */
#include "qorv_zavodizod/em_invoker/langchain_em_invoker.hpp"

#include "em_provider_descriptor.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/em_invoker/schema/langchain.hpp"

namespace qorv_zavodizod::em_invoker {

using qorv_core::Task;

namespace langchain_em_invoker {

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "LangChainEMInvoker()");
  LangChainEMInvoker::Options o;
  // This and the next two settings are all optional here; prepare() checks that a workable
  // combination was given.
  o.model = in.optional_object<utils::Embeddings>("model", "a LangChain embeddings object");
  o.model_class_path = in.optional_text("model_class_path");
  o.model_name = in.optional_text("model_name");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  in.finish();
  return LangChainEMInvoker::create(std::move(o));
}

}  // namespace langchain_em_invoker

std::vector<EMProviderDescriptor> langchain_em_provider_rows() {
  return {{schema::ModelProvider::LANGCHAIN, "LangChainEMInvoker", &langchain_em_invoker::build, {},
           provider_clients::KeyReader::invoker, {}}};
}

// The embeddings object, its identifier and the retry configuration, settled before the core.
struct LangChainEMInvoker::Prepared {
  std::shared_ptr<utils::Embeddings> model;
  schema::ModelId model_id;
  qorv_core::RetryConfig retry_config;
};

const EMClassInfo& LangChainEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "LangChainEMInvoker"};
  return info;
}

LangChainEMInvoker::LangChainEMInvoker(Options options)
    : LangChainEMInvoker(prepare(options), std::move(options)) {}

// The lambda swaps the caller's retry settings for the ones prepare() built, so the base class
// works with the same configuration whose timeout was given to a loaded model.
LangChainEMInvoker::LangChainEMInvoker(Prepared prepared, Options options)
    : BaseEMInvoker(static_class_info(), std::move(prepared.model_id), [&] {
        EMInvokerOptions base = std::move(options.base);
        base.retry_config = std::move(prepared.retry_config);
        return base;
      }()),
      model_(std::move(prepared.model)) {}

LangChainEMInvoker::Prepared LangChainEMInvoker::prepare(Options& o) {
  using schema::langchain::Key;
  // Both texts are needed and an empty one counts as missing: a class path with model_name "" is
  // not loadable.
  const bool loadable = o.model_class_path && !o.model_class_path->empty() && o.model_name && !o.model_name->empty();
  if (!o.model && !loadable)
    throw exceptions::ZavodizodValueError(
        "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.");
  utils::AnyMap kwargs = o.model_kwargs.value_or(utils::AnyMap{});
  qorv_core::RetryConfig retry = BaseEMInvoker::_build_retry_config(o.base.retry_config);
  // Written after the caller's model_kwargs are copied, and null when there is no timeout. These
  // kwargs are used only for loading, so a model object passed in ready-made does not receive
  // them.
  kwargs.set(std::string(Key::TIMEOUT), retry.timeout ? utils::Value(*retry.timeout) : utils::Value(nullptr));
  kwargs.set(std::string(Key::MAX_RETRIES), utils::Value(constants::INVOKER_PROPAGATED_MAX_RETRIES));

  // A model object takes precedence: when one is given, the class path and name are not used for
  // loading.
  std::shared_ptr<utils::Embeddings> model = o.model;
  std::shared_ptr<const utils::LangChainModel> described;
  if (model) {
    // Gives null when the object is an Embeddings but not also a LangChainModel. It has no model
    // data to read then, and the check on described below throws.
    described = std::dynamic_pointer_cast<const utils::LangChainModel>(model);
  } else {
    std::shared_ptr<utils::LangChainModel> loaded = utils::load_langchain_model(*o.model_class_path, *o.model_name, kwargs);
    // The cast shares ownership with loaded and gives null if the loaded class does not implement
    // Embeddings.
    model = std::dynamic_pointer_cast<utils::Embeddings>(loaded);
    if (!model)
      throw exceptions::ZavodizodTypeError("The class '" + *o.model_class_path +
                                           "' is not a LangChain embeddings class. Use an embeddings class and retry.");
    described = loaded;
  }
  if (!described)
    throw exceptions::ZavodizodValueError(
        "The model name is not found in the model data. Use a model name that exists and retry.");
  // The identifier comes from the model's own data, for a loaded model too, and not from the
  // model_name option.
  const utils::AnyMap data = utils::parse_model_data(*described);
  return {std::move(model),
          schema::ModelId{schema::ModelProvider::LANGCHAIN, data.at("name").as_string(), data.at("path").as_string()},
          std::move(retry)};
}

std::shared_ptr<LangChainEMInvoker> LangChainEMInvoker::create(Options options) {
  return std::make_shared<LangChainEMInvoker>(std::move(options));
}

Task<std::vector<Vector>> LangChainEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                      const JsonObject& hyperparameters) {
  std::vector<std::string> texts;
  texts.reserve(content.size());
  // std::get throws std::bad_variant_access for an item that is not plain text.
  for (const auto& item : content) texts.push_back(std::get<std::string>(std::get<EMContent>(item)));
  utils::EmbedKwargs kwargs;
  // Left unset when there are no hyperparameters, so the model sees the default and not an empty
  // object.
  if (!hyperparameters.empty()) kwargs.hyperparameters = hyperparameters;
  co_return co_await model_->aembed_documents(std::move(texts), std::move(kwargs));
}

}  // namespace qorv_zavodizod::em_invoker
