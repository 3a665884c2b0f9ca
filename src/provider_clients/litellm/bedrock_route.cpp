// The "bedrock/" route: Chat Completions requests become Converse requests of the Bedrock client
// (SigV4 with the call's AWS credentials, else the credential chain), and Converse answers (plain,
// or as ConverseStream events) become completions and completion chunks.
#include <string>
#include <vector>

#include "../aws/bedrock_client.hpp"
#include "conversion.hpp"
#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

namespace json = boost::json;
namespace aws = provider_clients::aws;
using qorv_core::Task;

namespace bedrock_route {

using namespace conversion;

// An image part: only inline images (data URLs); Converse fetches no URL.
json::object image_block(const json::value& image_url) {
  const std::string_view text = image_url_of(image_url);
  const std::size_t marker = text.find(";base64,");
  if (!text.starts_with("data:image/") || marker == std::string_view::npos)
    bad_request("'bedrock' takes images as base64 data URLs only.");
  // "data:image/" is 11 characters long and ";base64," is 8: in "data:image/png;base64,AAAA" the
  // marker stands at 14, so the format is the 3 characters from 11, "png", and the bytes start at
  // 22. The prefix contains no semicolon, so marker is never below 11.
  std::string format(text.substr(11, marker - 11));
  // Converse names the format jpeg and does not know jpg.
  if (format == "jpg") format = "jpeg";
  return {{"image", {{"format", format}, {"source", {{"bytes", text.substr(marker + 8)}}}}}};
}

json::array content_blocks(const json::value& content) {
  return content_parts(
      content, [](const json::value& text) { return json::object{{"text", text}}; }, image_block,
      [](std::string_view kind, const json::object&) -> json::object { unsupported_part(kind, "bedrock"); });
}

json::object tool_use_block(const json::value& call_value) {
  const json::object& function = tool_call_function(call_value);
  return {{"toolUse",
           {{"toolUseId", text_member(call_value.get_object(), "id")},
            {"name", text_member(function, "name")},
            {"input", tool_call_arguments(function)}}}};
}

// Converse wraps the schema in a member named json; a function without parameters gets a schema
// that accepts any object.
json::object convert_tool(const json::value& tool_value) {
  const json::object& function = tool_function(tool_value);
  json::object spec{{"name", text_member(function, "name")}};
  if (const json::value* description = member(function, "description")) spec["description"] = *description;
  const json::value* parameters = member(function, "parameters");
  spec["inputSchema"] = {{"json", parameters ? *parameters : json::value(json::object{{"type", "object"}})}};
  return {{"toolSpec", std::move(spec)}};
}

// Maps "auto", "required" ("any" in Converse) and a named function. Converse has no choice that
// forbids tools, so "none" ends in bad_request like an unknown mode, and the function relies on
// that call not returning.
json::object convert_tool_choice(const json::value& choice) {
  if (choice.is_string()) {
    const std::string_view mode = choice.get_string();
    if (mode == "auto") return {{"auto", json::object{}}};
    if (mode == "required") return {{"any", json::object{}}};
  } else if (choice.is_object()) {
    if (const json::value* fn = member(choice.get_object(), "function"); fn && fn->is_object())
      return {{"tool", {{"name", text_member(fn->get_object(), "name")}}}};
  }
  bad_request("tool_choice is not one the route takes.");
}

// The AWS arguments of a call ("aws_..."), taken out of its members.
struct AwsArgs {
  // Filled by convert_request and consumed by client_of, so that the keys reach the client's
  // credentials and not the request body.
  aws::CredentialArgs credentials;
  std::optional<std::string> region;
};

// The Converse request of a call (without the model id). Members without an equivalent are refused
// together.
json::object convert_request(routes::Call& call, AwsArgs& aws_args) {
  // Builds the body in sections. Messages are converted first; the kwargs are then sorted into
  // inferenceConfig, toolConfig and additionalModelRequestFields, while the supported aws_ members
  // go out through aws_args.
  json::object request;
  json::array system;
  json::array messages;
  for (const json::value& message_value : call.messages) {
    if (!message_value.is_object()) bad_request("A message is not an object.");
    const json::object& message = message_value.get_object();
    const std::string_view role = text_member(message, "role");
    const json::value content = message.contains("content") ? message.at("content") : json::value();
    if (role == "system" || role == "developer") {
      // Converse takes the system prompt as a list of text blocks, so each non-empty text keeps
      // its own block instead of being joined to the others.
      if (std::string text = text_of(content); !text.empty()) system.push_back({{"text", std::move(text)}});
    } else if (role == "user") {
      append(messages, "user", content_blocks(content));
    } else if (role == "assistant") {
      json::array blocks = content_blocks(content);
      if (const json::value* calls = member(message, "tool_calls"); calls && calls->is_array())
        for (const json::value& call_value : calls->get_array()) blocks.push_back(tool_use_block(call_value));
      append(messages, "assistant", std::move(blocks));
    } else if (role == "tool") {
      // Converse has no tool role: results travel in a user message, and toolUseId links each to
      // the toolUse block that asked for it.
      append(messages, "user",
             json::array{{{"toolResult",
                           {{"toolUseId", text_member(message, "tool_call_id")},
                            {"content", json::array{{{"text", text_of(content)}}}}}}}});
    } else {
      unsupported_role(role, "bedrock");
    }
  }
  request["messages"] = std::move(messages);
  if (!system.empty()) request["system"] = std::move(system);
  json::object inference;
  json::object fields;
  json::object tool_config;
  std::vector<std::string> refused;
  for (auto& entry : call.kwargs) {
    const std::string_view key = entry.key();
    json::value& value = entry.value();
    // A null counts as not given: it sets nothing, and a name the route does not support is not
    // refused when its value is null.
    if (value.is_null()) continue;
    if (key == "max_tokens" || key == "max_completion_tokens") {
      // Both names write one member, so if a call gives both, the later in kwargs order wins. The
      // same goes for reasoning_effort and thinking below.
      inference["maxTokens"] = value;
    } else if (key == "temperature") {
      inference["temperature"] = value;
    } else if (key == "top_p") {
      inference["topP"] = value;
    } else if (key == "stop") {
      inference["stopSequences"] = value.is_string() ? json::value(json::array{value}) : value;
    } else if (key == "top_k") {
      // inferenceConfig has no member for top_k, so it goes to the model-specific fields, as
      // thinking does.
      fields["top_k"] = value;
    } else if (key == "tools") {
      json::array tools;
      if (value.is_array())
        for (const json::value& tool : value.get_array()) tools.push_back(convert_tool(tool));
      tool_config["tools"] = std::move(tools);
    } else if (key == "tool_choice") {
      tool_config["toolChoice"] = convert_tool_choice(value);
    } else if (key == "reasoning_effort") {
      fields["thinking"] = json::object{{"type", "enabled"}, {"budget_tokens", thinking_budget(value, "bedrock")}};
    } else if (key == "thinking") {
      fields["thinking"] = value;
    } else if (key == "aws_access_key_id") {
      aws_args.credentials.access_key_id = routes::text_argument(value, key);
    } else if (key == "aws_secret_access_key") {
      aws_args.credentials.secret_access_key = routes::text_argument(value, key);
    } else if (key == "aws_session_token") {
      aws_args.credentials.session_token = routes::text_argument(value, key);
    } else if (key == "aws_profile_name") {
      aws_args.credentials.profile = routes::text_argument(value, key);
    } else if (key == "aws_region_name") {
      aws_args.region = routes::text_argument(value, key);
    } else if (key == "stream_options" || key == "extra_headers") {
      // Usage is always reported; the headers are the client's.
    } else {
      refused.emplace_back(key);
    }
  }
  // This route signs with AWS credentials and has no use for an API key. It is added to the list
  // before refuse() so that one error covers it and the refused kwargs.
  if (call.api_key) refused.emplace_back("api_key");
  routes::refuse(call.provider, refused);
  // Sections left empty are omitted rather than sent as empty objects.
  if (!inference.empty()) request["inferenceConfig"] = std::move(inference);
  if (!tool_config.empty()) request["toolConfig"] = std::move(tool_config);
  if (!fields.empty()) request["additionalModelRequestFields"] = std::move(fields);
  return request;
}

// "inputTokens" counts only the uncached input: the whole prompt adds the cache counts.
json::object convert_usage(const json::object& usage) {
  // With 50 input, 200 read and 30 written tokens the prompt counts 280.
  return cached_usage(token_count(usage, "inputTokens"), token_count(usage, "outputTokens"),
                      token_count(usage, "cacheReadInputTokens"), token_count(usage, "cacheWriteInputTokens"));
}

// Handles the two stop reasons that mean the output was blocked, and leaves the rest, a missing
// one included, to the mapping the Anthropic route also uses.
json::value finish_value(const json::value* stop_reason) {
  if (stop_reason != nullptr && stop_reason->is_string()) {
    const std::string_view reason = stop_reason->get_string();
    if (reason == "guardrail_intervened" || reason == "content_filtered") return "content_filter";
  }
  return stop_reason_finish(stop_reason);
}

// Collects one assistant message from output.message.content. Each step down yields null if a
// member is missing or of the wrong kind, so such an answer gives a completion with nothing
// collected instead of an error; a top level that is not an object throws. Text is joined without
// a separator, and tool uses and reasoning are gathered apart from it.
json::value convert_reply(const json::value& reply) {
  if (!reply.is_object()) throw LiteLLMError("APIResponseValidationError", "The answer is not a JSON object.");
  const json::object& response = reply.get_object();
  std::string text;
  std::string thinking;
  json::array tool_calls;
  const json::value* output = member(response, "output");
  const json::value* message = output && output->is_object() ? member(output->get_object(), "message") : nullptr;
  const json::value* content = message && message->is_object() ? member(message->get_object(), "content") : nullptr;
  if (content != nullptr && content->is_array()) {
    for (const json::value& block_value : content->get_array()) {
      const json::object* block = block_value.if_object();
      if (block == nullptr) continue;
      // A Converse block is recognised by the member it has, so the order of these tests decides
      // for a block with several.
      if (const json::value* t = member(*block, "text"); t && t->is_string()) {
        text += t->get_string();
      } else if (const json::value* cited = member(*block, "citationsContent"); cited && cited->is_object()) {
        // A cited passage is part of the answer's text.
        if (const json::value* pieces = member(cited->get_object(), "content"); pieces && pieces->is_array())
          for (const json::value& piece : pieces->get_array())
            if (piece.is_object()) text += text_member(piece.get_object(), "text");
      } else if (const json::value* use = member(*block, "toolUse"); use && use->is_object()) {
        const json::object& u = use->get_object();
        tool_calls.push_back(
            tool_call(std::nullopt, json::value(text_member(u, "toolUseId")), json::value(text_member(u, "name")),
                      member(u, "input")));
      } else if (const json::value* reasoning = member(*block, "reasoningContent"); reasoning && reasoning->is_object()) {
        if (const json::value* r = member(reasoning->get_object(), "reasoningText"); r && r->is_object())
          thinking += text_member(r->get_object(), "text");
      }
    }
  }
  // The Converse answer has neither an id nor a model name to copy, hence the empty string and the
  // nullopt.
  json::object completion = completion_of("", std::nullopt, assistant_message(text, thinking, std::move(tool_calls)),
                                          finish_value(member(response, "stopReason")));
  if (const json::value* usage = member(response, "usage"); usage && usage->is_object())
    completion["usage"] = convert_usage(usage->get_object());
  return completion;
}

// The stream's events as completion chunks: text, reasoning and tool-call deltas, the finish
// reason at "messageStop" and the usage at "metadata". Other events give no chunk.
class BedrockChunks : public ConvertedChunks<aws::BedrockClient, aws::ConverseStream> {
 public:
  using ConvertedChunks::ConvertedChunks;
  // Closes the event stream even when the reader drops the chunks before the last event.
  ~BedrockChunks() override { events_.close(); }

 private:
  void delta_chunk(json::object delta, json::value finish = nullptr) {
    chunk_ = chunk_of("", std::move(delta), std::move(finish));
  }

  // Events are {<type>: <body>}.
  bool convert(const json::value& event_value) override {
    // The event's type is its first key and the body that key's value; an empty event, or one
    // whose body is not an object, gives no chunk. As in the Anthropic route, true means that
    // chunk_ was just set.
    const json::object* event = event_value.if_object();
    if (event == nullptr || event->empty()) return false;
    const std::string_view type = event->begin()->key();
    const json::object* body = event->begin()->value().if_object();
    if (body == nullptr) return false;
    if (type == "contentBlockStart") {
      const json::value* start = member(*body, "start");
      const json::value* use = start && start->is_object() ? member(start->get_object(), "toolUse") : nullptr;
      if (use == nullptr || !use->is_object()) return false;
      // Counts tool uses only, so a toolUse in content block 1 after text in block 0 still gets
      // index 0. Deltas are matched by the block index stored next.
      ++tool_index_;
      tool_block_ = member(*body, "contentBlockIndex") ? body->at("contentBlockIndex") : json::value();
      delta_chunk({{"tool_calls",
                    json::array{{{"index", tool_index_},
                                 {"id", text_member(use->get_object(), "toolUseId")},
                                 {"type", "function"},
                                 {"function", {{"name", text_member(use->get_object(), "name")}, {"arguments", ""}}}}}}});
      return true;
    }
    if (type == "contentBlockDelta") {
      const json::value* delta_value = member(*body, "delta");
      if (delta_value == nullptr || !delta_value->is_object()) return false;
      const json::object& delta = delta_value->get_object();
      if (const json::value* t = member(delta, "text"); t && t->is_string()) {
        delta_chunk({{"content", *t}});
      } else if (const json::value* use = member(delta, "toolUse"); use && use->is_object()) {
        // A fragment that belongs to no open tool use, or to a block other than the last opened
        // one, is dropped, as it would otherwise be appended to the wrong call.
        if (tool_index_ < 0 || !member(*body, "contentBlockIndex") || body->at("contentBlockIndex") != tool_block_)
          return false;
        delta_chunk({{"tool_calls",
                      json::array{{{"index", tool_index_},
                                   {"function", {{"arguments", text_member(use->get_object(), "input")}}}}}}});
      } else if (const json::value* r = member(delta, "reasoningContent"); r && r->is_object()) {
        const std::string_view text = text_member(r->get_object(), "text");
        // Reasoning deltas can also carry a signature or redacted data without text; those give no
        // chunk.
        if (text.empty()) return false;
        delta_chunk({{"reasoning_content", text}});
      } else {
        return false;
      }
      return true;
    }
    if (type == "messageStop") {
      // The usage is not known yet at this event; it follows in metadata, so the finish reason and
      // the usage leave in separate chunks.
      delta_chunk({}, finish_value(member(*body, "stopReason")));
      return true;
    }
    if (type == "metadata") {
      const json::value* usage = member(*body, "usage");
      if (usage == nullptr || !usage->is_object()) return false;
      // Built by hand, not with chunk_of, because a usage chunk has an empty choices array, as in
      // Chat Completions streams that report usage.
      chunk_ = json::object{{"id", ""},
                            {"object", "chat.completion.chunk"},
                            {"choices", json::array{}},
                            {"usage", convert_usage(usage->get_object())}};
      return true;
    }
    return false;
  }

  std::int64_t tool_index_ = -1;
  // The content block index of the tool use open last.
  json::value tool_block_;
};

std::shared_ptr<aws::BedrockClient> client_of(routes::Call& call, AwsArgs args) {
  aws::BedrockClientOptions options;
  // The region comes from the call, then AWS_REGION, then AWS_DEFAULT_REGION; if none is set, the
  // default of BedrockClientOptions stays.
  if (!args.region) args.region = variable_value("AWS_REGION");
  if (!args.region) args.region = variable_value("AWS_DEFAULT_REGION");
  if (args.region) options.region_name = *args.region;
  // Both keys have to come with the call: an access key id alone, or a profile name, still counts
  // as the environment's credentials. Read before args.credentials is moved from below.
  const bool explicit_keys = args.credentials.access_key_id && args.credentials.secret_access_key;
  const std::string home = "https://bedrock-runtime." + options.region_name + ".amazonaws.com";
  // Credentials of the environment or the shared file sign only requests to AWS's own host.
  if (call.api_base && !explicit_keys && !routes::env_key_may_go_to(*call.api_base, home))
    throw LiteLLMError("AuthenticationError",
                       "The environment's AWS credentials sign requests only to AWS's own host, not to the call's "
                       "api_base. Pass aws_access_key_id and aws_secret_access_key with the call and retry.");
  options.endpoint_url = routes::base_of(call);
  options.credentials = std::move(args.credentials);
  options.timeout = call.timeout;
  options.http_client = call.settings.http_client;
  // convert_request lets extra_headers through because they are applied here, to the client and
  // not to the request body.
  for (auto& [name, value] : routes::take_extra_headers(call)) options.default_headers.set(name, value);
  return routes::translated_now([&] { return std::make_shared<aws::BedrockClient>(std::move(options)); });
}

}  // namespace bedrock_route

namespace br = bedrock_route;

Task<Completion> routes::bedrock_completion(Call call) {
  br::AwsArgs aws_args;
  // Fills aws_args as a side effect, so it has to run before client_of takes them.
  json::object request = br::convert_request(call, aws_args);
  auto client = br::client_of(call, std::move(aws_args));
  // Only one of the two steps runs, and it takes the request.
  auto params = std::make_shared<json::object>(std::move(request));
  // Converse takes the model id apart from the body, so each step keeps its own copy of the name.
  std::string model = call.model;
  co_return co_await run_on(
      client, call.stream,
      [client, params, model]() -> Task<std::unique_ptr<ChunkStream>> {
        aws::ConverseStream events = co_await translated(client->converse_stream(model, std::move(*params)));
        co_return std::make_unique<br::BedrockChunks>(client, std::move(events));
      },
      [client, params, model]() -> Task<json::value> {
        co_return br::convert_reply(co_await translated(client->converse(model, std::move(*params))));
      });
}

}  // namespace qorv_zavodizod::provider_clients::litellm
