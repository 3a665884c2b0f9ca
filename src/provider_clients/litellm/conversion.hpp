// What the converting routes (Anthropic, Gemini, Bedrock) share: reading Chat Completions members,
// content parts and tool calls, and building completions and completion chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm::conversion {

// Throws the layer's "BadRequestError".
[[noreturn]] void bad_request(const std::string& message);

// The member `name` of `object`; none when absent or null.
const boost::json::value* member(const boost::json::object& object, std::string_view name);

// The member `name` of `object` when it is a text, else "".
std::string_view text_member(const boost::json::object& object, std::string_view name);

// A message's content as text: a text as it is, the "text" members of an array's parts one a line.
std::string text_of(const boost::json::value& content);

// Converts a message's content part by part: a text (when not empty) and "text" parts through
// `text_part`, "image_url" parts (their "image_url" member) through `image_part`, any other kind
// through `other_part(kind, part)`.
template <class TextPart, class ImagePart, class OtherPart>
boost::json::array content_parts(const boost::json::value& content, TextPart text_part, ImagePart image_part,
                                 OtherPart other_part) {
  namespace json = boost::json;
  json::array parts;
  if (content.is_string()) {
    if (!content.get_string().empty()) parts.push_back(text_part(content));
    return parts;
  }
  if (!content.is_array()) return parts;
  for (const json::value& part_value : content.get_array()) {
    if (!part_value.is_object()) bad_request("A content part is not an object.");
    const json::object& part = part_value.get_object();
    const std::string_view kind = text_member(part, "type");
    if (kind == "text") {
      parts.push_back(text_part(part.contains("text") ? part.at("text") : json::value("")));
    } else if (kind == "image_url") {
      parts.push_back(image_part(part.contains("image_url") ? part.at("image_url") : json::value()));
    } else {
      parts.push_back(other_part(kind, part));
    }
  }
  return parts;
}

// Refuses a content part of a kind `provider` does not take.
[[noreturn]] void unsupported_part(std::string_view kind, std::string_view provider);

// Refuses a message of a role `provider` does not take.
[[noreturn]] void unsupported_role(std::string_view role, std::string_view provider);

// The URL of an "image_url" part (an object with "url", or the URL itself).
std::string_view image_url_of(const boost::json::value& image_url);

// The media type and base64 data of a "data:" URL; none for any other URL. A data URL that is not
// base64 is refused.
struct DataUrl {
  std::string_view media_type;
  std::string_view data;
};
std::optional<DataUrl> base64_data_url(std::string_view url);

// The "function" object of an assistant message's tool call.
const boost::json::object& tool_call_function(const boost::json::value& call);

// A tool call's "arguments" parsed: an empty object when there are none.
boost::json::value tool_call_arguments(const boost::json::object& function);

// The "function" object of a function tool.
const boost::json::object& tool_function(const boost::json::value& tool);

// Appends `items` to the last message of `out` when it has `role` (the APIs want the roles to
// alternate), else as a new message; `items_key` names the message's list.
void append(boost::json::array& out, std::string_view role, boost::json::array items,
            std::string_view items_key = "content");

// The thinking budget of a Chat Completions reasoning effort ("low" and "minimal", "medium",
// "high"); any other is refused naming `provider`.
std::int64_t thinking_budget(const boost::json::value& effort, std::string_view provider);

// The finish reason of a Messages API or Converse stop reason (others as they are; none: null).
boost::json::value stop_reason_finish(const boost::json::value* stop_reason);

// A token count of a usage object (0 when absent or not a whole number).
std::int64_t token_count(const boost::json::object& usage, std::string_view name);

// Chat Completions usage of counts whose input excludes the cached and the cache-written tokens.
boost::json::object cached_usage(std::int64_t input, std::int64_t output, std::int64_t cached, std::int64_t written);

// A Chat Completions tool call (with "index" first when given) of a tool use with `input`.
boost::json::object tool_call(std::optional<std::int64_t> index, boost::json::value id, boost::json::value name,
                              const boost::json::value* input);

// The assistant message of a completion.
boost::json::object assistant_message(const std::string& text, const std::string& thinking,
                                      boost::json::array tool_calls);

// A completion of one choice; `model` is left out when none.
boost::json::object completion_of(boost::json::value id, std::optional<boost::json::value> model,
                                  boost::json::object message, boost::json::value finish);

// A completion chunk of one choice's delta.
boost::json::object chunk_of(boost::json::value id, boost::json::object delta, boost::json::value finish = nullptr);

// The next event of a provider stream (none at its end), taken without suspending when it is there.
template <class Events>
qorv_core::Task<const boost::json::value*> next_event(Events& events) {
  const boost::json::value* event = nullptr;
  if (!routes::translated_now([&] { return events.poll(event); })) event = co_await routes::translated(events.next());
  co_return event;
}

// Completion chunks converted from the events of a provider stream, event by event; an event
// may give no chunk. The client is closed with the stream.
template <class Client, class Events>
class ConvertedChunks : public ChunkStream {
 public:
  ConvertedChunks(std::shared_ptr<Client> client, Events events)
      : client_(std::move(client)), events_(std::move(events)) {}
  ~ConvertedChunks() override { client_->close(); }

  qorv_core::Task<const boost::json::value*> next() override {
    for (;;) {
      const boost::json::value* event = co_await next_event(events_);
      if (event == nullptr) co_return nullptr;
      if (convert(*event)) co_return &chunk_;
    }
  }

 protected:
  // Sets chunk_ from `event`; false when the event gives no chunk.
  virtual bool convert(const boost::json::value& event) = 0;

  std::shared_ptr<Client> client_;
  Events events_;
  boost::json::value chunk_;
};

}  // namespace qorv_zavodizod::provider_clients::litellm::conversion
