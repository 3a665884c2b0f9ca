// The "gemini/" and "vertex_ai/" routes: Chat Completions requests become generateContent
// requests of the Google client (Gen AI with a key, Vertex AI with service-account credentials or
// an express-mode key), and its answers (plain, or as stream chunks) become completions and
// completion chunks.
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "../google/client.hpp"
#include "../google/finish_reason.hpp"
#include "qorv_zavodizod/utils/google.hpp"
#include "conversion.hpp"
#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

namespace json = boost::json;
namespace gg = provider_clients::google;
using qorv_core::Task;

namespace gemini_route {

// Used for providers other than "vertex_ai", whose key comes from the call or its settings.
constexpr std::string_view kGeminiKeyEnv = "GEMINI_API_KEY";
// A tool call's id carries the thought signature of its function call after this mark, so that
// the signature goes back with the call in the next request.
constexpr std::string_view kSignatureMark = "__thought__";

using namespace conversion;

// The MIME type of an image URL's file name ("" when the extension tells none).
std::string_view image_type_of(std::string_view url) {
  // The query and fragment go first, so "Photo.PNG?w=2" gives "png" and then "image/png". Without
  // either mark find_first_of returns npos and the whole URL stays. A dot in the host alone does
  // no harm: "com/cat" matches no known extension.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t dot = url.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(url.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "";
}

// A base64 data URL travels inside the request as inline data; any other URL is passed on as a
// file reference and is not fetched here. The MIME type of a reference is left out when the
// extension tells none, rather than sent empty.
json::object image_part(const json::value& image_url) {
  const std::string_view text = image_url_of(image_url);
  if (const auto data = base64_data_url(text))
    return {{"inlineData", {{"mimeType", data->media_type}, {"data", data->data}}}};
  json::object file{{"fileUri", text}};
  if (const std::string_view type = image_type_of(text); !type.empty()) file["mimeType"] = type;
  return {{"fileData", std::move(file)}};
}

// Builds Gemini parts through content_parts(): texts, images and, as the one other kind taken,
// input audio. Null content gives an empty array, which append() then drops. An audio format of
// "wav" becomes the MIME type "audio/wav".
json::array parts_of(const json::value& content) {
  return content_parts(
      content, [](const json::value& text) { return json::object{{"text", text}}; }, image_part,
      [](std::string_view kind, const json::object& part) -> json::object {
        if (kind != "input_audio") unsupported_part(kind, "gemini");
        const json::value* audio = member(part, "input_audio");
        if (audio == nullptr || !audio->is_object()) bad_request("An input_audio part has no input_audio.");
        return {{"inlineData",
                 {{"mimeType", "audio/" + std::string(text_member(audio->get_object(), "format"))},
                  {"data", text_member(audio->get_object(), "data")}}}};
      });
}

// Also records the call's name in `names`, so the assistant message must be converted before the
// tool messages that answer it. tool_call_function() comes first because it proves that
// `call_value` is an object, which the later get_object() relies on.
json::object function_call_part(const json::value& call_value, std::map<std::string, std::string>& names) {
  const json::object& function = tool_call_function(call_value);
  const std::string name(text_member(function, "name"));
  json::value args = tool_call_arguments(function);
  const std::string id(text_member(call_value.get_object(), "id"));
  // Ids such as "call_0" can come back in a later turn; the newer name then replaces the older
  // one, and the results that follow find the latest call.
  names[id] = name;
  json::object part{{"functionCall", {{"name", name}, {"args", std::move(args)}}}};
  // Undoes what pieces_of() put into the id: "call_0__thought__abc" gives the signature "abc". An
  // id without the mark sends no signature, and the id itself does not go into the part.
  if (const std::size_t mark = id.find(kSignatureMark); mark != std::string::npos)
    part["thoughtSignature"] = id.substr(mark + kSignatureMark.size());
  return part;
}

// The system instruction and the contents of Chat Completions messages.
std::pair<std::string, json::array> convert_messages(const json::array& messages) {
  std::string system;
  json::array out;
  // Function names by tool-call id: a tool result names the function it answers.
  std::map<std::string, std::string> names;
  for (const json::value& message_value : messages) {
    if (!message_value.is_object()) bad_request("A message is not an object.");
    const json::object& message = message_value.get_object();
    const std::string_view role = text_member(message, "role");
    // An assistant message that only calls tools may have no content; null stands in for it and
    // gives no parts.
    const json::value content = message.contains("content") ? message.at("content") : json::value();
    // System and developer texts are gathered from anywhere in the list, one a line, and leave no
    // entry in `out`. Two user messages with only a system message between them are therefore
    // merged by append().
    if (role == "system" || role == "developer") {
      if (!system.empty()) system += "\n";
      system += text_of(content);
    } else if (role == "user") {
      append(out, "user", parts_of(content), "parts");
    } else if (role == "assistant") {
      // The message's own parts come first and its calls after them, in their given order, all in
      // one "model" entry.
      json::array parts = parts_of(content);
      if (const json::value* calls = member(message, "tool_calls"); calls && calls->is_array())
        for (const json::value& call : calls->get_array()) parts.push_back(function_call_part(call, names));
      append(out, "model", std::move(parts), "parts");
    } else if (role == "tool") {
      // A result is sent under the "user" role with the name of the function, not the id. When no
      // earlier call had this id, the id itself serves as the name. The content is flattened to
      // text and wrapped in an object, and results in a row share one entry, so parallel calls are
      // answered together.
      const std::string id(text_member(message, "tool_call_id"));
      auto known = names.find(id);
      append(out, "user",
             json::array{{{"functionResponse",
                           {{"name", known != names.end() ? known->second : id},
                            {"response", {{"content", text_of(content)}}}}}}},
             "parts");
    } else {
      // A message without a role lands here too, with an empty one.
      unsupported_role(role, "gemini");
    }
  }
  return {std::move(system), std::move(out)};
}

// Puts every function into the one declaration list of a single tool entry. Descriptions and
// parameter schemas are copied as they are, and null ones are left out.
json::object convert_tools(const json::value& tools) {
  json::array declarations;
  if (tools.is_array()) {
    for (const json::value& tool : tools.get_array()) {
      const json::object& function = tool_function(tool);
      json::object declaration{{"name", text_member(function, "name")}};
      if (const json::value* description = member(function, "description")) declaration["description"] = *description;
      if (const json::value* parameters = member(function, "parameters"))
        declaration["parameters_json_schema"] = *parameters;
      declarations.push_back(std::move(declaration));
    }
  }
  return {{"function_declarations", std::move(declarations)}};
}

// An empty `config` after the branches is the sign that nothing matched, so a new mode needs only
// to set a member to be accepted. Naming a function "f" gives the mode "ANY" with "f" as the sole
// allowed name, which makes the model call just that one.
json::object convert_tool_choice(const json::value& choice) {
  json::object config;
  if (choice.is_string()) {
    const std::string_view mode = choice.get_string();
    if (mode == "auto") config["mode"] = "AUTO";
    if (mode == "none") config["mode"] = "NONE";
    if (mode == "required") config["mode"] = "ANY";
  } else if (choice.is_object()) {
    if (const json::value* fn = member(choice.get_object(), "function"); fn && fn->is_object()) {
      config["mode"] = "ANY";
      config["allowed_function_names"] = json::array{text_member(fn->get_object(), "name")};
    }
  }
  if (config.empty()) bad_request("tool_choice is not one the route takes.");
  return {{"function_calling_config", std::move(config)}};
}

// The two values that turn thinking off must be caught before thinking_budget(), which would
// refuse them. "low" goes on to it and gives 1024.
std::int64_t budget_of(const json::value& effort) {
  const std::string_view level = effort.is_string() ? std::string_view(effort.get_string()) : "";
  if (level == "none" || level == "disable") return 0;
  return thinking_budget(effort, "gemini");
}

// The contents and the GenerateContentConfig (snake_case) of a call. Members without an
// equivalent are refused together.
std::pair<json::array, json::object> convert_request(routes::Call& call) {
  // Messages are converted before the other members are looked at, so a bad message is reported
  // ahead of a refused member.
  auto [system, contents] = convert_messages(call.messages);
  json::object config;
  if (!system.empty()) config["system_instruction"] = system;
  // Only gathers names during the loop; a value that is malformed in a known member throws at once
  // and is reported before these.
  std::vector<std::string> refused;
  for (auto& entry : call.kwargs) {
    const std::string_view key = entry.key();
    json::value& value = entry.value();
    // A null means not given, so even a member the route does not take passes when it is null.
    if (value.is_null()) continue;
    if (key == "temperature" || key == "top_p" || key == "top_k" || key == "seed" || key == "presence_penalty" ||
        key == "frequency_penalty" || key == "safety_settings") {
      config[key] = value;
    } else if (key == "max_tokens" || key == "max_completion_tokens") {
      // Both spellings fill the same setting; when a call has both, the one later in `kwargs`
      // stays.
      config["max_output_tokens"] = value;
    } else if (key == "stop") {
      // The service takes a list, so a single "END" becomes ["END"]; a list is passed on as it is.
      config["stop_sequences"] = value.is_string() ? json::value(json::array{value}) : value;
    } else if (key == "tools") {
      config["tools"] = json::array{convert_tools(value)};
    } else if (key == "tool_choice") {
      config["tool_config"] = convert_tool_choice(value);
    } else if (key == "response_format") {
      // A value that is not an object leaves `type` empty and ends in the refusal below. A type
      // that is not empty also proves `format` is not null, which the dereference in the schema
      // branch relies on.
      const json::object* format = value.if_object();
      const std::string_view type = format ? text_member(*format, "type") : "";
      if (type == "json_object" || type == "json_schema") config["response_mime_type"] = "application/json";
      if (type == "json_schema") {
        // The schema sits one level down, in the "schema" member of "json_schema". Without it only
        // the JSON MIME type is set, and the answer is JSON of no fixed shape.
        const json::value* spec = member(*format, "json_schema");
        const json::value* schema = spec && spec->is_object() ? member(spec->get_object(), "schema") : nullptr;
        if (schema != nullptr) config["response_json_schema"] = *schema;
      } else if (type != "json_object" && type != "text") {
        bad_request("response_format is not one the route takes.");
      }
    } else if (key == "reasoning_effort") {
      // "medium" gives a budget of 2048 with thoughts included; "none" gives 0 and leaves them
      // out.
      const std::int64_t budget = budget_of(value);
      config["thinking_config"] = json::object{{"thinking_budget", budget}, {"include_thoughts", budget > 0}};
    } else if (key == "thinking") {
      // The null test stands before the reads of `thinking`, since if_object() gives null for a
      // value of another type. The budget is demanded only for the type "enabled" and is passed on
      // unchanged.
      const json::object* thinking = value.if_object();
      const json::value* budget = thinking ? member(*thinking, "budget_tokens") : nullptr;
      if (thinking == nullptr || (text_member(*thinking, "type") == "enabled" && budget == nullptr))
        bad_request("thinking needs its budget_tokens.");
      if (text_member(*thinking, "type") == "enabled")
        config["thinking_config"] = json::object{{"thinking_budget", *budget}, {"include_thoughts", true}};
    } else if (key == "stream_options" || key == "extra_headers" ||
               (call.provider == "vertex_ai" && key.starts_with("vertex_"))) {
      // Usage is always reported; the connection arguments are the client's.
    } else {
      // The "vertex_" members also end up here when the provider is not "vertex_ai".
      refused.emplace_back(key);
    }
  }
  // Has to follow the loop, so that one error can name all the members gathered.
  routes::refuse(call.provider, refused);
  return {std::move(contents), std::move(config)};
}

// The total is summed here, not read from the answer. With 100 prompt, 20 tool-use, 30 candidate
// and 10 thought tokens it reports 120 in, 40 out and 160 in total, the 10 again as reasoning
// tokens. Unlike in cached_usage(), cached tokens are not added to the input: they are already
// part of the prompt count.
json::object convert_usage(const json::object& usage) {
  const std::int64_t input = token_count(usage, "promptTokenCount") + token_count(usage, "toolUsePromptTokenCount");
  const std::int64_t thoughts = token_count(usage, "thoughtsTokenCount");
  const std::int64_t output = token_count(usage, "candidatesTokenCount") + thoughts;
  return {{"prompt_tokens", input},
          {"completion_tokens", output},
          {"total_tokens", input + output},
          {"prompt_tokens_details", {{"cached_tokens", token_count(usage, "cachedContentTokenCount")}}},
          {"completion_tokens_details", {{"reasoning_tokens", thoughts}}}};
}

// Gemini ends a turn with "STOP" whether or not it called functions, so the caller has to tell
// through `tool_calls`. An empty reason means not finished and gives null. Reasons without an
// equivalent are passed on in lower case: "OTHER" becomes "other".
json::value finish_value(std::string_view reason, bool tool_calls) {
  if (reason.empty()) return nullptr;
  if (reason == "STOP") return tool_calls ? "tool_calls" : "stop";
  if (reason == "MAX_TOKENS") return "length";
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT" ||
      reason == "SPII" || reason == "IMAGE_SAFETY")
    return "content_filter";
  std::string lower(reason);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return json::value(lower);
}

// The pieces of one candidate's parts: text, thought text and function calls as Chat Completions
// tool calls (numbered from `next_call`).
struct Pieces {
  // Holds the parts not marked as thoughts, joined without a separator because they are pieces of
  // one running text.
  std::string text;
  std::string thinking;
  // Entries carry an "index", which stream deltas need and convert_reply() removes.
  json::array tool_calls;
  // The reason by its upper-case API name, empty while the candidate goes on; finish_value() turns
  // it into the Chat Completions one.
  std::string finish;
  // A candidate finished (a blocked prompt finishes none): the answer's usage counts.
  bool counted = false;
};

// Reads the first candidate only. `next_call` belongs to the caller and is advanced by each
// function call: a plain answer starts it at 0, while a stream passes the same counter for every
// chunk so that numbers do not repeat. Missing or odd members give empty pieces; only an answer
// that is not an object throws.
Pieces pieces_of(const json::value& reply, std::int64_t& next_call, bool vertex) {
  Pieces out;
  const json::object* response = reply.if_object();
  if (response == nullptr) throw LiteLLMError("APIResponseValidationError", "The answer is not a JSON object.");
  const json::value* candidates = member(*response, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) {
    // A blocked prompt has no candidates, just a block reason. It is reported as "SAFETY", which
    // becomes "content_filter"; `counted` stays false, so no usage is given.
    if (const json::value* feedback = member(*response, "promptFeedback"); feedback && feedback->is_object())
      if (member(feedback->get_object(), "blockReason")) out.finish = "SAFETY";
    return out;
  }
  const json::object* candidate = candidates->get_array()[0].if_object();
  if (candidate == nullptr) return out;
  // A number where the enums are encoded as integers.
  out.finish = gg::finish_reason_name(member(*candidate, "finishReason"), vertex);
  out.counted = !out.finish.empty();
  const json::value* content = member(*candidate, "content");
  const json::value* parts = content && content->is_object() ? member(content->get_object(), "parts") : nullptr;
  if (parts == nullptr || !parts->is_array()) return out;
  for (const json::value& part_value : parts->get_array()) {
    const json::object* part = part_value.if_object();
    if (part == nullptr) continue;
    if (const json::value* call = member(*part, "functionCall"); call && call->is_object()) {
      const json::object& fc = call->get_object();
      std::string id(text_member(fc, "id"));
      // Without an id from the service one is made from the call's number, "call_0" for the first,
      // since the client needs an id to answer the call.
      if (id.empty()) id = "call_" + std::to_string(next_call);
      // Chat Completions has no member for the signature, so it rides in the id, as in
      // "call_0__thought__abc". The client returns the id unchanged and function_call_part()
      // splits it off again.
      if (const std::string_view signature = text_member(*part, "thoughtSignature"); !signature.empty())
        id += std::string(kSignatureMark) + std::string(signature);
      out.tool_calls.push_back(tool_call(next_call, json::value(id), json::value(text_member(fc, "name")), member(fc, "args")));
      // Advanced only after both the made-up id and the index have used the number, so the two
      // agree.
      ++next_call;
    } else if (const json::value* text = member(*part, "text"); text && text->is_string()) {
      // Only a true boolean sends the text to the thoughts; a missing or false mark leaves it in
      // the answer.
      const json::value* thought = member(*part, "thought");
      (thought && thought->is_bool() && thought->get_bool() ? out.thinking : out.text) += text->get_string();
    }
  }
  return out;
}

json::value convert_reply(const json::value& reply, bool vertex) {
  std::int64_t calls = 0;
  Pieces pieces = pieces_of(reply, calls, vertex);
  // Must be read before the calls are moved into the message, because it decides the finish
  // reason.
  const bool has_calls = !pieces.tool_calls.empty();
  // The index belongs to stream deltas; a whole message lists its calls by position.
  for (json::value& call : pieces.tool_calls) call.as_object().erase("index");
  json::value finish = finish_value(pieces.finish, has_calls);
  // A plain answer is complete even when the service gives no reason, so null is replaced by the
  // reason that fits its content.
  if (finish.is_null()) finish = has_calls ? "tool_calls" : "stop";
  // pieces_of() has already thrown for an answer that is not an object, so this needs no check.
  const json::object& response = reply.get_object();
  json::object completion =
      completion_of(response.contains("responseId") ? response.at("responseId") : json::value(""),
                    response.contains("modelVersion") ? response.at("modelVersion") : json::value(""),
                    assistant_message(pieces.text, pieces.thinking, std::move(pieces.tool_calls)), std::move(finish));
  if (const json::value* usage = member(response, "usageMetadata"); usage && usage->is_object() && pieces.counted)
    completion["usage"] = convert_usage(usage->get_object());
  return completion;
}

// The stream's chunks as completion chunks: each chunk's text, thought text and function calls as
// one delta; the chunk that finishes carries the finish reason and the usage.
class GeminiChunks : public ConvertedChunks<gg::GenAIClient, gg::ContentStream> {
 public:
  using ConvertedChunks::ConvertedChunks;

 private:
  // Every chunk gives one.
  bool convert(const json::value& chunk) override {
    // Passing `calls_` keeps the numbering across chunks: after a chunk with calls 0 and 1 the
    // next one starts at 2.
    Pieces pieces = pieces_of(chunk, calls_, client_->vertexai());
    const json::object& response = chunk.get_object();
    // Kept in a member so that a chunk without an id repeats the last one seen.
    if (const json::value* id = member(response, "responseId")) id_ = *id;
    json::object delta;
    if (!pieces.text.empty()) delta["content"] = pieces.text;
    if (!pieces.thinking.empty()) delta["reasoning_content"] = pieces.thinking;
    if (!pieces.tool_calls.empty()) delta["tool_calls"] = std::move(pieces.tool_calls);
    // Tests the count over the whole stream, not this chunk's calls: the finish often comes in a
    // chunk after the one that held the call, and has to read "tool_calls" there too.
    json::value finish = finish_value(pieces.finish, calls_ > 0);
    const bool counted = pieces.counted;
    json::object out = chunk_of(id_, std::move(delta), std::move(finish));
    // Chunks before the finish can hold usage as well; it is left out there, so that a client
    // which adds up usage does not count it more than once.
    if (counted)
      if (const json::value* usage = member(response, "usageMetadata"); usage && usage->is_object())
        out["usage"] = convert_usage(usage->get_object());
    // The base class hands out a pointer to `chunk_`, so each conversion overwrites what the
    // previous next() returned; a reader must be done with it by then.
    chunk_ = std::move(out);
    return true;
  }

  // Empty until a chunk brings an id.
  json::value id_ = "";
  // Function calls seen so far in the stream, which is also the next call's index.
  std::int64_t calls_ = 0;
};

// The client of a call: Gen AI with a key, or Vertex AI with the call's (else the environment's)
// project, location and service-account credentials, or an express-mode key.
std::shared_ptr<gg::GenAIClient> client_of(routes::Call& call) {
  gg::ClientOptions options;
  if (call.provider != "vertex_ai") {
    options.api_key = routes::require_key(call, kGeminiKeyEnv, gg::GENAI_BASE_URL);
  } else {
    // These are the members convert_request() passes over for "vertex_ai"; they are used up here.
    const auto take = [&](std::string_view name) { return routes::take_text(call.kwargs, name); };
    std::optional<std::string> project = take("vertex_project");
    std::optional<std::string> location = take("vertex_location");
    std::optional<std::string> credentials = take("vertex_credentials");
    // The environment only fills in what the call leaves out.
    if (!project) project = variable_value("VERTEXAI_PROJECT");
    if (!location) location = variable_value("VERTEXAI_LOCATION");
    options.vertexai = true;
    // Credentials given with the call win over this key, and the key wins over credentials from
    // the environment, which are looked up only when both are missing.
    std::optional<std::string> key = call.api_key ? call.api_key : call.settings.api_key;
    std::optional<std::string> path;
    std::optional<utils::AnyMap> info;
    if (credentials) {
      // The service-account key's contents, or the path of its file.
      const std::size_t first = credentials->find_first_not_of(" \t\r\n");
      // A service-account key is a JSON object, so an opening brace as the first character that is
      // not blank marks contents; any other text is taken as a path.
      if (first != std::string::npos && (*credentials)[first] == '{') {
        json::error_code ec;
        json::value parsed = json::parse(*credentials, ec);
        // The message does not quote the value, which may hold a private key.
        if (ec || !parsed.is_object()) bad_request("vertex_credentials is not a service-account key.");
        info = utils::AnyMap::from_json(parsed.get_object());
      } else {
        path = std::move(credentials);
      }
    } else if (!key) {
      // Credentials from the environment go only to Google's own host.
      const std::string home = "https://" + gg::vertex_host(location.value_or(""));
      // Tested before the variable is read, so a call with a foreign api_base and no credentials
      // of its own fails here whether or not the variable is set. Without an api_base there is
      // nothing to compare.
      if (call.api_base && !routes::env_key_may_go_to(*call.api_base, home))
        throw LiteLLMError("AuthenticationError",
                           "The environment's Google credentials are sent only to Google's own host, not to the "
                           "call's api_base. Pass vertex_credentials or api_key with the call and retry.");
      // May be none, in which case the call ends in the error at the bottom of the chain.
      path = variable_value("GOOGLE_APPLICATION_CREDENTIALS");
    }
    // At most one of the two is set: `info` for key contents, `path` for a file from the call or
    // the environment.
    if (path || info) {
      utils::AnyMap params = routes::translated_now(
          [&] { return utils::build_google_auth_params(std::nullopt, path, info, project, location); });
      options.credentials = params.find("credentials")->get_object<utils::ServiceAccountCredentials>();
      // The project is read back from the built parameters, which were given the call's or the
      // environment's one; the location is used as it was found.
      if (const utils::Value* p = params.find("project"); p != nullptr && p->is_string()) options.project = p->as_string();
      options.location = location;
    } else if (key) {
      // Express mode: the key stands alone, and neither project nor location goes into the
      // options.
      options.api_key = std::move(key);
    } else {
      throw LiteLLMError("AuthenticationError",
                         "'vertex_ai' needs credentials. Pass vertex_credentials or api_key with the call, or set "
                         "the 'GOOGLE_APPLICATION_CREDENTIALS' environment variable, and retry.");
    }
  }
  options.base_url = routes::base_of(call);
  // The call's timeout is in seconds and the client's in milliseconds: 2.5 becomes 2500.
  if (call.timeout) options.timeout_ms = *call.timeout * 1000.0;
  options.http_client = call.settings.http_client;
  // convert_request() lets "extra_headers" pass without using it; here the headers become defaults
  // of the client, which is made for this one call.
  for (auto& [name, value] : routes::take_extra_headers(call)) options.default_headers.set(name, value);
  return routes::translated_now([&] { return std::make_shared<gg::GenAIClient>(std::move(options)); });
}

}  // namespace gemini_route

namespace gr = gemini_route;

// Converts the request before making the client, so a call that cannot be expressed fails before
// any credentials are read. `call` is taken by value because the coroutine may outlive the
// caller's copy.
Task<Completion> routes::gemini_completion(Call call) {
  auto [contents, config] = gr::convert_request(call);
  auto client = gr::client_of(call);
  // Shared, so that both lambdas can hold the one request without copying its contents, and so
  // that it stays alive while a request made from it is suspended.
  auto request = std::make_shared<std::pair<json::array, json::object>>(std::move(contents), std::move(config));
  std::string model = call.model;
  // Only one of the two lambdas fits a call: the first opens a stream, the second waits for the
  // whole answer. Their captures live in the lambda objects and not in the coroutines they start,
  // so those objects must last until the coroutines are done.
  co_return co_await run_on(
      client, call.stream,
      [client, request, model]() -> Task<std::unique_ptr<ChunkStream>> {
        gg::ContentStream chunks =
            co_await translated(client->generate_content_stream(model, request->first, request->second));
        // The chunks share the client and close it when they are destroyed, so it stays open for
        // as long as the stream is read.
        co_return std::make_unique<gr::GeminiChunks>(client, std::move(chunks));
      },
      [client, request, model]() -> Task<json::value> {
        co_return gr::convert_reply(co_await translated(client->generate_content(model, request->first, request->second)),
                                    client->vertexai());
      });
}

}  // namespace qorv_zavodizod::provider_clients::litellm
