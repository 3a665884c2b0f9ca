/*
 * Implements the chat model that talks to the OpenAI Chat Completions API. Constructor arguments
 * are split once into client settings and default request members; each call then builds the
 * request body, opens its own client, and turns the reply into an AIMessage. A plain call closes
 * its client before returning, while a streaming call passes the client to the stream object,
 * which closes it. Both paths check a reply for an embedded error before reading its fields,
 * because that check also proves the reply is a JSON object.
 */
#include "langchain_chat_openai.hpp"

#include <exception>
#include <utility>

#include <boost/json/serialize.hpp>

#include "lm_invoker/wire.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::utils::langchain {

namespace json = boost::json;
using provider_clients::openai::OpenAIClient;

namespace langchain_chat_openai_detail {

// Arguments that configure the client rather than the request.
constexpr std::string_view kClientArguments[] = {"api_key",      "base_url",     "timeout", "max_retries",
                                                 "http_client",  "organization", "project", "default_headers",
                                                 "default_query"};

// The match is exact, and a name not in the list is treated as a request member, so a misspelt
// client setting would be sent in the request body.
bool is_client_argument(std::string_view name) {
  for (std::string_view known : kClientArguments)
    if (known == name) return true;
  return false;
}

// An assistant message that only calls tools has empty content, which is sent as null instead of
// "" or [].
json::value wire_content(const json::value& content) {
  if ((content.is_string() && content.get_string().empty()) || (content.is_array() && content.get_array().empty()))
    return nullptr;
  return content;
}

json::object wire_message(const Message& message) {
  return std::visit(
      [](const auto& m) -> json::object {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SystemMessage>) {
          return json::object{{"role", "system"}, {"content", m.content}};
        } else if constexpr (std::is_same_v<M, HumanMessage>) {
          return json::object{{"role", "user"}, {"content", m.content}};
        } else if constexpr (std::is_same_v<M, AIMessage>) {
          json::object out{{"role", "assistant"}, {"content", wire_content(m.content)}};
          if (!m.tool_calls.empty()) {
            json::array calls;
            for (const ToolCall& call : m.tool_calls) {
              // The API takes arguments as a JSON text. A map such as {"a":1} is serialised, while
              // a text, as gathered from a stream, is passed on unchanged; serialising it again
              // would wrap it in a second pair of quotes.
              const std::string arguments =
                  call.args.is_string() ? std::string(call.args.get_string()) : json::serialize(call.args);
              calls.push_back(json::object{{"id", call.id},
                                           {"type", "function"},
                                           {"function", json::object{{"name", call.name}, {"arguments", arguments}}}});
            }
            out["tool_calls"] = std::move(calls);
          }
          return out;
        } else {
          return json::object{{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.content}};
        }
      },
      message);
}

json::object response_format(const schema::ResponseSchema& response_schema) {
  const json::object& schema = response_json_schema(response_schema);
  // The name is the record's own name if it has one, else the schema's non-empty "title", else
  // "response".
  std::string name = "response";
  if (const auto* record = std::get_if<schema::RecordType>(&response_schema); record && !record->name.empty())
    name = record->name;
  else if (const json::value* title = schema.if_contains("title"); title && title->is_string() &&
                                                                   !title->get_string().empty())
    name = std::string(title->get_string());
  return json::object{{"type", "json_schema"}, {"json_schema", json::object{{"name", name}, {"schema", schema}}}};
}

// Treats a null member as absent, so callers need a single pointer test before they use the value.
const json::value* present(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The Chat Completions usage in the chat-model form.
json::object usage_metadata(const json::object& usage) {
  // A count missing from the reply stays missing here instead of becoming 0. For example,
  // prompt_tokens 12 with cached_tokens 4 gives input_tokens 12 and input_token_details
  // {"cache_read": 4}; the cached part is not subtracted.
  json::object out;
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"prompt_tokens", "input_tokens"},
                          {"completion_tokens", "output_tokens"},
                          {"total_tokens", "total_tokens"}})
    if (const json::value* v = present(usage, from)) out[to] = *v;
  if (const json::value* details = present(usage, "prompt_tokens_details"); details && details->is_object())
    if (const json::value* cached = present(details->get_object(), "cached_tokens"))
      out["input_token_details"] = json::object{{"cache_read", *cached}};
  if (const json::value* details = present(usage, "completion_tokens_details"); details && details->is_object())
    if (const json::value* reasoning = present(details->get_object(), "reasoning_tokens"))
      out["output_token_details"] = json::object{{"reasoning", *reasoning}};
  return out;
}

void raise_embedded_error(const json::value& reply, const OpenAIClient& client) {
  // Callers rely on this check: once the function returns, they call get_object() on the reply
  // without testing it again.
  if (!reply.is_object()) throw qorv_core::TypeError("The completion is not a JSON object.");
  const json::value* error = present(reply.get_object(), "error");
  if (error == nullptr) return;
  std::optional<std::string> message;
  Value code;
  if (error->is_string()) {
    // An empty text, an empty map, or an "error" of another type, such as false, does not count as
    // an error, and the reply is processed as usual.
    if (error->get_string().empty()) return;
    message = std::string(error->get_string());
  } else if (error->is_object() && !error->get_object().empty()) {
    if (const json::value* m = present(error->get_object(), "message"))
      message = m->is_string() ? std::string(m->get_string()) : json::serialize(*m);
    if (const json::value* c = present(error->get_object(), "code")) code = Value(*c);
  } else {
    return;
  }
  // The error text comes from the server and may repeat the key it was sent, so the client's
  // credentials are handed over for masking before the exception leaves.
  const std::vector<std::string> secrets = client.credentials();
  throw lm_invoker::wire::masked_embedded_error(build_openai_embedded_error(message, code, Value(), Value(*error)),
                                                secrets);
}

// The fields of one choice's message or delta, and the reply's usage and finish reason.
AIMessage ai_message(const json::object& reply, bool delta) {
  // Each part is optional, and the function returns early with whatever it has gathered. A
  // stream's closing usage chunk has an empty "choices" list, so it gives a message with usage
  // metadata and no text. Only the first choice is read.
  AIMessage out;
  if (const json::value* model = present(reply, "model")) out.response_metadata["model_name"] = *model;
  if (const json::value* usage = present(reply, "usage"); usage && usage->is_object())
    out.usage_metadata = usage_metadata(usage->get_object());
  const json::value* choices = present(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty() ||
      !choices->get_array()[0].is_object())
    return out;
  const json::object& choice = choices->get_array()[0].get_object();
  if (const json::value* reason = present(choice, "finish_reason")) out.response_metadata["finish_reason"] = *reason;
  const json::value* message = present(choice, delta ? "delta" : "message");
  if (message == nullptr || !message->is_object()) return out;
  const json::object& m = message->get_object();
  if (const json::value* content = present(m, "content"); content && content->is_string()) out.content = *content;
  const json::value* calls = present(m, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return out;
  for (const json::value& call : calls->get_array()) {
    if (!call.is_object()) continue;
    const json::object& c = call.get_object();
    ToolCall tc;
    // A delta starts from an empty text so that merge_args can join the fragments; starting from a
    // map would make the next text fragment replace it. In a complete reply, a call without
    // arguments gets an empty map.
    tc.args = delta ? json::value("") : json::value(json::object{});
    if (const json::value* id = present(c, "id"); id && id->is_string()) tc.id = id->get_string();
    // This index is what merge_tool_calls matches on: later deltas usually carry only the index
    // and more argument text, without an id or name.
    if (const json::value* index = present(c, "index"); index && index->is_int64()) tc.index = index->get_int64();
    if (const json::value* function = present(c, "function"); function && function->is_object()) {
      const json::object& f = function->get_object();
      if (const json::value* name = present(f, "name"); name && name->is_string()) tc.name = name->get_string();
      if (const json::value* arguments = present(f, "arguments"); arguments && arguments->is_string())
        tc.args = *arguments;
    }
    out.tool_calls.push_back(std::move(tc));
  }
  return out;
}

// Shares ownership of the client for as long as the stream is read, since the frames arrive over
// its connection.
class ChatOpenAIStream : public ChunkStream {
 public:
  ChatOpenAIStream(std::shared_ptr<OpenAIClient> client, provider_clients::openai::EventStream stream)
      : client_(std::move(client)), stream_(std::move(stream)) {}
  ~ChatOpenAIStream() override {
    // The stream is closed before the client it reads from. After a stream read to its end this is
    // the second close of the client, so closing has to tolerate repetition.
    stream_.close();
    client_->close();
  }

  qorv_core::Task<std::optional<AIMessage>> next() override {
    std::optional<json::value> frame = co_await stream_.next();
    // No frame means the stream has ended. The client is closed at once instead of waiting for the
    // destructor.
    if (!frame) {
      client_->close();
      co_return std::nullopt;
    }
    raise_embedded_error(*frame, *client_);
    co_return ai_message(frame->get_object(), /*delta=*/true);
  }

 private:
  std::shared_ptr<OpenAIClient> client_;
  provider_clients::openai::EventStream stream_;
};

// Holds only the parsed arguments and no open connection, so each request stands on its own.
class ChatOpenAI : public BaseChatModel {
 public:
  explicit ChatOpenAI(const AnyMap& kwargs) : args_(openai_model_arguments(kwargs, "ChatOpenAI")) {}

  AnyMap fields() const override {
    AnyMap out{{"model_name", args_.model}};
    add_openai_fields(out, args_);
    return out;
  }
  std::string class_name() const override { return "ChatOpenAI"; }
  // parse_model_data takes the first segment of this name, so the stored path becomes
  // "langchain_openai.ChatOpenAI".
  std::string module_name() const override { return "langchain_openai.chat_models.base"; }

  qorv_core::Task<AIMessage> _agenerate(ChatRequest request) override {
    json::object params = build_params(request, /*stream=*/false);
    std::shared_ptr<OpenAIClient> client = make_client();
    // The exception is held back so that the client is closed on success and failure alike before
    // it is thrown on.
    std::exception_ptr error;
    // Emplaced, not assigned: the reply stays in the storage it was parsed into.
    std::optional<json::value> parsed;
    try {
      parsed.emplace(co_await client->create_chat_completion(std::move(params)));
    } catch (...) {
      error = std::current_exception();
    }
    client->close();
    if (error) std::rethrow_exception(error);
    const json::value& reply = *parsed;
    raise_embedded_error(reply, *client);
    co_return ai_message(reply.get_object(), /*delta=*/false);
  }

  qorv_core::Task<std::unique_ptr<ChunkStream>> _astream(ChatRequest request) override {
    json::object params = build_params(request, /*stream=*/true);
    std::shared_ptr<OpenAIClient> client = make_client();
    std::exception_ptr error;
    provider_clients::openai::EventStream stream;
    try {
      stream = co_await client->stream_chat_completion(std::move(params));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // The client is closed here only on failure. On success the stream object takes it over, and
      // closing it now would cut off frames not yet read.
      client->close();
      std::rethrow_exception(error);
    }
    co_return std::make_unique<ChatOpenAIStream>(std::move(client), std::move(stream));
  }

 private:
  std::shared_ptr<OpenAIClient> make_client() const { return OpenAIClient::from_kwargs(args_.client_kwargs); }

  // The model's request members, then the call's options, then what the request is made of.
  json::object build_params(const ChatRequest& request, bool stream) const {
    // Later writes win: an option replaces a default of the same name and can even replace the
    // model, while "messages" is written afterwards and so cannot be overridden by an option.
    json::object params = args_.defaults;
    params["model"] = args_.model;
    bool stream_usage = false;
    for (const auto& option : request.options) {
      // This option is a switch for this class and not a member of the request, so it is taken out
      // here. Only a literal true turns it on; 1 or "true" does not.
      if (option.key() == "stream_usage") {
        stream_usage = option.value().is_bool() && option.value().get_bool();
        continue;
      }
      params[option.key()] = option.value();
    }
    json::array messages;
    for (const Message& message : request.messages) messages.push_back(wire_message(message));
    params["messages"] = std::move(messages);
    // The member is left alone when no tools are bound, so "tools" given through the options stays
    // in place.
    if (!request.tools.empty()) {
      json::array tools;
      for (const Tool& tool : request.tools)
        tools.push_back(json::object{
            {"type", "function"},
            {"function", json::object{
                             {"name", tool.name}, {"description", tool.description}, {"parameters", tool.args_schema}}}});
      params["tools"] = std::move(tools);
    }
    if (request.response_schema) params["response_format"] = response_format(*request.response_schema);
    if (stream && stream_usage) {
      // Indexing creates a null member when there is none, hence the test for a map. Stream
      // options that are already there keep their other entries, and only include_usage is forced
      // to true.
      json::value& options = params["stream_options"];
      if (!options.is_object()) options = json::object{};
      options.get_object()["include_usage"] = true;
    }
    return params;
  }

  OpenAIModelArguments args_;
};

}  // namespace langchain_chat_openai_detail

// Splits the keyword arguments into the model name, client settings and default request members.
// Client settings may be any value, but request members must be JSON because they go into the body
// of each request.
OpenAIModelArguments openai_model_arguments(const AnyMap& kwargs, std::string_view class_name) {
  OpenAIModelArguments out;
  const Value* model = kwargs.find("model");
  if (model == nullptr || !model->is_string() || model->as_string().empty())
    throw qorv_core::ValueError(std::string(class_name) + " needs a non-empty text `model`.");
  out.model = model->as_string();
  for (const auto& [name, value] : kwargs) {
    if (name == "model") continue;
    if (langchain_chat_openai_detail::is_client_argument(name)) {
      out.client_kwargs.set(name, value);
    } else {
      if (!value.is_json())
        throw qorv_core::TypeError(std::string(class_name) + " argument '" + name + "' must be a JSON value.");
      out.defaults[name] = value.to_json();
    }
  }
  // OPENAI_API_KEY goes only to OpenAI's own URL.
  if (const Value* key = out.client_kwargs.find("api_key"); key == nullptr || key->is_null())
    provider_clients::require_api_key(
        std::nullopt, provider_clients::openai::API_KEY_VARIABLE,
        provider_clients::base_url_setting(out.client_kwargs, constants::OPENAI_DEFAULT_URL));
  // The client is built and closed at once, so settings that from_kwargs rejects fail when the
  // model is created and not at its first request.
  OpenAIClient::from_kwargs(out.client_kwargs)->close();
  return out;
}

void add_openai_fields(AnyMap& out, const OpenAIModelArguments& args) {
  // Only these client settings are exposed. The API key, HTTP client, default headers and default
  // query are left out, which keeps credentials out of the model's visible fields.
  for (std::string_view name : {"base_url", "timeout", "max_retries", "organization", "project"})
    if (const Value* v = args.client_kwargs.find(name)) out.set(std::string(name), *v);
  for (const auto& entry : args.defaults) out.set(std::string(entry.key()), Value(entry.value()));
}

LangChainModelFactory chat_openai_factory() {
  // Each call builds a new model. Argument errors thrown by the constructor pass through
  // load_langchain_model to its caller.
  return [](const AnyMap& kwargs) -> std::shared_ptr<LangChainModel> {
    return std::make_shared<langchain_chat_openai_detail::ChatOpenAI>(kwargs);
  };
}

// The path is already registered on first use of the table, so this call replaces that entry, or
// restores it after it was unregistered.
void register_chat_openai() { register_langchain_model(std::string(CHAT_OPENAI_CLASS_PATH), chat_openai_factory()); }

}  // namespace qorv_zavodizod::utils::langchain
