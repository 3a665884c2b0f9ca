// Shared helpers of the LiteLLM invoker tests: the completion layer's routes pointed at the fake
// server for one test, and calls.
#pragma once

#include "support/invoke.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "provider_clients/litellm/completion.hpp"
#include "qorv_zavodizod/lm_invoker/litellm_lm_invoker.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace litellm_test {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace layer = qorv_zavodizod::provider_clients::litellm;

inline constexpr const char* kOpenAIKey = "sk-openai-test-51d0";
inline constexpr const char* kAnthropicKey = "sk-ant-test-7c1e";

// Sends the calls of `provider` to `server` under `base_path` while alive; no key given leaves the
// provider's variable to the layer.
class Upstream {
 public:
  Upstream(std::string provider, const qorv_test::FakeServer& server, const std::string& base_path,
           std::optional<std::string> key)
      : provider_(std::move(provider)) {
    layer::set_provider_settings(provider_, layer::ProviderSettings{.api_base = server.url(base_path),
                                                                    .api_key = std::move(key)});
  }
  ~Upstream() { layer::set_provider_settings(provider_, std::nullopt); }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

 private:
  std::string provider_;
};

inline std::shared_ptr<lm::LiteLLMLMInvoker> make(std::string model, lm::LMInvokerOptions base = {}) {
  return lm::LiteLLMLMInvoker::create(lm::LiteLLMOptions{.model_id = std::move(model), .base = std::move(base)});
}

using qorv_test::invoke;

// What invoking `invoker` with "Hi" throws; null when it returns.
inline std::exception_ptr invoke_failure(lm::BaseLMInvoker& invoker, lm::InvokeArgs args = {}) {
  try {
    invoke(invoker, std::string("Hi"), std::move(args));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The class name of the coded error `call` fails with ("<none>" when it succeeds).
template <class F>
std::string error_class_of(F call) {
  try {
    call();
  } catch (const qorv_zavodizod::exceptions::BaseInvokerError& e) {
    return std::string(e.class_name());
  } catch (const std::exception& e) {
    return std::string("not coded: ") + e.what();
  }
  return "<none>";
}

// The provider failure behind a coded error, or null.
inline const qorv_zavodizod::exceptions::RawProviderError* raw_error(std::exception_ptr error) {
  for (int depth = 0; error && depth < 8; ++depth) {
    try {
      std::rethrow_exception(error);
    } catch (const qorv_zavodizod::exceptions::RawProviderError& e) {
      return &e;  // the exception object lives as long as the caller's exception_ptr
    } catch (const qorv_core::BaseError& e) {
      error = e.cause();
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

// Its kind name and its text ("" without one).
inline std::string raw_kind(const std::exception_ptr& error) {
  const auto* raw = raw_error(error);
  return raw != nullptr ? raw->qualified_type : "";
}
inline std::string raw_message(const std::exception_ptr& error) {
  const auto* raw = raw_error(error);
  return raw != nullptr ? raw->what() : "";
}

}  // namespace litellm_test
