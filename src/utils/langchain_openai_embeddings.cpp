// The library's LangChain-style embeddings model over the OpenAI embeddings endpoint.
#include <utility>

#include "langchain_chat_openai.hpp"
#include "provider_clients/openai/client.hpp"
#include "provider_clients/openai/embeddings.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"
#include "qorv_zavodizod/utils/langchain_embeddings.hpp"

namespace qorv_zavodizod::utils::langchain {

namespace json = boost::json;
using provider_clients::openai::OpenAIClient;

namespace langchain_openai_embeddings {

// Both embed_query forms and embed_documents end in aembed_documents, the only method that talks
// to the endpoint. Each call opens a client of its own from args_.client_kwargs and closes it
// before it returns or throws, so calls share nothing but args_, which they only read.
class OpenAIEmbeddings : public LangChainModel, public Embeddings {
 public:
  explicit OpenAIEmbeddings(const AnyMap& kwargs) : args_(openai_model_arguments(kwargs, "OpenAIEmbeddings")) {}

  AnyMap fields() const override {
    AnyMap out{{"model", args_.model}};
    add_openai_fields(out, args_);
    return out;
  }
  std::string class_name() const override { return "OpenAIEmbeddings"; }
  std::string module_name() const override { return "langchain_openai.embeddings.base"; }

  // The arguments are taken by value, so the coroutine frame owns them for as long as the request
  // is suspended.
  qorv_core::Task<std::vector<schema::Vector>> aembed_documents(std::vector<std::string> texts,
                                                                EmbedKwargs kwargs) override {
    json::array input;
    input.reserve(texts.size());
    for (std::string& text : texts) input.emplace_back(std::move(text));
    // Works on a copy, so the members of one call do not leak into the next. An entry of the call
    // replaces a default of the same name: a default "dimensions" of 256 and a call with 512 send
    // 512.
    json::object options = args_.defaults;
    if (kwargs.hyperparameters)
      for (const auto& entry : *kwargs.hyperparameters) options[entry.key()] = entry.value();
    std::shared_ptr<OpenAIClient> client = OpenAIClient::from_kwargs(args_.client_kwargs);
    // Holds a failure of the request so that the single close() below runs on both paths; the
    // rethrow comes after it.
    std::exception_ptr error;
    std::vector<schema::Vector> vectors;
    try {
      vectors = co_await provider_clients::openai::create_embeddings(*client, std::move(input), args_.model, options);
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
    // front() on an empty vector is undefined, so a reply without vectors becomes an error here.
    if (vectors.empty()) throw qorv_core::ValueError("The embeddings reply holds no vector for the query.");
    co_return std::move(vectors.front());
  }

  std::vector<schema::Vector> embed_documents(std::vector<std::string> texts, EmbedKwargs kwargs) override {
    // The lambda refers to this frame's parameters and moves them out, so it must run once and
    // before this method returns.
    return qorv_core::run_sync([&] { return aembed_documents(std::move(texts), std::move(kwargs)); });
  }

  schema::Vector embed_query(std::string text, EmbedKwargs kwargs) override {
    return qorv_core::run_sync([&] { return aembed_query(std::move(text), std::move(kwargs)); });
  }

 private:
  OpenAIModelArguments args_;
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
