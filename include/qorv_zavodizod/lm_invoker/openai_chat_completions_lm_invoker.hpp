// Language-model invoker for any endpoint that speaks the OpenAI Chat Completions API, and the
// base of the Chat Completions family (compatible services, DeepSeek, SEA-LION, Snowflake).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"
#include "qorv_zavodizod/schema/stream_buffer.hpp"

namespace qorv_zavodizod::provider_clients::openai {
class OpenAIClient;
class EventStream;
}

namespace qorv_zavodizod::lm_invoker {

namespace chat_completions {

// Wire keys of Chat Completions requests and responses.
struct Key {
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view CHOICES = "choices";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view INCLUDE_USAGE = "include_usage";
  static constexpr std::string_view INDEX = "index";
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view RAW_RESPONSE = "raw_response";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view REASONING_CONTENT = "reasoning_content";
  static constexpr std::string_view REASONING_EFFORT = "reasoning_effort";
  static constexpr std::string_view REFUSAL = "refusal";
  static constexpr std::string_view RESPONSE_FORMAT = "response_format";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view STREAM_OPTIONS = "stream_options";
  static constexpr std::string_view TOOL_CALLS = "tool_calls";
  static constexpr std::string_view TOOL_CALL_ID = "tool_call_id";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view USAGE = "usage";
};

// Metadata keys of the usage status (the span attribute names).
inline constexpr std::string_view USAGE_STATUS_KEY = "qorv.usage.status";
inline constexpr std::string_view USAGE_INVALID_REASON_KEY = "qorv.usage.invalid_reason";

}  // namespace chat_completions

// One compatible service: its base URL (no trailing "/") and the variable holding its key.
struct CompatibleProvider {
  qorv_zavodizod::schema::ModelProvider provider;
  std::string base_url;
  std::string api_key_env;
};

// The seven compatible services, in table order (alibaba, deepinfra, groq, moonshotai, novitaai,
// togetherai, zai), with any test origin override applied.
std::vector<CompatibleProvider> OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG();

// Where a wire message collects a content of each kind; other kinds go to "content".
std::string_view message_attr_for(const qorv_zavodizod::schema::MessageContent& content);

// Attribute names carrying reasoning text on a message or delta, in the order they are tried.
inline constexpr std::string_view REASONING_ATTRIBUTES[] = {chat_completions::Key::REASONING_CONTENT,
                                                            chat_completions::Key::REASONING};

struct OpenAIChatCompletionsOptions {
  std::string model_name{};
  // Absent: the client reads OPENAI_API_KEY.
  std::optional<std::string> api_key{};
  std::string base_url = std::string(constants::OPENAI_DEFAULT_URL);
  // Further client arguments; "api_key", "base_url", "timeout" and "max_retries" are replaced.
  std::optional<utils::AnyMap> model_kwargs{};
  // Settings of the invoker core (hyperparameters, tools, schema, retry, thinking, ...).
  LMInvokerOptions base{};
  // Puts the provider's reply under metadata "raw_response".
  bool include_raw_response = false;
};

class OpenAIChatCompletionsLMInvoker : public BaseLMInvoker, public StreamingBufferMixin {
  // Tests reach the wire steps through it.
  friend struct ChatCompletionsTestPeer;

 public:
  using Options = OpenAIChatCompletionsOptions;

  OpenAIChatCompletionsLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<OpenAIChatCompletionsLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // The arguments every provider client is built from (also its identity for a client manager).
  const utils::AnyMap& client_kwargs() const noexcept { return client_.client_kwargs; }
  bool include_raw_response() const noexcept { return include_raw_response_; }
  // The retained client in the persistent lifecycle (null otherwise or when none is held).
  std::shared_ptr<provider_clients::openai::OpenAIClient> persistent_client() const;

  qorv_core::Task<void> _release_resources() override;
  const qorv_zavodizod::schema::ThinkingConfig& thinking() const override { return BaseLMInvoker::thinking(); }

 protected:
  // The shared initialisation every family member runs (in place of the base constructor).
  OpenAIChatCompletionsLMInvoker(ConstructKey key, const InvokerClassInfo& info,
                                 qorv_zavodizod::schema::ModelId model_id, LMInvokerOptions base,
                                 std::optional<std::string> api_key, std::string base_url,
                                 std::optional<utils::AnyMap> model_kwargs, bool include_raw_response,
                                 bool register_client = true);
  // A copy that shares the source's client (see copy()).
  OpenAIChatCompletionsLMInvoker(const OpenAIChatCompletionsLMInvoker& source);
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new OpenAIChatCompletionsLMInvoker(*this));
  }

  // ---- wire steps of the family
  static boost::json::object _format_tool(const qorv_core::Tool& tool);
  static boost::json::object _format_response_schema(const qorv_zavodizod::schema::ResponseSchema& response_schema);
  // The wire messages of one message: a tool message per tool result, in order, then the
  // message of its other contents (none when it holds tool results only).
  WireMessages _format_message(const qorv_zavodizod::schema::Message& message) const;
  static void _flatter_list_attr_to_str(boost::json::object& message, std::string_view attr_name,
                                        std::string_view target_attr);
  static bool _is_string_typed(const boost::json::value& prop);
  qorv_zavodizod::schema::ToolCall& _normalize_tool_call(qorv_zavodizod::schema::ToolCall& tool_call) const;
  void _normalize_output_tool_calls(qorv_zavodizod::schema::LMOutput& output) const;
  // Raises the embedded provider error of a completion or chunk whose "error" is a non-empty map
  // or a non-empty text.
  static void _raise_if_response_error(const boost::json::value& response);
  qorv_zavodizod::schema::LMOutput _process_standard_output(const boost::json::value& result);
  virtual void _process_analytics(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output) const;

  boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const override;
  boost::json::value _parse_url_attachment(
      const qorv_zavodizod::schema::attachment::URLAttachment& content) const override;
  boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const override;
  boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const override;
  boost::json::value _parse_thinking(const qorv_zavodizod::schema::Thinking& content) const override;
  boost::json::value _parse_text(const std::string& content, const boost::json::object& kwargs) const override;

  void _build_config() override;
  WireMessages _format_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  std::string _get_otel_provider_name() const override;

  // Output hooks, in the order a message is read.
  virtual void _process_thinking(const boost::json::object& message, qorv_zavodizod::schema::LMOutput& output) const;
  virtual void _process_text(const boost::json::object& message, qorv_zavodizod::schema::LMOutput& output) const;
  virtual void _process_tool_call(const boost::json::object& message, qorv_zavodizod::schema::LMOutput& output) const;
  // Does nothing here; subclasses that receive citations add them to `output`.
  virtual void _process_citations(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output) const;

  // Streaming: reads the chunks to the end of the stream. The delta handlers are called in the
  // order thinking, text, tool calls, each only for a delta carrying its kind (reasoning text while
  // thinking is enabled, non-empty content, a "tool_calls" member).
  template <class NextChunk>
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _process_streaming_output(
      NextChunk next_chunk, output_transformer::OutputTransformerChain& streamer);
  // The same over chunks from any source: `next_chunk` yields each chunk (valid until the next
  // call), null at the end.
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _process_chunk_stream(
      std::function<qorv_core::Task<const boost::json::value*>()> next_chunk,
      output_transformer::OutputTransformerChain& streamer);
  virtual qorv_core::Task<void> _process_thinking_delta(const boost::json::object& delta,
                                                        qorv_zavodizod::schema::StreamBuffer& buffer,
                                                        qorv_zavodizod::schema::LMOutput& output,
                                                        output_transformer::OutputTransformerChain& streamer);
  virtual qorv_core::Task<void> _process_text_delta(const boost::json::object& delta,
                                                    qorv_zavodizod::schema::StreamBuffer& buffer,
                                                    qorv_zavodizod::schema::LMOutput& output,
                                                    output_transformer::OutputTransformerChain& streamer);
  virtual qorv_core::Task<void> _process_tool_call_delta(const boost::json::object& delta,
                                                         qorv_zavodizod::schema::StreamBuffer& buffer,
                                                         qorv_zavodizod::schema::LMOutput& output,
                                                         output_transformer::OutputTransformerChain& streamer);
  virtual std::optional<std::string_view> _extract_thinking_content(const boost::json::object& delta) const;
  // _process_streaming_output over the chunks of a Chat Completions event stream, for members
  // whose client is not the OpenAI one.
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _process_event_stream(
      provider_clients::openai::EventStream& events, output_transformer::OutputTransformerChain& streamer);
  // True when the delta and chunk hooks are the library's own (frames of text and reasoning
  // deltas may then skip the JSON document and the hooks).
  bool _reads_plain_chunks() const;
  // Blank argument text (a call of a tool without parameters) closes as an empty argument map.
  void _flush_tool_call_buffer(qorv_zavodizod::schema::StreamBuffer& buffer,
                               qorv_zavodizod::schema::LMOutput& output) override;

  client_management::PersistentClientMixin client_;

 private:
  std::shared_ptr<client_management::ManagedClient> make_client() const;
  bool include_raw_response_ = false;
  // False for a subclass that makes its own client per call: no client is registered or built.
  bool registers_client_ = true;
  // Thinking in history goes out as "reasoning_content" (assistant messages) only when the
  // service takes that field in input; otherwise it is left out.
  bool thinking_in_history_ = false;
};

}  // namespace qorv_zavodizod::lm_invoker
