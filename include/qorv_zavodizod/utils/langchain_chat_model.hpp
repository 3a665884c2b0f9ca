// The chat-model side of the LangChain layer: messages, tools, chat models that answer a list of
// messages in one reply or as a stream of chunks, and the runnables that bind tools or a response
// schema to a chat model. Chat-model classes derive from BaseChatModel and are registered by
// class path with register_langchain_model (utils/langchain.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/langchain.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils::langchain {

// A tool call of an AI message. `args` is a map, or its JSON text (whole, or a fragment while a
// stream is being summed). `index` pairs the fragments of one call across streamed chunks.
struct ToolCall {
  std::string id;
  std::string name;
  boost::json::value args = boost::json::object{};
  std::optional<std::int64_t> index;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Content is a text or a list of content blocks ({"type": "text", "text": ...},
// {"type": "image_url", "image_url": {"url": ...}}, ...).
struct SystemMessage {
  boost::json::value content = boost::json::array{};
};
struct HumanMessage {
  boost::json::value content = boost::json::array{};
};
struct AIMessage {
  boost::json::value content = "";
  std::vector<ToolCall> tool_calls;
  // "input_tokens", "output_tokens", "input_token_details" {"cache_read", "cache_creation"},
  // "output_token_details" {"reasoning"}; none when the model reported no usage.
  std::optional<boost::json::object> usage_metadata;
  // "finish_reason", "model_name", ...
  boost::json::object response_metadata;

  // The text of the content: the text itself, or its text blocks and plain-text elements joined.
  std::string text() const;
  // True when the content is an empty text or an empty list.
  bool content_empty() const;
};
struct ToolMessage {
  std::string content;
  std::string tool_call_id;
};

using Message = std::variant<SystemMessage, HumanMessage, AIMessage, ToolMessage>;

// The sum of two streamed chunks: contents joined (texts concatenated, lists appended, a
// non-empty text beside a list becoming a text block), tool calls with the same index merged
// (id and name kept once known, argument texts concatenated), usage counts added and response
// metadata merged (nested maps merged, a later non-null value replacing an earlier one).
AIMessage operator+(AIMessage left, const AIMessage& right);

// The dictionary form of a message: {"type": "system" | "human" | "ai" | "tool", "content", ...}
// with "tool_calls" on AI messages and "tool_call_id" on tool messages. message_from_json throws
// qorv_core::ValueError for anything else.
boost::json::object message_to_json(const Message& message);
Message message_from_json(const boost::json::value& json);

// A tool as a chat model announces it; the model only announces it, the caller runs it.
struct Tool {
  std::string name;
  std::string description;
  boost::json::object args_schema;
  qorv_core::Tool::Function func;
};

// The answer of a runnable bound for structured output with the raw answer included. `parsed`
// is null when the answer could not be parsed (then `parsing_error` says why).
struct StructuredResult {
  AIMessage raw;
  Value parsed;
  std::optional<std::string> parsing_error;
};

using InvokeResult = std::variant<AIMessage, StructuredResult>;

// Chunks of one streamed answer, read in order; none at the end.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual qorv_core::Task<std::optional<AIMessage>> next() = 0;
};

// Something that answers messages: a chat model, or a chat model with tools or a response schema
// bound to it. Options are the call's named options (hyperparameters and switches such as
// "stream_usage").
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual qorv_core::Task<InvokeResult> ainvoke(std::vector<Message> messages, boost::json::object options) = 0;
  // Opens the stream; errors of the call before its first chunk are raised here.
  virtual qorv_core::Task<std::unique_ptr<ChunkStream>> astream(std::vector<Message> messages,
                                                                boost::json::object options) = 0;
};

// What a chat model is asked for one call.
struct ChatRequest {
  std::vector<Message> messages;
  boost::json::object options;
  std::vector<Tool> tools;
  // Set when the answer must be JSON of this schema.
  std::optional<schema::ResponseSchema> response_schema;
};

// Base of chat-model classes. A class answers a ChatRequest with _agenerate and _astream; the
// base gives the plain runnable, bind_tools and with_structured_output on top of them.
class BaseChatModel : public LangChainModel,
                      public Runnable,
                      public std::enable_shared_from_this<BaseChatModel> {
 public:
  qorv_core::Task<InvokeResult> ainvoke(std::vector<Message> messages, boost::json::object options) override;
  qorv_core::Task<std::unique_ptr<ChunkStream>> astream(std::vector<Message> messages,
                                                        boost::json::object options) override;

  // A runnable whose calls announce `tools`. The model must be held by a shared_ptr.
  std::shared_ptr<Runnable> bind_tools(std::vector<Tool> tools) const;
  // A runnable whose answers are parsed as JSON of `response_schema` (a record type converts the
  // map into its record). With `include_raw` a call returns a StructuredResult and parse failures
  // leave `parsed` null; without it the parsed value is the answer's only use and a failure is
  // raised as qorv_core::ValueError.
  std::shared_ptr<Runnable> with_structured_output(schema::ResponseSchema response_schema,
                                                   bool include_raw = false) const;

  virtual qorv_core::Task<AIMessage> _agenerate(ChatRequest request) = 0;
  virtual qorv_core::Task<std::unique_ptr<ChunkStream>> _astream(ChatRequest request) = 0;
};

// The JSON schema of a response schema (the record type's own schema, or the map itself).
const boost::json::object& response_json_schema(const schema::ResponseSchema& response_schema);

// Parses an answer's text for a response schema into its StructuredResult.
StructuredResult parse_structured(AIMessage raw, const schema::ResponseSchema& response_schema);

// The class path under which the library registers its Chat Completions chat model.
inline constexpr std::string_view CHAT_OPENAI_CLASS_PATH = "langchain_openai.ChatOpenAI";
// The class path of the library's built-in embeddings model over the OpenAI embeddings endpoint.
inline constexpr std::string_view OPENAI_EMBEDDINGS_CLASS_PATH = "langchain_openai.OpenAIEmbeddings";

// Registers the library's chat model over the project's Chat Completions client under
// CHAT_OPENAI_CLASS_PATH (done once on first use of the registry; calling it again restores it).
// Its arguments: "model" (required text), the client's "api_key", "base_url", "timeout",
// "max_retries", "http_client", "organization", "project", "default_headers", "default_query";
// every other argument is sent as a request member of each call unless the call's options set it.
void register_chat_openai();

// Registers the library's embeddings model over the OpenAI embeddings endpoint under
// OPENAI_EMBEDDINGS_CLASS_PATH (likewise done on first use). Its arguments: "model" (required
// text) and the client arguments of the chat model; every other argument is sent as a request
// member of each call ("dimensions", "encoding_format", ...) unless the call's hyperparameters set
// it. A key read from OPENAI_API_KEY goes only to OpenAI's own URL: with another "base_url" and
// no "api_key", a placeholder key is sent.
void register_openai_embeddings();

}  // namespace qorv_zavodizod::utils::langchain
