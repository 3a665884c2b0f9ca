// The library's LangChain-style embeddings model over the OpenAI embeddings endpoint.
#include <utility>

#include "langchain_chat_openai.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/client.hpp"
#include "provider_clients/openai/embeddings.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"
#include "qorv_zavodizod/utils/langchain_embeddings.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::utils::langchain {

namespace json = boost::json;
using provider_clients::openai::OpenAIClient;

namespace langchain_openai_embeddings {

// Arguments that configure the client rather than the request.
constexpr std::string_view kClientArguments[] = {"api_key",      "base_url",     "timeout", "max_retries",
                                                 "http_client",  "organization", "project", "default_headers",
                                                 "default_query"};
// Sent in place of a key that stays home (see below).

bool is_client_argument(std::string_view name) {
  for (std::string_view known : kClientArguments)
    if (known == name) return true;
  return false;
}

class OpenAIEmbeddings : public LangChainModel, public Embeddings {
 public:
  explicit OpenAIEmbeddings(const AnyMap& kwargs) {
    const Value* model = kwargs.find("model");
    if (model == nullptr || !model->is_string() || model->as_string().empty())
      throw qorv_core::ValueError("OpenAIEmbeddings needs a non-empty text `model`.");
    model_ = model->as_string();
    for (const auto& [name, value] : kwargs) {
      if (name == "model") continue;
      if (is_client_argument(name)) {
        client_kwargs_.set(name, value);
      } else {
        if (!value.is_json())
          throw qorv_core::TypeError("OpenAIEmbeddings argument '" + name + "' must be a JSON value.");
        defaults_[name] = value.to_json();
      }
    }
    // Refuses a missing key now rather than at the first call; OPENAI_API_KEY goes only to OpenAI's own URL.
    if (const Value* key = client_kwargs_.find("api_key"); key == nullptr || key->is_null())
      provider_clients::require_api_key(
          std::nullopt, provider_clients::openai::API_KEY_VARIABLE,
          provider_clients::base_url_setting(client_kwargs_, constants::OPENAI_DEFAULT_URL));
    // Refuses bad client arguments now rather than at the first call.
    OpenAIClient::from_kwargs(client_kwargs_)->close();
  }

  AnyMap fields() const override {
    AnyMap out{{"model", model_}};
    for (std::string_view name : {"base_url", "timeout", "max_retries", "organization", "project"})
      if (const Value* v = client_kwargs_.find(name)) out.set(std::string(name), *v);
    for (const auto& entry : defaults_) out.set(std::string(entry.key()), Value(entry.value()));
    return out;
  }
  std::string class_name() const override { return "OpenAIEmbeddings"; }
  std::string module_name() const override { return "langchain_openai.embeddings.base"; }

  qorv_core::Task<std::vector<schema::Vector>> aembed_documents(std::vector<std::string> texts,
                                                                EmbedKwargs kwargs) override {
    json::array input;
    input.reserve(texts.size());
    for (std::string& text : texts) input.emplace_back(std::move(text));
    json::object options = defaults_;
    if (kwargs.hyperparameters)
      for (const auto& entry : *kwargs.hyperparameters) options[entry.key()] = entry.value();
    std::shared_ptr<OpenAIClient> client = OpenAIClient::from_kwargs(client_kwargs_);
    std::exception_ptr error;
    std::vector<schema::Vector> vectors;
    try {
      vectors = co_await provider_clients::openai::create_embeddings(*client, std::move(input), model_, options);
    } catch (...) {
      error = std::current_exception();
    }
    client->close();
    if (error) std::rethrow_exception(error);
    co_return vectors;
  }

  qorv_core::Task<schema::Vector> aembed_query(std::string text, EmbedKwargs kwargs) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    std::vector<schema::Vector> vectors = co_await aembed_documents(std::move(texts), std::move(kwargs));
    if (vectors.empty()) throw qorv_core::ValueError("The embeddings reply holds no vector for the query.");
    co_return std::move(vectors.front());
  }

  std::vector<schema::Vector> embed_documents(std::vector<std::string> texts, EmbedKwargs kwargs) override {
    return qorv_core::run_sync([&] { return aembed_documents(std::move(texts), std::move(kwargs)); });
  }

  schema::Vector embed_query(std::string text, EmbedKwargs kwargs) override {
    return qorv_core::run_sync([&] { return aembed_query(std::move(text), std::move(kwargs)); });
  }

 private:
  std::string model_;
  AnyMap client_kwargs_;
  json::object defaults_;
};

}  // namespace langchain_openai_embeddings

LangChainModelFactory openai_embeddings_factory() {
  return [](const AnyMap& kwargs) -> std::shared_ptr<LangChainModel> {
    return std::make_shared<langchain_openai_embeddings::OpenAIEmbeddings>(kwargs);
  };
}

void register_openai_embeddings() {
  register_langchain_model(std::string(OPENAI_EMBEDDINGS_CLASS_PATH), openai_embeddings_factory());
}

}  // namespace qorv_zavodizod::utils::langchain
