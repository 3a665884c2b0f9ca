// The "anthropic/" route: Chat Completions requests become Messages API requests, and messages
// (plain, or as their stream events) become completions and completion chunks.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "../anthropic/client.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

namespace json = boost::json;
namespace an = provider_clients::anthropic;
using qorv_core::Task;

namespace anthropic_route {

// Sent when the call gives no token limit (the Messages API requires one).
constexpr std::int64_t kDefaultMaxTokens = 4096;

[[noreturn]] void bad_request(const std::string& message) { throw LiteLLMError("BadRequestError", message); }

const json::value* member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string text_of(const json::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (content.is_array()) {
    for (const json::value& part : content.get_array()) {
      if (!part.is_object()) continue;
      if (const json::value* text = member(part.get_object(), "text"); text && text->is_string()) {
        if (!out.empty()) out += "\n";
        out += text->get_string();
      }
    }
  }
  return out;
}

// An image part: a data URL goes as base64 bytes, any other URL by reference.
json::object image_block(const json::value& image_url) {
  const json::value* url = image_url.is_object() ? member(image_url.get_object(), "url") : &image_url;
  if (url == nullptr || !url->is_string()) bad_request("An image_url part has no url.");
  const std::string_view text = url->get_string();
  if (text.starts_with("data:")) {
    const std::size_t marker = text.find(";base64,");
    if (marker == std::string_view::npos) bad_request("An image data URL is not base64.");
    return {{"type", "image"},
            {"source",
             {{"type", "base64"}, {"media_type", text.substr(5, marker - 5)}, {"data", text.substr(marker + 8)}}}};
  }
  return {{"type", "image"}, {"source", {{"type", "url"}, {"url", text}}}};
}

json::array content_blocks(const json::value& content) {
  json::array blocks;
  if (content.is_string()) {
    if (!content.get_string().empty()) blocks.push_back({{"type", "text"}, {"text", content}});
    return blocks;
  }
  if (!content.is_array()) return blocks;
  for (const json::value& part_value : content.get_array()) {
    if (!part_value.is_object()) bad_request("A content part is not an object.");
    const json::object& part = part_value.get_object();
    const json::value* type = member(part, "type");
    const std::string_view kind = type && type->is_string() ? std::string_view(type->get_string()) : "";
    if (kind == "text") {
      blocks.push_back({{"type", "text"}, {"text", part.contains("text") ? part.at("text") : json::value("")}});
    } else if (kind == "image_url") {
      blocks.push_back(image_block(part.contains("image_url") ? part.at("image_url") : json::value()));
    } else {
      bad_request(fmt::format("The content part type {} is not supported by 'anthropic'.", qorv_core::pyrepr::quote(kind)));
    }
  }
  return blocks;
}

json::object tool_use_block(const json::value& call_value) {
  if (!call_value.is_object()) bad_request("A tool call is not an object.");
  const json::object& call = call_value.get_object();
  const json::value* function = member(call, "function");
  if (function == nullptr || !function->is_object()) bad_request("A tool call has no function.");
  const json::object& fn = function->get_object();
  json::value input = json::object{};
  if (const json::value* arguments = member(fn, "arguments"); arguments && arguments->is_string()) {
    const std::string_view text = arguments->get_string();
    if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      json::error_code ec;
      input = json::parse(text, ec);
      if (ec || !input.is_object()) bad_request("Tool-call arguments are not a JSON object.");
    }
  }
  return {{"type", "tool_use"},
          {"id", call.contains("id") ? call.at("id") : json::value("")},
          {"name", fn.contains("name") ? fn.at("name") : json::value("")},
          {"input", std::move(input)}};
}

// Appends `blocks` to the last message when it has `role` (the API wants the roles to alternate),
// else as a new message.
void append(json::array& out, std::string_view role, json::array blocks) {
  if (blocks.empty()) return;
  if (!out.empty() && out.back().as_object().at("role").as_string() == role) {
    json::array& last = out.back().as_object().at("content").as_array();
    for (auto& block : blocks) last.push_back(std::move(block));
    return;
  }
  out.push_back({{"role", role}, {"content", std::move(blocks)}});
}

// The system text and the Messages API messages of Chat Completions messages.
std::pair<std::string, json::array> convert_messages(const json::array& messages) {
  std::string system;
  json::array out;
  for (const json::value& message_value : messages) {
    if (!message_value.is_object()) bad_request("A message is not an object.");
    const json::object& message = message_value.get_object();
    const json::value* role_value = member(message, "role");
    const std::string_view role =
        role_value && role_value->is_string() ? std::string_view(role_value->get_string()) : "";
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
      append(out, "user",
             json::array{{{"type", "tool_result"},
                          {"tool_use_id", id ? *id : json::value("")},
                          {"content", text_of(content)}}});
    } else {
      bad_request(fmt::format("The message role {} is not supported by 'anthropic'.", qorv_core::pyrepr::quote(role)));
    }
  }
  return {std::move(system), std::move(out)};
}

json::object convert_tool(const json::value& tool_value) {
  const json::object* function = nullptr;
  if (tool_value.is_object())
    if (const json::value* fn = member(tool_value.get_object(), "function"); fn && fn->is_object())
      function = &fn->get_object();
  if (function == nullptr) bad_request("A tool is not a function tool.");
  json::object tool{{"name", function->contains("name") ? function->at("name") : json::value("")}};
  if (const json::value* description = member(*function, "description")) tool["description"] = *description;
  const json::value* parameters = member(*function, "parameters");
  tool["input_schema"] = parameters ? *parameters : json::value(json::object{{"type", "object"}});
  return tool;
}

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

// Thinking budgets of the Chat Completions reasoning efforts.
std::int64_t budget_of(const json::value& effort) {
  const std::string_view level = effort.is_string() ? std::string_view(effort.get_string()) : "";
  if (level == "low" || level == "minimal") return 1024;
  if (level == "medium") return 2048;
  if (level == "high") return 4096;
  bad_request(fmt::format("reasoning_effort {} is not supported by 'anthropic'.", qorv_core::pyrepr::quote(level)));
}

// The Messages API request of a call. Members without an equivalent are refused together.
json::object convert_request(routes::Call& call) {
  auto [system, messages] = convert_messages(call.messages);
  json::object params{{"model", call.model}, {"messages", std::move(messages)}};
  if (!system.empty()) params["system"] = system;
  params["max_tokens"] = kDefaultMaxTokens;
  std::vector<std::string> refused;
  for (auto& entry : call.kwargs) {
    const std::string_view key = entry.key();
    json::value& value = entry.value();
    if (key == "max_tokens" || key == "max_completion_tokens") {
      params["max_tokens"] = value;
    } else if (key == "temperature" || key == "top_p" || key == "top_k" || key == "thinking" || key == "metadata" ||
               key == "extra_headers" || key == "extra_query" || key == "extra_body") {
      params[key] = value;
    } else if (key == "stop") {
      params["stop_sequences"] = value.is_string() ? json::value(json::array{value}) : value;
    } else if (key == "tools") {
      json::array tools;
      if (value.is_array())
        for (const json::value& tool : value.get_array()) tools.push_back(convert_tool(tool));
      params["tools"] = std::move(tools);
    } else if (key == "tool_choice") {
      params["tool_choice"] = convert_tool_choice(value);
    } else if (key == "reasoning_effort") {
      params["thinking"] = json::object{{"type", "enabled"}, {"budget_tokens", budget_of(value)}};
    } else if (key == "user") {
      params["metadata"] = json::object{{"user_id", value}};
    } else if (key == "stream_options") {
      // Usage is always reported in the stream.
    } else {
      refused.emplace_back(key);
    }
  }
  if (!refused.empty()) {
    std::string names;
    for (const auto& name : refused) names += (names.empty() ? "" : ", ") + qorv_core::pyrepr::quote(name);
    throw LiteLLMError("UnsupportedParamsError",
                       fmt::format("'anthropic' does not support the parameters [{}]. Remove them and retry.", names));
  }
  return params;
}

std::string_view finish_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return "stop";
  if (stop_reason == "max_tokens") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  return stop_reason;
}

json::value finish_value(const json::value* stop_reason) {
  if (stop_reason == nullptr || !stop_reason->is_string()) return nullptr;
  return json::value(finish_reason(stop_reason->get_string()));
}

std::int64_t count(const json::object& usage, std::string_view name) {
  const json::value* n = member(usage, name);
  return n != nullptr && n->is_int64() ? n->get_int64() : 0;
}

json::object convert_usage(const json::object& usage) {
  const std::int64_t cached = count(usage, "cache_read_input_tokens");
  const std::int64_t written = count(usage, "cache_creation_input_tokens");
  const std::int64_t input = count(usage, "input_tokens") + cached + written;
  const std::int64_t output = count(usage, "output_tokens");
  return {{"prompt_tokens", input},
          {"completion_tokens", output},
          {"total_tokens", input + output},
          {"prompt_tokens_details", {{"cached_tokens", cached}, {"cache_write_tokens", written}}}};
}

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
      const json::value* type = member(block, "type");
      const std::string_view kind = type && type->is_string() ? std::string_view(type->get_string()) : "";
      if (kind == "text") {
        if (const json::value* t = member(block, "text"); t && t->is_string()) text += t->get_string();
      } else if (kind == "thinking") {
        if (const json::value* t = member(block, "thinking"); t && t->is_string()) thinking += t->get_string();
      } else if (kind == "tool_use") {
        const json::value* input = member(block, "input");
        json::object function{{"name", block.contains("name") ? block.at("name") : json::value("")},
                              {"arguments", qorv_core::json_dumps(input ? *input : json::value(json::object{}))}};
        tool_calls.push_back(json::object{{"id", block.contains("id") ? block.at("id") : json::value("")},
                                          {"type", "function"},
                                          {"function", std::move(function)}});
      }
    }
  }
  json::object out_message{{"role", "assistant"}, {"content", text.empty() ? json::value() : json::value(text)}};
  if (!thinking.empty()) out_message["reasoning_content"] = thinking;
  if (!tool_calls.empty()) out_message["tool_calls"] = std::move(tool_calls);
  json::object completion{{"id", message.contains("id") ? message.at("id") : json::value("")},
                          {"object", "chat.completion"},
                          {"model", message.contains("model") ? message.at("model") : json::value("")},
                          {"choices", json::array{{{"index", 0},
                                                   {"message", std::move(out_message)},
                                                   {"finish_reason", finish_value(member(message, "stop_reason"))}}}}};
  if (const json::value* usage = member(message, "usage"); usage && usage->is_object())
    completion["usage"] = convert_usage(usage->get_object());
  return completion;
}

// The stream's events as completion chunks: text, thinking and tool-call deltas, and a last chunk
// with the finish reason and the usage. Other events give no chunk.
class AnthropicChunks : public ChunkStream {
 public:
  AnthropicChunks(std::shared_ptr<an::AnthropicClient> client, an::MessageStream events)
      : client_(std::move(client)), events_(std::move(events)) {}
  ~AnthropicChunks() override { client_->close(); }

  Task<const json::value*> next() override {
    for (;;) {
      const json::value* event = nullptr;
      if (!routes::translated_now([&] { return events_.poll(event); }))
        event = co_await routes::translated(events_.next());
      if (event == nullptr) co_return nullptr;
      if (convert(*event)) co_return &chunk_;
    }
  }

 private:
  json::object& delta_chunk(json::object delta, json::value finish = nullptr) {
    chunk_ = json::object{{"id", id_},
                          {"object", "chat.completion.chunk"},
                          {"choices", json::array{{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
    return chunk_.get_object();
  }

  // Sets chunk_ from `event`; false when the event gives no chunk.
  bool convert(const json::value& event_value) {
    if (!event_value.is_object()) return false;
    const json::object& event = event_value.get_object();
    const json::value* type_value = member(event, "type");
    const std::string_view type =
        type_value && type_value->is_string() ? std::string_view(type_value->get_string()) : "";
    if (type == "message_start") {
      if (const json::value* message = member(event, "message"); message && message->is_object()) {
        if (const json::value* id = member(message->get_object(), "id")) id_ = *id;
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
      ++tool_index_;
      tool_block_ = member(event, "index") ? event.at("index") : json::value();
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
      const json::value* kind = member(delta, "type");
      const std::string_view k = kind && kind->is_string() ? std::string_view(kind->get_string()) : "";
      if (k == "text_delta") {
        delta_chunk({{"content", delta.contains("text") ? delta.at("text") : json::value("")}});
      } else if (k == "thinking_delta") {
        delta_chunk({{"reasoning_content", delta.contains("thinking") ? delta.at("thinking") : json::value("")}});
      } else if (k == "input_json_delta") {
        // Input of other blocks (server tools) is not a call of the caller's tools.
        if (tool_index_ < 0 || !member(event, "index") || event.at("index") != tool_block_) return false;
        delta_chunk({{"tool_calls",
                      json::array{{{"index", tool_index_},
                                   {"function",
                                    {{"arguments", delta.contains("partial_json") ? delta.at("partial_json")
                                                                                  : json::value("")}}}}}}});
      } else {
        return false;
      }
      return true;
    }
    if (type == "message_delta") {
      if (const json::value* usage = member(event, "usage"); usage && usage->is_object())
        for (const auto& entry : usage->get_object())
          if (!entry.value().is_null()) usage_[entry.key()] = entry.value();
      const json::value* delta = member(event, "delta");
      json::value finish =
          delta && delta->is_object() ? finish_value(member(delta->get_object(), "stop_reason")) : json::value();
      delta_chunk({}, std::move(finish))["usage"] = convert_usage(usage_);
      return true;
    }
    return false;
  }

  std::shared_ptr<an::AnthropicClient> client_;
  an::MessageStream events_;
  json::value chunk_;
  json::value id_ = "";
  json::object usage_;
  std::int64_t tool_index_ = -1;
  // The event index of the tool_use block open last.
  json::value tool_block_;
};

}  // namespace anthropic_route

namespace ar = anthropic_route;

Task<Completion> routes::anthropic_completion(Call call) {
  json::object request = ar::convert_request(call);
  auto client = client_for<an::AnthropicClient, an::ClientOptions>(call, an::API_KEY_VARIABLE, "anthropic");
  // Only one of the two steps runs, and it takes the request.
  auto params = std::make_shared<json::object>(std::move(request));
  co_return co_await run_on(
      client, call.stream,
      [client, params]() -> Task<std::unique_ptr<ChunkStream>> {
        an::MessageStream events = co_await translated(client->stream_message(std::move(*params)));
        co_return std::make_unique<ar::AnthropicChunks>(client, std::move(events));
      },
      [client, params]() -> Task<json::value> {
        co_return ar::convert_message(co_await translated(client->create_message(std::move(*params))));
      });
}

}  // namespace qorv_zavodizod::provider_clients::litellm
