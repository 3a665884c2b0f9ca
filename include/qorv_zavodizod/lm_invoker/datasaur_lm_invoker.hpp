// Language-model invoker for Datasaur LLM Projects deployments: the Chat Completions protocol at a
// deployment's base URL, authenticated by a Deployment API key or by a JWE token made for every call
// (AgentKit). Text in, text and retrieval-context citations out; tools, response schemas and system
// messages are refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker {

inline constexpr std::string_view DATASAUR_API_KEY_ENV = "DATASAUR_API_KEY";
// The deployment URL that a key from DATASAUR_API_KEY is for: the key goes to no other host.
inline constexpr std::string_view DATASAUR_BASE_URL_ENV = "DATASAUR_BASE_URL";
inline constexpr std::string_view TOOL_CALLING_NOT_SUPPORTED_MESSAGE =
    "This model does not support tool calling. Remove the tools and retry.";
inline constexpr std::string_view RESPONSE_SCHEMA_NOT_SUPPORTED_MESSAGE =
    "This model does not support response schema. Remove the response schema and retry.";

struct DatasaurOptions {
  // The deployment's base URL; also the path of the model identifier (there is no model name).
  std::string base_url{};
  // Deployment API key; empty counts as absent. Absent with no JWE settings: DATASAUR_API_KEY.
  std::optional<std::string> api_key{};
  // AgentKit authentication: null (absent), the shared secret as text (empty counts as absent), a
  // map of DatasaurJWEConfig fields (unknown keys ignored), or an object leaf holding a
  // qorv_zavodizod::schema::datasaur::DatasaurJWEConfig (utils::Value::object).
  utils::Value jwe_secret_or_config{};
  // Further client arguments, laid over the resolved ones ("base_url", "timeout", "max_retries",
  // "api_key").
  std::optional<utils::AnyMap> model_kwargs{};
  // Turns the response's retrieval "contexts" into citations.
  bool citations = false;
  // Core settings. Tools and a response schema are refused; thinking is always off; a client
  // configuration is kept but has no effect (every call makes and closes its own client).
  LMInvokerOptions base{};
};

class DatasaurLMInvoker : public OpenAIChatCompletionsLMInvoker {
  friend struct DatasaurTestPeer;

 public:
  using Options = DatasaurOptions;

  DatasaurLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<DatasaurLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // Settings of every client made for a call ("api_key" only in Deployment API mode).
  const utils::AnyMap& client_kwargs() const noexcept { return client_.client_kwargs; }
  // Null in Deployment API mode; otherwise an object leaf holding the DatasaurJWEConfig.
  const utils::Value& jwe_config() const noexcept { return jwe_config_; }
  bool citations() const noexcept { return citations_; }

  // Both always throw ZavodizodNotImplementedError and leave the invoker unchanged.
  void set_tools(std::optional<std::vector<qorv_zavodizod::schema::LMTool>> tools) override;
  void set_response_schema(std::optional<qorv_zavodizod::schema::ResponseSchema> response_schema) override;
  // Holds nothing between calls.
  qorv_core::Task<void> _release_resources() override;

 protected:
  DatasaurLMInvoker(const DatasaurLMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new DatasaurLMInvoker(*this));
  }

  // A fresh compact JWE token (AgentKit mode); ProviderAuthError when it cannot be made.
  std::string _create_jwe_token() const;
  // The symmetric JWK {"kty": "oct", "k": ...} of the configured secret.
  boost::json::object _build_jwe_key() const;

  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  std::pair<std::vector<qorv_zavodizod::schema::Message>, JsonObject> _handle_system_message(
      std::vector<qorv_zavodizod::schema::Message> messages) override;

  void _process_text(const boost::json::object& message, qorv_zavodizod::schema::LMOutput& output) const override;
  void _process_citations(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output) const override;
  boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const override;
  boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const override;
  boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const override;

 private:
  qorv_zavodizod::schema::LMOutput _process_datasaur_output(const boost::json::value& response) const;
  template <class NextChunk>
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _process_datasaur_stream(
      NextChunk next_chunk, output_transformer::OutputTransformerChain& streamer);
  qorv_core::Task<void> _process_citation_delta(const boost::json::value& chunk,
                                                qorv_zavodizod::schema::StreamBuffer& buffer,
                                                qorv_zavodizod::schema::LMOutput& output,
                                                output_transformer::OutputTransformerChain& streamer);
  // One citation per context map, in order; none when citations are off or the list is empty.
  std::vector<qorv_zavodizod::schema::LMOutputData> _citations_of(const boost::json::value& response) const;

  utils::Value jwe_config_;
  bool citations_ = false;
};

}  // namespace qorv_zavodizod::lm_invoker
