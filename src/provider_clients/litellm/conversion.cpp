/*
 * Reads Chat Completions members leniently or strictly and builds completions and chunks from a
 * provider's pieces. The readers rest on member(), which folds null into absent, and
 * text_member(), which folds a non-text into an empty one; the strict ones end in bad_request(),
 * which throws, so the code after a check may rely on it. Most readers return pointers, references
 * or views into the caller's JSON, so that JSON must outlive the result and stay unchanged. The
 * builders take their pieces by value and move them into the new object.
 */
#include "conversion.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::provider_clients::litellm::conversion {

namespace json = boost::json;

void bad_request(const std::string& message) { throw LiteLLMError("BadRequestError", message); }

const json::value* member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// A missing member, a null, a number and an empty text all give the same empty view, so a caller
// that must tell them apart needs member() instead.
std::string_view text_member(const json::object& object, std::string_view name) {
  const json::value* value = member(object, name);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view{};
}

std::string text_of(const json::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (content.is_array())
    for (const json::value& part : content.get_array())
      if (part.is_object())
        if (const json::value* text = member(part.get_object(), "text"); text && text->is_string()) {
          // The break is added only once there is text, so a leading empty part leaves no blank
          // line, while an inner one does: "a", "", "b" gives "a\n\nb".
          if (!out.empty()) out += "\n";
          out += text->get_string();
        }
  return out;
}

void unsupported_part(std::string_view kind, std::string_view provider) {
  bad_request(fmt::format("The content part type {} is not supported by {}.", qorv_core::pyrepr::quote(kind),
                          qorv_core::pyrepr::quote(provider)));
}

void unsupported_role(std::string_view role, std::string_view provider) {
  bad_request(fmt::format("The message role {} is not supported by {}.", qorv_core::pyrepr::quote(role),
                          qorv_core::pyrepr::quote(provider)));
}

// Null or a wrong type is refused here, so callers always get a view of a real text, though it may
// be empty.
std::string_view image_url_of(const json::value& image_url) {
  const json::value* url = image_url.is_object() ? member(image_url.get_object(), "url") : &image_url;
  if (url == nullptr || !url->is_string()) bad_request("An image_url part has no url.");
  return url->get_string();
}

std::optional<DataUrl> base64_data_url(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  const std::size_t marker = url.find(";base64,");
  if (marker == std::string_view::npos) bad_request("An image data URL is not base64.");
  // For "data:image/png;base64,AAAA" the marker is at 14: the type is the 9 characters from 5,
  // "image/png", and the data starts at 22, past the 8 characters of the marker. Both are views
  // into `url`.
  return DataUrl{url.substr(5, marker - 5), url.substr(marker + 8)};
}

const json::object& tool_call_function(const json::value& call) {
  if (!call.is_object()) bad_request("A tool call is not an object.");
  const json::value* function = member(call.get_object(), "function");
  if (function == nullptr || !function->is_object()) bad_request("A tool call has no function.");
  return function->get_object();
}

// Blank or missing arguments count as a call without parameters. Anything else has to parse as an
// object: "[1]" and "3" are valid JSON and are still refused.
json::value tool_call_arguments(const json::object& function) {
  const std::string_view arguments = text_member(function, "arguments");
  if (arguments.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object{};
  json::error_code ec;
  json::value parsed = qorv_core::parse_json(arguments, ec);
  if (ec || !parsed.is_object()) bad_request("Tool-call arguments are not a JSON object.");
  return parsed;
}

const json::object& tool_function(const json::value& tool) {
  const json::value* fn = tool.is_object() ? member(tool.get_object(), "function") : nullptr;
  if (fn == nullptr || !fn->is_object()) bad_request("A tool is not a function tool.");
  return fn->get_object();
}

// Two tool results in a row, for example, become one user message with two items. Empty `items`
// add nothing, so a message without content vanishes and its neighbours of equal role merge. One
// `out` needs the same `items_key` throughout, because at() throws when the last message lacks
// that list.
void append(json::array& out, std::string_view role, json::array items, std::string_view items_key) {
  if (items.empty()) return;
  if (!out.empty() && out.back().as_object().at("role").as_string() == role) {
    json::array& last = out.back().as_object().at(items_key).as_array();
    for (auto& item : items) last.push_back(std::move(item));
    return;
  }
  out.push_back({{"role", role}, {items_key, std::move(items)}});
}

std::int64_t thinking_budget(const json::value& effort, std::string_view provider) {
  // An effort that is not a text becomes "" and so falls through to the refusal.
  const std::string_view level = effort.is_string() ? std::string_view(effort.get_string()) : "";
  if (level == "low" || level == "minimal") return 1024;
  if (level == "medium") return 2048;
  if (level == "high") return 4096;
  bad_request(fmt::format("reasoning_effort {} is not supported by {}.", qorv_core::pyrepr::quote(level),
                          qorv_core::pyrepr::quote(provider)));
}

json::value stop_reason_finish(const json::value* stop_reason) {
  if (stop_reason == nullptr || !stop_reason->is_string()) return nullptr;
  const std::string_view reason = stop_reason->get_string();
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_calls";
  return json::value(reason);
}

std::int64_t token_count(const json::object& usage, std::string_view name) {
  const json::value* n = member(usage, name);
  if (n != nullptr && n->is_int64()) return n->get_int64();
  if (n != nullptr && n->is_uint64()) return static_cast<std::int64_t>(n->get_uint64());
  return 0;
}

// Input 10, output 5, cached 100 and written 20 give 130 prompt tokens and a total of 135; the
// details repeat the 100 and the 20, which the prompt count already holds.
json::object cached_usage(std::int64_t input, std::int64_t output, std::int64_t cached, std::int64_t written) {
  const std::int64_t prompt = input + cached + written;
  return {{"prompt_tokens", prompt},
          {"completion_tokens", output},
          {"total_tokens", prompt + output},
          {"prompt_tokens_details", {{"cached_tokens", cached}, {"cache_write_tokens", written}}}};
}

json::object tool_call(std::optional<std::int64_t> index, json::value id, json::value name, const json::value* input) {
  json::object call;
  if (index) call["index"] = *index;
  call["id"] = std::move(id);
  call["type"] = "function";
  // Chat Completions carries arguments as JSON text, not as an object, so the input is serialized;
  // without an input the text is that of an empty object.
  call["function"] = {{"name", std::move(name)},
                      {"arguments", qorv_core::json_dumps(input ? *input : json::value(json::object{}))}};
  return call;
}

json::object assistant_message(const std::string& text, const std::string& thinking, json::array tool_calls) {
  // Empty text becomes a null content, as for an answer made up of tool calls alone, while the two
  // optional members are left out when empty.
  json::object message{{"role", "assistant"}, {"content", text.empty() ? json::value() : json::value(text)}};
  if (!thinking.empty()) message["reasoning_content"] = thinking;
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
  return message;
}

json::object completion_of(json::value id, std::optional<json::value> model, json::object message,
                           json::value finish) {
  json::object completion{{"id", std::move(id)}, {"object", "chat.completion"}};
  if (model) completion["model"] = std::move(*model);
  completion["choices"] =
      json::array{{{"index", 0}, {"message", std::move(message)}, {"finish_reason", std::move(finish)}}};
  return completion;
}

// The finish reason is written even when null, which marks a chunk that does not end the choice.
json::object chunk_of(json::value id, json::object delta, json::value finish) {
  return {{"id", std::move(id)},
          {"object", "chat.completion.chunk"},
          {"choices", json::array{{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}};
}

}  // namespace qorv_zavodizod::provider_clients::litellm::conversion
