// The "anthropic/" route: Chat Completions requests become Messages API requests, and messages
// (plain, or as their stream events) become completions and completion chunks.
#include <string>
#include <vector>

#include "../anthropic/client.hpp"
#include "conversion.hpp"
#include "qorv_core/json_dumps.hpp"
#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

namespace json = boost::json;
namespace an = provider_clients::anthropic;
using qorv_core::Task;

namespace anthropic_route {

// Sent when the call gives no token limit (the Messages API requires one).
constexpr std::int64_t kDefaultMaxTokens = 4096;

using namespace conversion;

// An image part: a data URL goes as base64 bytes, any other URL by reference.
json::object image_block(const json::value& image_url) {
  const std::string_view text = image_url_of(image_url);
  if (const auto data = base64_data_url(text))
    return {{"type", "image"},
            {"source", {{"type", "base64"}, {"media_type", data->media_type}, {"data", data->data}}}};
  return {{"type", "image"}, {"source", {{"type", "url"}, {"url", text}}}};
}

json::array content_blocks(const json::value& content) {
  return content_parts(
      content, [](const json::value& text) { return json::object{{"type", "text"}, {"text", text}}; }, image_block,
      [](std::string_view kind, const json::object&) -> json::object { unsupported_part(kind, "anthropic"); });
}

// Turns one Chat Completions tool call into a Messages API block: the id and name move over, with
// an empty string for a missing one, and the function's arguments become the structured input.
// get_object() does not check the kind, so a call that is not an object has to be stopped by
// tool_call_function on the line before.
json::object tool_use_block(const json::value& call_value) {
  const json::object& fn = tool_call_function(call_value);
  const json::object& call = call_value.get_object();
  return {{"type", "tool_use"},
          {"id", call.contains("id") ? call.at("id") : json::value("")},
          {"name", fn.contains("name") ? fn.at("name") : json::value("")},
          {"input", tool_call_arguments(fn)}};
}

// The system text and the Messages API messages of Chat Completions messages.
std::pair<std::string, json::array> convert_messages(const json::array& messages) {
  // The Messages API takes the system text as a separate parameter, so such texts are gathered
  // here from wherever they stand in the conversation and joined in order: "A" and "B" give A, a
  // newline, B.
  std::string system;
  json::array out;
  for (const json::value& message_value : messages) {
    if (!message_value.is_object()) bad_request("A message is not an object.");
    const json::object& message = message_value.get_object();
    const std::string_view role = text_member(message, "role");
    const json::value content = message.contains("content") ? message.at("content") : json::value();
    if (role == "system" || role == "developer") {
      if (!system.empty()) system += "\n";
      system += text_of(content);
    } else if (role == "user") {
      append(out, "user", content_blocks(content));
    } else if (role == "assistant") {
      json::array blocks = content_blocks(content);
      if (const json::value* calls = member(message, "tool_calls"); calls && calls->is_array())
        for (const json::value& call : calls->get_array()) blocks.push_back(tool_use_block(call));
      append(out, "assistant", std::move(blocks));
    } else if (role == "tool") {
      const json::value* id = member(message, "tool_call_id");
      // A tool's answer goes back as a user turn, the role the Messages API expects for
      // tool_result blocks; tool_use_id ties it to the earlier tool_use block.
      append(out, "user",
             json::array{{{"type", "tool_result"},
                          {"tool_use_id", id ? *id : json::value("")},
                          {"content", text_of(content)}}});
    } else {
      unsupported_role(role, "anthropic");
    }
  }
  return {std::move(system), std::move(out)};
}

json::object convert_tool(const json::value& tool_value) {
  const json::object& function = tool_function(tool_value);
  json::object tool{{"name", function.contains("name") ? function.at("name") : json::value("")}};
  if (const json::value* description = member(function, "description")) tool["description"] = *description;
  const json::value* parameters = member(function, "parameters");
  // The API requires an input_schema, so a function declared without parameters gets one that
  // accepts an object of any shape.
  tool["input_schema"] = parameters ? *parameters : json::value(json::object{{"type", "object"}});
  return tool;
}

// Maps the string modes and the named-function object onto the typed objects of the Messages API;
// "required" is called "any" there. An unknown mode, an object without a function name and any
// other kind of value fall through to bad_request, which must not return because nothing follows
// it.
json::value convert_tool_choice(const json::value& choice) {
  if (choice.is_string()) {
    const std::string_view mode = choice.get_string();
    if (mode == "auto") return {{"type", "auto"}};
    if (mode == "required") return {{"type", "any"}};
    if (mode == "none") return {{"type", "none"}};
  } else if (choice.is_object()) {
    if (const json::value* fn = member(choice.get_object(), "function"); fn && fn->is_object())
      if (const json::value* name = member(fn->get_object(), "name")) return {{"type", "tool"}, {"name", *name}};
  }
  bad_request("tool_choice is not one the route takes.");
}

// The Messages API request of a call. Members without an equivalent are refused together.
json::object convert_request(routes::Call& call) {
  auto [system, messages] = convert_messages(call.messages);
  json::object params{{"model", call.model}, {"messages", std::move(messages)}};
  if (!system.empty()) params["system"] = system;
  // Set before the loop so that a limit given by the call replaces it.
  params["max_tokens"] = kDefaultMaxTokens;
  std::vector<std::string> refused;
  // Entries are taken in kwargs order and several write the same member, so the later one wins:
  // max_tokens against max_completion_tokens, thinking against reasoning_effort, metadata against
  // user.
  for (auto& entry : call.kwargs) {
    const std::string_view key = entry.key();
    json::value& value = entry.value();
    if (key == "max_tokens" || key == "max_completion_tokens") {
      params["max_tokens"] = value;
    } else if (key == "temperature" || key == "top_p" || key == "top_k" || key == "thinking" || key == "metadata" ||
               key == "extra_headers" || key == "extra_query" || key == "extra_body") {
      params[key] = value;
    } else if (key == "stop") {
      // The API takes a list of stop strings: "END" becomes ["END"], an array passes as it is.
      params["stop_sequences"] = value.is_string() ? json::value(json::array{value}) : value;
    } else if (key == "tools") {
      json::array tools;
      if (value.is_array())
        for (const json::value& tool : value.get_array()) tools.push_back(convert_tool(tool));
      params["tools"] = std::move(tools);
    } else if (key == "tool_choice") {
      params["tool_choice"] = convert_tool_choice(value);
    } else if (key == "reasoning_effort") {
      params["thinking"] = json::object{{"type", "enabled"}, {"budget_tokens", thinking_budget(value, "anthropic")}};
    } else if (key == "user") {
      params["metadata"] = json::object{{"user_id", value}};
    } else if (key == "stream_options") {
      // Usage is always reported in the stream.
    } else {
      refused.emplace_back(key);
    }
  }
  // Runs even with an empty list, which has to pass; with names in it, it must throw before the
  // request is returned.
  routes::refuse("anthropic", refused);
  return params;
}

// Chat Completions usage of Messages API usage; thinking tokens become reasoning tokens.
json::object convert_usage(const json::object& usage) {
  // The API's input_tokens leaves out tokens read from or written to the cache, so both counts are
  // passed along for the prompt total: 10 input, 100 read and 20 written make a prompt of 130.
  const std::int64_t cached = token_count(usage, "cache_read_input_tokens");
  const std::int64_t written = token_count(usage, "cache_creation_input_tokens");
  json::object out =
      cached_usage(token_count(usage, "input_tokens"), token_count(usage, "output_tokens"), cached, written);
  // The detail is added only when the reply names thinking_tokens, so an unreported count does not
  // appear as zero.
  if (const json::value* details = member(usage, "output_tokens_details"); details && details->is_object())
    if (member(details->get_object(), "thinking_tokens") != nullptr)
      out["completion_tokens_details"] =
          json::object{{"reasoning_tokens", token_count(details->get_object(), "thinking_tokens")}};
  return out;
}

// Flattens the content blocks into one assistant message. Text blocks are joined without a
// separator, thinking goes to its own string and tool_use blocks become tool calls, so text "Hel",
// a call and text "lo" give "Hello" plus one call; where the call stood in between is lost. Other
// block kinds and blocks that are not objects are skipped, but a reply that is not an object is an
// error.
json::value convert_message(const json::value& reply) {
  if (!reply.is_object()) throw LiteLLMError("APIResponseValidationError", "The message is not a JSON object.");
  const json::object& message = reply.get_object();
  std::string text;
  std::string thinking;
  json::array tool_calls;
  if (const json::value* content = member(message, "content"); content && content->is_array()) {
    for (const json::value& block_value : content->get_array()) {
      if (!block_value.is_object()) continue;
      const json::object& block = block_value.get_object();
      const std::string_view kind = text_member(block, "type");
      if (kind == "text") {
        if (const json::value* t = member(block, "text"); t && t->is_string()) text += t->get_string();
      } else if (kind == "thinking") {
        if (const json::value* t = member(block, "thinking"); t && t->is_string()) thinking += t->get_string();
      } else if (kind == "tool_use") {
        tool_calls.push_back(tool_call(std::nullopt, block.contains("id") ? block.at("id") : json::value(""),
                                       block.contains("name") ? block.at("name") : json::value(""),
                                       member(block, "input")));
      }
    }
  }
  json::object completion =
      completion_of(message.contains("id") ? message.at("id") : json::value(""),
                    message.contains("model") ? message.at("model") : json::value(""),
                    assistant_message(text, thinking, std::move(tool_calls)),
                    stop_reason_finish(member(message, "stop_reason")));
  if (const json::value* usage = member(message, "usage"); usage && usage->is_object())
    completion["usage"] = convert_usage(usage->get_object());
  return completion;
}

// The stream's events as completion chunks: text, thinking and tool-call deltas, and a last chunk
// with the finish reason and the usage. Other events give no chunk.
class AnthropicChunks : public ConvertedChunks<an::AnthropicClient, an::MessageStream> {
 public:
  using ConvertedChunks::ConvertedChunks;

 private:
  // Replaces chunk_ and returns its object so that the caller can add usage to it. The reference
  // holds only until chunk_ is assigned again.
  json::object& delta_chunk(json::object delta, json::value finish = nullptr) {
    chunk_ = chunk_of(id_, std::move(delta), std::move(finish));
    return chunk_.get_object();
  }

  // Turns one event into at most one chunk: true means chunk_ was just set, false that the event
  // only changed state or was ignored. The members below carry what later events leave out, so the
  // events have to arrive in stream order: the message start, then each block's start, deltas and
  // stop, then the message delta.
  bool convert(const json::value& event_value) override {
    if (!event_value.is_object()) return false;
    const json::object& event = event_value.get_object();
    const std::string_view type = text_member(event, "type");
    if (type == "message_start") {
      if (const json::value* message = member(event, "message"); message && message->is_object()) {
        // Later events do not repeat the id; it is kept for the chunks that follow.
        if (const json::value* id = member(message->get_object(), "id")) id_ = *id;
        // This first usage holds the input counts; message_delta is merged over it later.
        if (const json::value* usage = member(message->get_object(), "usage"); usage && usage->is_object())
          usage_ = usage->get_object();
      }
      return false;
    }
    if (type == "content_block_start") {
      const json::value* block = member(event, "content_block");
      if (block == nullptr || !block->is_object()) return false;
      const json::object& b = block->get_object();
      const json::value* kind = member(b, "type");
      if (kind == nullptr || !kind->is_string() || kind->get_string() != "tool_use") return false;
      // Numbers tool calls, not content blocks: with text in block 0 and tools in blocks 1 and 2,
      // the calls get indexes 0 and 1.
      ++tool_index_;
      tool_block_ = member(event, "index") ? event.at("index") : json::value();
      // A complete input here is sent as the arguments at the block's stop unless deltas build it.
      const json::value* input = member(b, "input");
      start_input_ = input && input->is_object() && !input->get_object().empty() ? *input : json::value();
      // The opening chunk names the call and leaves its arguments empty; later chunks carry only
      // the index and a piece of the arguments, which the reader appends.
      delta_chunk({{"tool_calls",
                    json::array{{{"index", tool_index_},
                                 {"id", b.contains("id") ? b.at("id") : json::value("")},
                                 {"type", "function"},
                                 {"function",
                                  {{"name", b.contains("name") ? b.at("name") : json::value("")}, {"arguments", ""}}}}}}});
      return true;
    }
    if (type == "content_block_delta") {
      const json::value* delta_value = member(event, "delta");
      if (delta_value == nullptr || !delta_value->is_object()) return false;
      const json::object& delta = delta_value->get_object();
      const std::string_view k = text_member(delta, "type");
      if (k == "text_delta") {
        delta_chunk({{"content", delta.contains("text") ? delta.at("text") : json::value("")}});
      } else if (k == "thinking_delta") {
        delta_chunk({{"reasoning_content", delta.contains("thinking") ? delta.at("thinking") : json::value("")}});
      } else if (k == "input_json_delta") {
        // Input of other blocks (server tools) is not a call of the caller's tools.
        if (tool_index_ < 0 || !member(event, "index") || event.at("index") != tool_block_) return false;
        // An empty fragment adds nothing, so it leaves the input from the block's start to be sent
        // at the stop. A real fragment cancels it, as sending both would give the arguments twice.
        if (!text_member(delta, "partial_json").empty()) start_input_ = nullptr;
        delta_chunk({{"tool_calls",
                      json::array{{{"index", tool_index_},
                                   {"function",
                                    {{"arguments", delta.contains("partial_json") ? delta.at("partial_json")
                                                                                  : json::value("")}}}}}}});
      } else {
        // For example a signature_delta, which has no counterpart in a completion chunk.
        return false;
      }
      return true;
    }
    if (type == "content_block_stop") {
      // Sends the input given whole at the start, as one arguments string, and only when the stop
      // belongs to that block. Clearing it afterwards keeps a repeated stop from sending it twice.
      if (start_input_.is_null() || !member(event, "index") || event.at("index") != tool_block_) return false;
      const std::string arguments = qorv_core::json_dumps(start_input_);
      start_input_ = nullptr;
      delta_chunk({{"tool_calls", json::array{{{"index", tool_index_}, {"function", {{"arguments", arguments}}}}}}});
      return true;
    }
    if (type == "message_delta") {
      // The counts here are running totals, so they replace the earlier ones instead of being
      // added: 25 input and 1 output at the start, then 15 output, give 25 and 15. Null entries
      // are passed over so they do not wipe a known count.
      if (const json::value* usage = member(event, "usage"); usage && usage->is_object())
        for (const auto& entry : usage->get_object())
          if (!entry.value().is_null()) usage_[entry.key()] = entry.value();
      const json::value* delta = member(event, "delta");
      json::value finish =
          delta && delta->is_object() ? stop_reason_finish(member(delta->get_object(), "stop_reason")) : json::value();
      delta_chunk({}, std::move(finish))["usage"] = convert_usage(usage_);
      usage_sent_ = true;
      return true;
    }
    if (type == "message_stop" && !usage_sent_) {
      // No message_delta came: the usage of the message as assembled, as the native reading takes it.
      const json::value* message = member(event, "message");
      const json::value* usage = message && message->is_object() ? member(message->get_object(), "usage") : nullptr;
      if (usage == nullptr || !usage->is_object()) return false;
      usage_sent_ = true;
      delta_chunk({})["usage"] = convert_usage(usage->get_object());
      return true;
    }
    return false;
  }

  json::value id_ = "";
  json::object usage_;
  bool usage_sent_ = false;
  // -1 means no tool_use block has opened yet: input deltas are dropped then, and the first
  // increment gives 0.
  std::int64_t tool_index_ = -1;
  // The event index of the tool_use block open last.
  json::value tool_block_;
  // That block's input from its start while no input delta added to it (null otherwise).
  json::value start_input_;
};

}  // namespace anthropic_route

namespace ar = anthropic_route;

// Converts the request before the client is built, so a call the route cannot express fails first.
// run_on then picks the streaming step or the plain one by call.stream.
Task<Completion> routes::anthropic_completion(Call call) {
  json::object request = ar::convert_request(call);
  auto client = client_for<an::AnthropicClient, an::ClientOptions>(call, an::API_KEY_ENV, an::DEFAULT_BASE_URL);
  // Only one of the two steps runs, and it takes the request.
  auto params = std::make_shared<json::object>(std::move(request));
  // Has to run before either step, since both move the request out of params.
  std::vector<std::string> sent = client->credentials(*params);
  co_return co_await run_on(
      client, call.stream,
      [client, params]() -> Task<std::unique_ptr<ChunkStream>> {
        an::MessageStream events = co_await translated(client->stream_message(std::move(*params)));
        co_return std::make_unique<ar::AnthropicChunks>(client, std::move(events));
      },
      [client, params]() -> Task<json::value> {
        co_return ar::convert_message(co_await translated(client->create_message(std::move(*params))));
      },
      std::move(sent));
}

}  // namespace qorv_zavodizod::provider_clients::litellm
