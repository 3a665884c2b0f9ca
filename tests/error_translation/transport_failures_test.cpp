// Transport failures on the embedding and decision roads: a refused connection and a reset are
// retryable connection errors, retried as the configuration allows, and a peer that accepts and
// never answers ends in a time-out. (The language-model roads and the completion layer run the same
// cases in the provider conformance suite.)
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dm_invoker/dm_test_support.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/em_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/failing_listener.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace transport_failures_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace em = qorv_zavodizod::em_invoker;
namespace ex = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;

// Where a road's calls go: a base URL, and the same peer as "host:port" for the roads whose host
// is fixed (reached through the transport's connect-to map).
struct Peer {
  std::string url;
  // Must name the same peer as url, without the scheme; only roads that cannot take a base URL
  // read it.
  std::string host_port;
};

// One way to reach a provider. call builds a new invoker, makes a single request against the given
// peer and reports failure by throwing, so no retry state or connection setup written here carries
// over from one case to the next.
struct Road {
  const char* name;
  std::function<void(const Peer&, const qorv_core::RetryConfig&)> call;
  // The class a refused connection or a reset ends in, where the provider's table names its SDK's
  // connection failures itself (botocore's EndpointConnectionError: a provider failure, retried too).
  const char* connection_error = "APIConnectionError";
};

// The embedding result is dropped, since the tests look only at the exception that comes out of
// run_task.
void embed(const std::shared_ptr<em::BaseEMInvoker>& invoker) {
  qorv_test::run_task([&] { return invoker->invoke(em::EMContent(std::string("hello"))); });
}

// Asks one question about a one-entry input. Both are fixed, because the peers used here never
// give a usable answer and only the failure matters.
void decide(const std::shared_ptr<dm::BaseDMInvoker>& invoker) {
  qorv_test::invoke_dm(invoker, Value(AnyMap{{"text", Value("refund?")}}),
                       {{"refund", schema::DMQuestion::noul("Refund?")}});
}

// Table of the roads under test. Each entry differs in where the base URL goes (an option field,
// model_kwargs or a connect-to map) and in the path added to it, but all of them pass the caller's
// retry configuration on unchanged. A new road needs both: without the peer address it would leave
// the test machine, and without the retry settings the connection count and time-out checks would
// not hold.
std::vector<Road> roads() {
  return {
      {"OpenAI embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::OpenAIEMInvoker::Options o;
         o.model_name = "text-embedding-3-small";
         o.api_key = "sk-test";
         o.base_url = peer.url + "/v1";
         o.base.retry_config = retry;
         embed(em::OpenAIEMInvoker::create(std::move(o)));
       }},
      {"Google embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::GoogleEMInvoker::Options o;
         o.model_name = "gemini-embedding-001";
         o.api_key = "g-key";
         o.model_kwargs = AnyMap{{"base_url", peer.url}};
         o.base.retry_config = retry;
         embed(em::GoogleEMInvoker::create(std::move(o)));
       }},
      {"Cohere embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::CohereEMInvoker::Options o;
         o.model_name = "embed-v4.0";
         o.api_key = "co-key";
         o.model_kwargs = AnyMap{{"base_url", peer.url}};
         o.base.retry_config = retry;
         embed(em::CohereEMInvoker::create(std::move(o)));
       }},
      {"Voyage embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::VoyageEMInvoker::Options o;
         o.model_name = "voyage-3";
         o.api_key = "voyage-key";
         o.model_kwargs = AnyMap{{"base_url", peer.url + "/v1"}};
         o.base.retry_config = retry;
         embed(em::VoyageEMInvoker::create(std::move(o)));
       }},
      {"Jina embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::JinaEMInvoker::Options o;
         o.model_name = "jina-embeddings-v3";
         o.api_key = "jina-key";
         o.base_url = peer.url + "/v1";
         o.base.retry_config = retry;
         embed(em::JinaEMInvoker::create(std::move(o)));
       }},
      {"TwelveLabs embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::TwelveLabsEMInvoker::Options o;
         o.model_name = "marengo3.0";
         o.api_key = "tl-key";
         o.model_kwargs = AnyMap{{"base_url", peer.url + "/v1.3"}};
         o.base.retry_config = retry;
         embed(em::TwelveLabsEMInvoker::create(std::move(o)));
       }},
      {"Hugging Face embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::HuggingFaceEMInvoker::Options o;
         o.model_name = "sentence-transformers/all-MiniLM-L6-v2";
         o.api_key = "hf-key";
         o.model_kwargs = AnyMap{{"base_url", peer.url}};
         o.base.retry_config = retry;
         embed(em::HuggingFaceEMInvoker::create(std::move(o)));
       }},
      {"vLLM embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::VLLMEMInvoker::Options o;
         o.model_name = "intfloat/e5";
         o.base_url = peer.url + "/v1";
         o.api_key = "vllm-key";
         o.base.retry_config = retry;
         embed(em::VLLMEMInvoker::create(std::move(o)));
       }},
      {"Bedrock embeddings",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         em::BedrockEMInvoker::Options o;
         o.model_name = "amazon.titan-embed-text-v2:0";
         o.access_key_id = std::string("AKIDEXAMPLE");
         o.secret_access_key = std::string("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
         // Both the runtime and the control endpoint point at the peer, so a request to either one
         // meets the same failure.
         o.model_kwargs = AnyMap{{"endpoint_url", peer.url}};
         o.control_endpoint_url = peer.url;
         o.base.retry_config = retry;
         embed(em::BedrockEMInvoker::create(std::move(o)));
       },
       "ProviderInternalError"},
      {"OpenAI decisions",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         // Designated initializers must follow the declaration order of the options struct. Here
         // model_kwargs comes before base, while the OpenRouter, DaziRevu and Perplexity options
         // have them the other way round, so entries cannot be copied blindly between roads.
         decide(dm::OpenAIDMInvoker::create({.model_name = "dm-1",
                                             .api_key = "sk-test",
                                             .model_kwargs = AnyMap{{"base_url", Value(peer.url + "/v1")}},
                                             .base = {.retry_config = retry}}));
       }},
      {"OpenRouter decisions",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         decide(dm::OpenRouterDMInvoker::create({.model_name = "dazirevu/sys-1",
                                                 .api_key = "or-secret",
                                                 .base = {.retry_config = retry},
                                                 .model_kwargs = AnyMap{{"base_url", Value(peer.url)}}}));
       }},
      {"DaziRevu decisions",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         decide(dm::DaziRevuDMInvoker::create({.model_name = "sys-1",
                                               .api_key = "dz-secret",
                                               .base = {.retry_config = retry},
                                               .model_kwargs = AnyMap{{"base_url", Value(peer.url)}}}));
       }},
      {"DirIdo decisions",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         decide(dm::DirIdoDMInvoker::create(
             {.model_name = "qwen", .base_url = peer.url + "/v1", .api_key = "vllm-secret", .base = {.retry_config = retry}}));
       }},
      {"Perplexity decisions",
       [](const Peer& peer, const qorv_core::RetryConfig& retry) {
         qorv_core::net::HttpClientOptions options;
         // The key is the provider's own host name and the value is the peer that is dialled in
         // its place. The map has to be filled before the client is built from the options.
         options.connect_to["api.perplexity.ai"] = peer.host_port;
         auto transport = std::make_shared<qorv_core::net::HttpClient>(options);
         decide(dm::PerplexityDMInvoker::create({.model_name = "pplx-decider",
                                                 .api_key = "pplx-secret",
                                                 .base = {.retry_config = retry},
                                                 .model_kwargs = AnyMap{{"http_client", Value::object(transport)}}}));
       }},
  };
}

// Turns a throwing call into a value that outlives the handler. An unexpected success is recorded
// as a test failure here and gives null, which the callers must accept.
std::exception_ptr failure_of(const Road& road, const Peer& peer, const qorv_core::RetryConfig& retry) {
  try {
    road.call(peer, retry);
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the call succeeded";
  return nullptr;
}

std::string class_of(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ex::BaseInvokerError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    return std::string("not a coded error: ") + e.what();
  }
  return "<none>";
}

// Retries with tiny, unjittered delays, so repeated attempts cost almost no test time. The
// time-out of 5.0 is far above what those delays add up to, which lets the connection error itself
// end the call rather than the time limit.
qorv_core::RetryConfig quick_retries(int max_retries) {
  qorv_core::RetryConfig retry;
  retry.max_retries = max_retries;
  retry.base_delay = 0.001;
  retry.max_delay = 0.01;
  retry.jitter = false;
  retry.timeout = 5.0;
  return retry;
}

// Runs three failures against each road in turn. Each block creates its own peer, so counts and
// sockets from one case cannot affect the next, and the nested traces name the road and the case
// in a failure message.
TEST(TransportFailures, EveryEmbeddingAndDecisionRoadClassifiesThem) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    {
      SCOPED_TRACE("refused");
      const std::string url = qorv_test::refused_url();
      const Peer peer{url, url.substr(std::string("http://").size())};
      EXPECT_EQ(class_of(failure_of(road, peer, quick_retries(1))), road.connection_error);
    }
    {
      SCOPED_TRACE("reset");
      qorv_test::FailingListener listener(qorv_test::FailingListener::Mode::reset);
      // Two retries are allowed here, and the count below depends on that number.
      EXPECT_EQ(class_of(failure_of(road, {listener.url(), listener.host_port()}, quick_retries(2))),
                road.connection_error);
      // The first attempt plus two retries make three connections. A lower count means the reset
      // was not retried as configured, a higher one that another layer retries on top.
      EXPECT_EQ(listener.connections(), 3u);
    }
    {
      SCOPED_TRACE("time-out");
      qorv_test::FailingListener listener(qorv_test::FailingListener::Mode::silent);
      qorv_core::RetryConfig retry;
      // Only the time limit is set, and it is kept short because every road waits it out against a
      // peer that stays silent.
      retry.timeout = 0.2;
      const std::exception_ptr error = failure_of(road, {listener.url(), listener.host_port()}, retry);
      try {
        // A null error was already reported by failure_of, so it is passed over here instead of
        // being rethrown.
        if (error) std::rethrow_exception(error);
      } catch (const qorv_core::TimeoutErrorKind&) {
      } catch (const ex::APITimeoutError&) {
      } catch (...) {
        // Two kinds of time-out are accepted above: the core library's own and the classified
        // provider one. Anything else lands here, and class_of names it.
        ADD_FAILURE() << "not a time-out: " << class_of(error);
      }
    }
  }
}

}  // namespace transport_failures_test

}  // namespace QORV_UNITY_ID
