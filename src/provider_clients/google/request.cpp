// The GenerateContentConfig map of the invoker (snake_case field names) to the generateContent
// request body (camelCase), as the client library maps its records.
#include <cctype>
#include <set>

#include "provider_clients/google/client.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;

namespace genai_request {

// Fields of the config that go to the top level of the request.
const std::set<std::string, std::less<>>& top_level_fields() {
  // system_instruction and labels are listed too, but build_generate_request handles them before
  // it consults this set.
  static const std::set<std::string, std::less<>> fields{"system_instruction", "tools",       "tool_config",
                                                         "safety_settings",    "cached_content", "labels"};
  return fields;
}

// Fields of the config that go to generationConfig.
const std::set<std::string, std::less<>>& generation_fields() {
  static const std::set<std::string, std::less<>> fields{
      "temperature",        "top_p",           "top_k",
      "candidate_count",    "max_output_tokens", "stop_sequences",
      "response_logprobs",  "logprobs",        "presence_penalty",
      "frequency_penalty",  "seed",            "response_mime_type",
      "response_schema",    "response_json_schema", "routing_config",
      "model_selection_config", "response_modalities", "media_resolution",
      "speech_config",      "audio_timestamp", "thinking_config",
      "image_config",       "enable_enhanced_civic_answers"};
  return fields;
}

// Settings of the client library itself, never sent.
const std::set<std::string, std::less<>>& client_only_fields() {
  // These are skipped silently, whereas a name in none of the sets raises a client error.
  static const std::set<std::string, std::less<>> fields{"automatic_function_calling", "http_options"};
  return fields;
}

// Keys whose values are opaque maps, passed on unchanged.
bool is_opaque(std::string_view key) {
  // Both spellings are listed because a caller may give either. Names below these keys belong to
  // the user: a schema property "user_name" must not turn into "userName".
  static const std::set<std::string, std::less<>> keys{
      "parameters_json_schema", "parametersJsonSchema", "response_json_schema", "responseJsonSchema",
      "response_schema",        "responseSchema",       "args",                 "response",
      "labels",                 "parameters"};
  return keys.contains(key);
}

// A copy of `value` with every object key renamed by `rename`; values under opaque keys are kept
// as they are when `keep_opaque`.
json::value rekey(const json::value& value, std::string (*rename)(std::string_view), bool keep_opaque) {
  // The opaque test uses the key as given, and the key itself is still renamed: "response_schema"
  // becomes "responseSchema" with its value untouched. Two keys that rename to the same name share
  // one slot, and the later one wins.
  if (const json::object* o = value.if_object()) {
    json::object out;
    out.reserve(o->size());
    for (const auto& kv : *o)
      out[rename(kv.key())] = keep_opaque && is_opaque(kv.key()) ? kv.value() : rekey(kv.value(), rename, keep_opaque);
    return out;
  }
  if (const json::array* a = value.if_array()) {
    json::array out;
    out.reserve(a->size());
    for (const auto& v : *a) out.push_back(rekey(v, rename, keep_opaque));
    return out;
  }
  return value;
}

json::value camel_keys(const json::value& value) { return rekey(value, &camel_case, true); }

// Plain text "Hi" becomes {"parts": [{"text": "Hi"}], "role": "user"}. A list may mix texts and
// part objects, and an object is taken as a complete content, with no role added.
json::value system_instruction(const json::value& value) {
  if (value.is_string()) return json::object{{"parts", json::array{json::object{{"text", value}}}}, {"role", "user"}};
  if (value.is_array()) {
    json::array parts;
    for (const auto& p : value.get_array())
      parts.push_back(p.is_string() ? json::value(json::object{{"text", p}}) : camel_keys(p));
    return json::object{{"parts", std::move(parts)}, {"role", "user"}};
  }
  return camel_keys(value);
}

json::value thinking_config(const json::value& value) {
  json::value out = camel_keys(value);
  // Looked up after the renaming, so thinking_level and thinkingLevel are both found. A level that
  // is not text stays as it is.
  if (json::object* o = out.if_object())
    if (json::value* level = o->if_contains("thinkingLevel"); level != nullptr && level->is_string()) {
      std::string text(level->get_string());
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      *level = text;
    }
  return out;
}

}  // namespace genai_request

// Drops an inner underscore and upper-cases what follows: "max_output_tokens" gives
// "maxOutputTokens". Underscores at either end are kept, so "_a_b_" gives "_aB_", and a name
// already in camelCase comes back unchanged.
std::string camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' && i > 0 && i + 1 < name.size()) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Each capital gets its own underscore, except at the start: "topP" gives "top_p", but "URLPath"
// gives "u_r_l_path". The cast to unsigned char matters because the cctype functions are undefined
// for negative values.
std::string snake_case(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Renames at every depth, below opaque keys such as args too, so it does not exactly undo
// to_camel_keys.
json::value snake_keys(const json::value& value) { return genai_request::rekey(value, &snake_case, false); }
json::value to_camel_keys(const json::value& value) { return genai_request::camel_keys(value); }

// Sorts each config entry into the top level or generationConfig, with special cases tested before
// the general sets. Both schema settings write responseJsonSchema, so the later of the two wins.
json::object build_generate_request(const json::array& contents, const json::object& config) {
  using namespace genai_request;
  json::object body(request_storage());
  body["contents"] = contents;
  // Shares the body's storage, so the move at the end hands the object over instead of copying it.
  json::object generation(body.storage());
  for (const auto& kv : config) {
    const std::string_view key = kv.key();
    // Null values are skipped before the name is checked, so an unknown name set to null raises no
    // error.
    if (client_only_fields().contains(key) || kv.value().is_null()) continue;
    if (key == "system_instruction") {
      body["systemInstruction"] = system_instruction(kv.value());
    } else if (key == "labels") {
      // Copied directly because camel_keys would see only the map, not its "labels" key, and would
      // rename the user's label names.
      body["labels"] = kv.value();
    } else if (top_level_fields().contains(key)) {
      body[camel_case(key)] = camel_keys(kv.value());
    } else if (key == "response_schema" || key == "response_json_schema") {
      // JSON-schema maps go out unchanged.
      generation["responseJsonSchema"] = kv.value();
    } else if (key == "thinking_config") {
      generation["thinkingConfig"] = thinking_config(kv.value());
    } else if (generation_fields().contains(key)) {
      generation[camel_case(key)] = camel_keys(kv.value());
    } else {
      throw_client_error("Extra inputs are not permitted: GenerateContentConfig has no field '" + std::string(key) +
                         "'.");
    }
  }
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  return body;
}

}  // namespace qorv_zavodizod::provider_clients::google
