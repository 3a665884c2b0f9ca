// Peak memory of one call whose reply is a gzip bomb: about 100 KB on the wire that decode to
// 100 MiB of {"pad":[0,0,...]}, as the answer of each road (as an error reply for Cohere, as the
// token reply of a Google token exchange), and of one legitimate large reply: an OpenAI embeddings
// answer of 2,048 inputs × 3,072 JSON numbers (about 75 MB). Each call runs in a child process of
// its own, against a stand-in server in another; the counters are the child's peak resident memory
// added by the call (VmHWM after it less VmRSS before it) and whether the call ended as expected
// (1: the bomb refused, the embeddings read). The failures are printed.
#include <cstring>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "chat_bench.hpp"
#include "provider_clients/google/default_credentials.hpp"
#include "qorv_core/print_error.hpp"
#include "qorv_zavodizod/em_invoker.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "support/gzip_bomb.hpp"

namespace {

namespace lm = qorv_zavodizod::lm_invoker;
namespace em = qorv_zavodizod::em_invoker;
namespace utils = qorv_zavodizod::utils;
namespace gc = qorv_zavodizod::provider_clients::google;

constexpr std::size_t kInputs = 2048;
constexpr std::size_t kDimensions = 3072;

// float32 values in their shortest decimal form, as the service writes them.
std::string embeddings_reply() {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.03f);
  std::string body = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < kInputs; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"object":"embedding","index":{},"embedding":[)", i);
    for (std::size_t j = 0; j < kDimensions; ++j) {
      if (j > 0) body += ',';
      body += fmt::format("{}", normal(random));
    }
    body += "]}";
  }
  body += R"(],"model":"text-embedding-3-large","usage":{"prompt_tokens":2048,"total_tokens":2048}})";
  return body;
}

qorv_core::RetryConfig no_retries() {
  qorv_core::RetryConfig retry;
  retry.max_retries = 0;
  retry.timeout = 120.0;
  return retry;
}

std::size_t status_bytes(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(std::string(name) + ":")) return std::stoull(line.substr(std::strlen(name) + 1)) * 1024;
  return 0;
}

// A call against `server_url`; true when it ended as expected.
using Call = std::function<qorv_core::Task<bool>(const std::string& server_url)>;

template <class F>
qorv_core::Task<bool> fails(F call) {
  try {
    co_await call();
  } catch (const std::exception&) {
    co_return true;
  }
  co_return false;
}

// Runs `call` in a child against a stand-in server answering `replies`; sets the counters.
void measure(benchmark::State& state, const std::function<qorv_bench::StandInReplies()>& replies, Call call) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      bool ok = false;
      std::size_t growth = 0;
      {
        qorv_bench::ServerProcess server(replies());
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t base = status_bytes("VmRSS");
        boost::asio::io_context io;
        boost::asio::co_spawn(io, call(server.url("")), [&](std::exception_ptr e, bool result) {
          ok = !e && result;
          if (e) qorv_core::print_error(std::cerr, e);
        });
        io.run();
        const std::size_t peak = status_bytes("VmHWM");
        growth = peak > base ? peak - base : 0;
      }
      const std::string report = fmt::format("{} {}", growth, ok ? 1 : 0);
      [[maybe_unused]] const auto written = ::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::size_t growth = 0;
    int ok = 0;
    if (n > 0) std::sscanf(buffer, "%zu %d", &growth, &ok);
    state.counters["peak_mib"] = static_cast<double>(growth) / (1 << 20);
    state.counters["as_expected"] = n > 0 ? ok : -1;  // -1: the child died
  }
}

qorv_bench::StandInReplies bomb_replies(std::string status = "200 OK") {
  return {.completion = qorv_test::hundred_mebibyte_bomb(), .completion_status = std::move(status), .completion_headers = "Content-Encoding: gzip\r\n"};
}

utils::AnyMap transport() {
  return {{"http_client", utils::Value::object(std::make_shared<qorv_core::net::HttpClient>())}};
}

// The bomb as the answer of the language-model road whose invoker options `options(url)` give.
template <class Invoker, class Options>
void lm_bomb(benchmark::State& state, Options (*options)(const std::string& url)) {
  measure(state, [] { return bomb_replies(); }, [options](const std::string& url) {
    Options o = options(url);
    o.base.retry_config = no_retries();
    return fails([invoker = Invoker::create(std::move(o))]() -> qorv_core::Task<void> {
      co_await invoker->invoke(std::string("Hi"));
    });
  });
}

// The two OpenAI roads take the same settings.
template <class Options>
Options openai_options(const std::string& url) {
  Options o;
  o.model_name = "gpt-bench";
  o.api_key = "sk-bench";
  o.base_url = url + "/v1";
  o.model_kwargs = transport();
  return o;
}

void BM_Bomb_ChatCompletions(benchmark::State& state) {
  lm_bomb<lm::OpenAIChatCompletionsLMInvoker>(state, &openai_options<lm::OpenAIChatCompletionsLMInvoker::Options>);
}
BENCHMARK(BM_Bomb_ChatCompletions)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Bomb_Responses(benchmark::State& state) {
  lm_bomb<lm::OpenAILMInvoker>(state, &openai_options<lm::OpenAILMInvokerOptions>);
}
BENCHMARK(BM_Bomb_Responses)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Bomb_Anthropic(benchmark::State& state) {
  lm_bomb<lm::AnthropicLMInvoker>(state, +[](const std::string& url) {
    lm::AnthropicLMInvoker::Options o;
    o.model_name = "claude-bench";
    o.api_key = "sk-ant-bench";
    o.model_kwargs = utils::AnyMap{{"base_url", url}};
    return o;
  });
}
BENCHMARK(BM_Bomb_Anthropic)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Bomb_Google(benchmark::State& state) {
  lm_bomb<lm::GoogleLMInvoker>(state, +[](const std::string& url) {
    lm::GoogleLMInvokerOptions o{.model_name = "gemini-bench"};
    o.api_key = "AIza-bench";
    o.model_kwargs = utils::AnyMap{{"base_url", url}};
    return o;
  });
}
BENCHMARK(BM_Bomb_Google)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Bomb_Bedrock(benchmark::State& state) {
  lm_bomb<lm::BedrockLMInvoker>(state, +[](const std::string& url) {
    lm::BedrockLMInvoker::Options o;
    o.model_name = "bench-model";
    o.access_key_id = "AKIDBENCHMARK";
    o.secret_access_key = "bench/secret+KEY";
    o.model_kwargs = utils::AnyMap{{"endpoint_url", url}};
    return o;
  });
}
BENCHMARK(BM_Bomb_Bedrock)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bomb as the body of an error reply.
void BM_Bomb_CohereErrorBody(benchmark::State& state) {
  measure(state, [] { return bomb_replies("500 Internal Server Error"); }, [](const std::string& url) {
    em::CohereEMInvoker::Options o;
    o.model_name = "embed-v4.0";
    o.api_key = "co-bench";
    o.base_url = url;
    o.base.retry_config = no_retries();
    auto invoker = em::CohereEMInvoker::create(std::move(o));
    return fails([invoker]() -> qorv_core::Task<void> { co_await invoker->invoke(std::vector<em::EMContent>{std::string("a")}); });
  });
}
BENCHMARK(BM_Bomb_CohereErrorBody)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bomb as the reply of the token exchange of an authorized user's credentials.
void BM_Bomb_GoogleTokenExchange(benchmark::State& state) {
  measure(state, [] { return bomb_replies(); }, [](const std::string& url) {
    const boost::json::object info{{"type", "authorized_user"},
                                   {"client_id", "bench.apps.googleusercontent.com"},
                                   {"client_secret", "bench-secret"},
                                   {"refresh_token", "1//bench-refresh"},
                                   {"token_uri", url + "/token"}};
    auto source = std::make_shared<gc::AuthorizedUserTokenSource>(info, gc::DefaultCredentialsOptions{});
    return fails([source]() -> qorv_core::Task<void> { co_await source->token(); });
  });
}
BENCHMARK(BM_Bomb_GoogleTokenExchange)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Bomb_OpenAIEmbeddings(benchmark::State& state) {
  measure(state, [] { return bomb_replies(); }, [](const std::string& url) {
    em::OpenAIEMInvokerOptions o;
    o.model_name = "text-embedding-3-large";
    o.api_key = "sk-bench";
    o.base_url = url + "/v1";
    o.model_kwargs = transport();
    o.base.retry_config = no_retries();
    auto invoker = em::OpenAIEMInvoker::create(std::move(o));
    return fails([invoker]() -> qorv_core::Task<void> { co_await invoker->invoke(std::vector<em::EMContent>{std::string("a")}); });
  });
}
BENCHMARK(BM_Bomb_OpenAIEmbeddings)->Iterations(1)->Unit(benchmark::kMillisecond);

// A legitimate large reply: read whole.
void BM_Large_OpenAIEmbeddings(benchmark::State& state) {
  measure(state, [] { return qorv_bench::StandInReplies{.completion = embeddings_reply()}; },
          [](std::string url) -> qorv_core::Task<bool> {
            em::OpenAIEMInvokerOptions o;
            o.model_name = "text-embedding-3-large";
            o.api_key = "sk-bench";
            o.base_url = url + "/v1";
            o.model_kwargs = transport();
            o.base.retry_config = no_retries();
            auto invoker = em::OpenAIEMInvoker::create(std::move(o));
            std::vector<em::EMContent> inputs;
            for (std::size_t i = 0; i < kInputs; ++i) inputs.emplace_back(fmt::format("input {}", i));
            const auto vectors = co_await invoker->invoke(std::move(inputs));
            co_return vectors.size() == kInputs && vectors.back().size() == kDimensions;
          });
  state.counters["reply_mb"] = static_cast<double>(embeddings_reply().size()) / 1e6;
}
BENCHMARK(BM_Large_OpenAIEmbeddings)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
