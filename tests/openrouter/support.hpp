// Shared pieces of the OpenRouter tests: the gateway's fixed host served by a TLS fake server.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/lm_invoker/openrouter_lm_invoker.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace openrouter_test {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_test::run_task;

inline constexpr const char* kHost = "openrouter.ai";
inline constexpr const char* kChatPath = "/api/v1/chat/completions";
inline constexpr const char* kBatchesPath = "/api/v1/batches";

// OpenRouter's public host answered by a local server; invokers reach it through an injected
// transport, so the fixed base URL is what they really use.
struct Gateway {
  FakeServer server{FakeServer::Options{.tls = true, .hosts = {kHost}}};
  std::shared_ptr<qorv_core::net::HttpClient> transport =
      std::make_shared<qorv_core::net::HttpClient>(server.client_options({kHost}));

  std::shared_ptr<lm::OpenRouterLMInvoker> make(lm::OpenRouterOptions options = {}) const {
    if (options.model_name.empty()) options.model_name = "openai/gpt-test";
    if (!options.api_key) options.api_key = "or-key";
    utils::AnyMap kwargs = options.model_kwargs.value_or(utils::AnyMap{});
    kwargs.set("http_client", utils::Value::object(transport));
    options.model_kwargs = std::move(kwargs);
    return lm::OpenRouterLMInvoker::create(std::move(options));
  }

  // The JSON body of the last request to `path`.
  json::object last_body(const std::string& path = kChatPath) const {
    const auto requests = server.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->path == path) return it->json().as_object();
    return {};
  }
};

}  // namespace openrouter_test
