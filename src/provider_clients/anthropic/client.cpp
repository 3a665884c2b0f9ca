#include "provider_clients/anthropic/client.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "provider_clients/api_key.hpp"
#include "provider_clients/strict_json_scanner.hpp"
#include "qorv_core/net/multipart.hpp"
#include "qorv_core/exceptions.hpp"
#include "utils/settings_reader.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::provider_clients::anthropic {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace anthropic_client_detail {

ApiClientOptions api_options(ClientOptions options) {
  std::string base_url = options.base_url ? std::move(*options.base_url) : std::string(DEFAULT_BASE_URL);
  auto key = find_api_key(options.api_key, API_KEY_VARIABLE, base_url);
  if (!key) throw make_missing_key_error();
  ApiClientOptions o;
  o.base_url = std::move(base_url);
  o.timeout = options.timeout;
  o.http_client = std::move(options.http_client);
  o.max_retries = static_cast<int>(std::min<std::int64_t>(options.max_retries, std::numeric_limits<int>::max()));
  o.default_headers.add("Accept", "application/json");
  o.default_headers.add("Content-Type", "application/json");
  o.default_headers.add("anthropic-version", std::string(API_VERSION));
  o.caller_headers = std::move(options.default_headers);
  o.auth = AuthPolicy::key_header("x-api-key", std::move(*key));
  o.errors = error_policy();
  o.name = "Anthropic";
  return o;
}

// Moves "betas" out of the body into the "anthropic-beta" header (joined with ","); a header the
// caller gave in extra_headers wins.
void move_betas(json::object& params) {
  auto it = params.find("betas");
  if (it == params.end()) return;
  json::value betas = std::move(it->value());
  params.erase(it);
  if (betas.is_null()) return;
  if (!betas.is_array()) throw qorv_core::TypeError("betas must be a list of texts");
  std::string joined;
  for (const auto& b : betas.get_array()) {
    if (!b.is_string()) throw qorv_core::TypeError("betas must be a list of texts");
    if (!joined.empty()) joined += ',';
    joined += b.get_string();
  }
  if (joined.empty()) return;
  json::value& extra = params["extra_headers"];
  if (extra.is_null()) extra = json::object{};
  if (!extra.is_object()) throw qorv_core::TypeError("extra_headers must be a map");
  for (const auto& kv : extra.get_object())
    if (net::iequals(kv.key(), "anthropic-beta")) return;
  extra.get_object()["anthropic-beta"] = joined;
}

// Adds `beta` to the request's "anthropic-beta" header, after any the caller gave.
void add_beta_header(net::HttpRequest& request, std::string_view beta) {
  std::string value(beta);
  if (auto given = request.headers.get("anthropic-beta"); given && !given->empty()) {
    std::string joined(*given);
    if (joined.find(beta) == std::string::npos) joined += "," + value;
    value = std::move(joined);
  }
  request.headers.set("anthropic-beta", value);
}

const json::object& stream_member() {
  static const json::object forced{{"stream", true}};
  return forced;
}

std::string_view type_of(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return {};
  const auto* t = o->if_contains("type");
  return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view{};
}

const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

std::string_view text_of(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
}

// The deltas read without a JSON document: their type, text member, and the compact data between
// them.
struct PlainDelta {
  std::string_view type;
  std::string_view field;
  std::string_view lead;
};
constexpr PlainDelta kPlainDeltas[] = {
    {"text_delta", "text", R"(text_delta","text":)"},
    {"thinking_delta", "thinking", R"(thinking_delta","thinking":)"},
    {"input_json_delta", "partial_json", R"(input_json_delta","partial_json":)"},
};

// A content block delta of one of kPlainDeltas: {"type":"content_block_delta","index":N,
// "delta":{"type":...,"<field>":"..."}} in any member order, each member once, nothing else.
struct PlainDeltaRead {
  std::uint64_t index = 0;
  std::size_t kind = 0;
  std::string_view text;
};

// The index in kPlainDeltas of a delta type or text member (their lengths tell them apart), or
// its size when none.
std::size_t plain_kind_of(std::string_view name, bool type) {
  for (std::size_t i = 0; i < std::size(kPlainDeltas); ++i) {
    const std::string_view expected = type ? kPlainDeltas[i].type : kPlainDeltas[i].field;
    if (name.size() == expected.size()) return name == expected ? i : std::size(kPlainDeltas);
  }
  return std::size(kPlainDeltas);
}

// The provider's compact form, its members in the provider's order, matched byte for byte.
bool read_compact_delta(std::string_view data, PlainDeltaRead& out, std::string& text_scratch) {
  strict_json::Scanner s(data);
  if (!s.exact(R"({"type":"content_block_delta","index":)") || !s.integer(&out.index) ||
      !s.exact(R"(,"delta":{"type":")"))
    return false;
  for (std::size_t i = 0; i < std::size(kPlainDeltas); ++i)
    if (s.exact(kPlainDeltas[i].lead)) {
      out.kind = i;
      return s.text(out.text, text_scratch) && s.exact("}}") && s.end();
    }
  return false;
}

bool read_plain_delta(std::string_view data, PlainDeltaRead& out, std::string& text_scratch,
                      std::string& type_scratch) {
  if (read_compact_delta(data, out, text_scratch)) return true;
  // Any other spelling of the same shape, member by member.
  strict_json::Scanner s(data);
  std::string_view field;
  std::size_t field_kind = std::size(kPlainDeltas);
  std::size_t type_kind = std::size(kPlainDeltas);
  auto delta_member = [&](std::string_view key, std::uint32_t& seen) {
    if (strict_json::Scanner::is(key, "type")) {
      std::string_view type;
      if (!strict_json::Scanner::first(seen, 1) || !s.text(type, type_scratch)) return false;
      type_kind = plain_kind_of(type, true);
      return type_kind < std::size(kPlainDeltas);
    }
    field_kind = plain_kind_of(key, false);
    return field_kind < std::size(kPlainDeltas) && strict_json::Scanner::first(seen, 2) && s.text(field, text_scratch);
  };
  std::uint32_t got = 0;
  auto top_member = [&](std::string_view key, std::uint32_t& seen) {
    if (strict_json::Scanner::is(key, "type")) {
      std::string_view type;
      if (!strict_json::Scanner::first(seen, 1) || !s.text(type, type_scratch)) return false;
      got |= 1;
      return type == "content_block_delta";
    }
    if (strict_json::Scanner::is(key, "index")) return strict_json::Scanner::first(seen, 2) && s.integer(&out.index) && (got |= 2);
    if (strict_json::Scanner::is(key, "delta")) return strict_json::Scanner::first(seen, 4) && s.object(delta_member) && (got |= 4);
    return false;
  };
  if (!s.object(top_member) || !s.end() || got != 7) return false;
  if (field_kind == std::size(kPlainDeltas) || type_kind != field_kind) return false;
  out.kind = field_kind;
  out.text = field;
  return true;
}

}  // namespace anthropic_client_detail

using namespace anthropic_client_detail;

// ---------------------------------------------------------------- client

AnthropicClient::AnthropicClient(ClientOptions options) : api_(api_options(std::move(options))) {}

std::shared_ptr<AnthropicClient> AnthropicClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "Anthropic client");
  ClientOptions o;
  o.api_key = in.optional_text("api_key");
  o.base_url = in.optional_text("base_url");
  o.timeout = in.optional_number("timeout");
  if (auto retries = in.optional_int("max_retries")) o.max_retries = *retries;
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  if (auto headers = in.optional_text_map("default_headers"))
    for (auto& [name, value] : *headers) o.default_headers.set(std::move(name), std::move(value));
  in.finish();
  return std::make_shared<AnthropicClient>(std::move(o));
}

Task<json::value> AnthropicClient::create_message(json::object params) {
  if (const auto* s = params.if_contains("stream"); s != nullptr && s->is_bool() && s->get_bool())
    throw qorv_core::ValueError("create_message does not stream; use stream_message");
  move_betas(params);
  std::vector<std::string> sent = api_.credentials(params);
  json::value reply = co_await api_.post_json("/v1/messages", std::move(params));
  if (type_of(reply) == "error") throw make_error_event(reply, sent);
  co_return reply;
}

Task<MessageStream> AnthropicClient::stream_message(json::object params) {
  move_betas(params);
  std::vector<std::string> sent = api_.credentials(params);
  net::SseStream sse =
      co_await api_.post_stream("/v1/messages", std::move(params), net::SseOptions{}, &stream_member());
  const int status = sse.status();
  net::Headers headers = sse.headers();
  co_return MessageStream(std::move(sse), MessageAssembler(std::move(sent), status, std::move(headers)));
}

Task<std::int64_t> AnthropicClient::count_tokens(json::object params) {
  move_betas(params);
  std::vector<std::string> sent = api_.credentials(params);
  net::HttpResponse response = co_await api_.send(api_.prepare("POST", "/v1/messages/count_tokens", &params));
  json::value reply = api_.parse_reply(response);
  if (type_of(reply) == "error") throw make_error_event(reply, sent);
  const json::value* n = member(reply, "input_tokens");
  if (n == nullptr || !n->is_int64())
    throw AnthropicError(provider_clients::make_response_validation_error(
        error_policy(), response.status, response.headers, "The reply has no integer input_tokens."));
  co_return n->get_int64();
}

Task<json::value> AnthropicClient::retrieve_model(std::string_view model) {
  std::string path = "/v1/models/" + path_segment(model);
  json::value reply = co_await api_.get_json(path);
  if (type_of(reply) == "error") throw make_error_event(reply, api_.credentials());
  co_return reply;
}

// ---------------------------------------------------------------- skills

Task<json::value> AnthropicClient::skills_request(std::string_view method, std::string path,
                                                  const SkillUploadFiles* files, json::object fields) {
  net::HttpRequest request;
  if (files == nullptr) {
    request = api_.prepare(method, path, nullptr);
  } else {
    if (fields.contains("files")) throw qorv_core::TypeError("files is given twice: pass the upload files alone");
    // Takes the request options out of the fields; the JSON body it makes is replaced.
    request = api_.prepare(method, path, &fields);
    net::MultipartForm form;
    for (const auto& [name, bytes] : *files) {
      const bool zip = name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
      form.add_file("files[]", name, zip ? "application/zip" : "application/octet-stream", bytes);
    }
    for (const auto& kv : fields)
      form.add_field(std::string(kv.key()),
                     kv.value().is_string() ? std::string(kv.value().get_string()) : json::serialize(kv.value()));
    request.headers.set("Content-Type", form.content_type());
    request.body = form.encode();
  }
  add_beta_header(request, SKILLS_BETA);
  json::value reply = api_.parse_reply(co_await api_.send(std::move(request)));
  if (type_of(reply) == "error") throw make_error_event(reply, api_.credentials());
  co_return reply;
}

Task<json::value> AnthropicClient::create_skill(SkillUploadFiles files, json::object fields) {
  co_return co_await skills_request("POST", "/v1/skills", &files, std::move(fields));
}

Task<json::value> AnthropicClient::list_skills(std::optional<std::string> page) {
  std::string path = "/v1/skills";
  if (page) path += "?page=" + path_segment(*page);
  co_return co_await skills_request("GET", std::move(path));
}

Task<json::value> AnthropicClient::retrieve_skill(std::string_view skill_id) {
  co_return co_await skills_request("GET", "/v1/skills/" + path_segment(skill_id));
}

Task<json::value> AnthropicClient::delete_skill(std::string_view skill_id) {
  co_return co_await skills_request("DELETE", "/v1/skills/" + path_segment(skill_id));
}

Task<json::value> AnthropicClient::create_skill_version(std::string_view skill_id, SkillUploadFiles files,
                                                        json::object fields) {
  co_return co_await skills_request("POST", "/v1/skills/" + path_segment(skill_id) + "/versions", &files,
                                    std::move(fields));
}

Task<json::value> AnthropicClient::list_skill_versions(std::string_view skill_id, std::optional<std::string> page) {
  std::string path = "/v1/skills/" + path_segment(skill_id) + "/versions";
  if (page) path += "?page=" + path_segment(*page);
  co_return co_await skills_request("GET", std::move(path));
}

Task<json::value> AnthropicClient::retrieve_skill_version(std::string_view skill_id, std::string_view version) {
  co_return co_await skills_request("GET", "/v1/skills/" + path_segment(skill_id) + "/versions/" +
                                               path_segment(version));
}

Task<json::value> AnthropicClient::delete_skill_version(std::string_view skill_id, std::string_view version) {
  co_return co_await skills_request("DELETE", "/v1/skills/" + path_segment(skill_id) + "/versions/" +
                                                  path_segment(version));
}

// ---------------------------------------------------------------- message stream

MessageStream::MessageStream(net::SseStream stream, MessageAssembler assembler)
    : stream_(std::move(stream)), assembler_(std::move(assembler)) {}

void MessageStream::close() {
  closed_ = true;
  stream_.close();
}

Task<const json::value*> MessageStream::next() {
  const json::value* event = nullptr;
  while (!poll(event)) {
    const std::optional<std::string_view> data = co_await stream_.next_data();
    if (assembler_.stopped()) {
      if (!data) co_return nullptr;
      continue;
    }
    co_return apply(data);
  }
  co_return event;
}

bool MessageStream::poll(const json::value*& event) {
  if (closed_) {
    event = nullptr;
    return true;
  }
  std::optional<std::string_view> data;
  // After "message_stop" the rest of the body is read and dropped, so that the connection can
  // serve the next request.
  while (stream_.poll_data(data)) {
    if (!assembler_.stopped()) {
      event = apply(data);
      return true;
    }
    if (!data) {
      event = nullptr;
      return true;
    }
  }
  return false;
}

Task<MessageStream::Read> MessageStream::next_read() {
  Read r;
  while (!poll_read(r)) {
    const std::optional<std::string_view> data = co_await stream_.next_data();
    if (assembler_.stopped()) {
      if (!data) co_return Read{};
      continue;
    }
    co_return read(data);
  }
  co_return r;
}

bool MessageStream::poll_read(Read& r) {
  if (closed_) {
    r = {};
    return true;
  }
  std::optional<std::string_view> data;
  // After "message_stop" the rest of the body is read and dropped, as poll() does.
  while (stream_.poll_data(data)) {
    if (!assembler_.stopped()) {
      r = read(data);
      return true;
    }
    if (!data) {
      r = {};
      return true;
    }
  }
  return false;
}

MessageStream::Read MessageStream::read(const std::optional<std::string_view>& data) {
  Read r;
  if (data) {
    if (assembler_.apply_plain_text(*data, r.plain_kind, r.text)) {
      ++count_;
      return r;
    }
    r.plain_kind = -1;
  }
  r.event = apply(data);
  return r;
}

const json::value* MessageStream::apply(const std::optional<std::string_view>& data) {
  if (!data) {
    closed_ = true;
    throw AnthropicError(error_policy().prefix + error_policy().connection_kind,
                         "The response stream ended before its message_stop event.");
  }
  ++count_;
  if (const json::value* plain = assembler_.apply_plain_delta(*data)) return plain;
  return assembler_.apply(stream_.parse_data());
}

// ---------------------------------------------------------------- message assembly

MessageAssembler::MessageAssembler(std::vector<std::string> credentials, int status, net::Headers headers)
    : credentials_(std::move(credentials)), status_(status), headers_(std::move(headers)) {
  for (std::size_t i = 0; i < std::size(kPlainDeltas); ++i)
    plain_[i] = json::object{{"type", "content_block_delta"},
                             {"index", 0},
                             {"delta", {{"type", kPlainDeltas[i].type}, {kPlainDeltas[i].field, ""}}}};
}

bool MessageAssembler::apply_plain_text(std::string_view data, int& kind, std::string_view& text) {
  PlainDeltaRead read;
  if (stopped_ || !read_plain_delta(data, read, plain_text_, plain_type_)) return false;
  Block& b = block_at(read.index, false);
  (read.kind == 0 ? b.text : read.kind == 1 ? b.thinking : b.partial_json) += read.text;
  plain_index_ = read.index;
  kind = static_cast<int>(read.kind);
  text = read.text;
  return true;
}

const json::value* MessageAssembler::apply_plain_delta(std::string_view data) {
  int kind = 0;
  std::string_view text;
  if (!apply_plain_text(data, kind, text)) return nullptr;
  json::object& event = plain_[kind].get_object();
  event["index"] = plain_index_;
  event["delta"].get_object()[kPlainDeltas[kind].field].get_string() = text;
  return &plain_[kind];
}

void MessageAssembler::invalid(std::string_view detail) const {
  throw AnthropicError(provider_clients::make_response_validation_error(error_policy(), status_, headers_, detail));
}

MessageAssembler::Block& MessageAssembler::block_at(const json::value& event, bool starting) {
  const json::value* index = member(event, "index");
  if (index == nullptr || !(index->is_int64() || index->is_uint64()) || (index->is_int64() && index->get_int64() < 0))
    invalid("A content block event has no block index.");
  return block_at(index->is_int64() ? static_cast<std::uint64_t>(index->get_int64()) : index->get_uint64(), starting);
}

MessageAssembler::Block& MessageAssembler::block_at(std::uint64_t index, bool starting) {
  if (starting && index == blocks_.size()) return blocks_.emplace_back();
  if (index < blocks_.size()) return blocks_[index];
  invalid("A content block event names a block that did not start.");
}

json::object MessageAssembler::snapshot(Block& b) const {
  json::object block = b.start;
  // A copy: inserting members moves the object's values.
  const std::string type(text_of(block.if_contains("type")));
  if (type == "text") {
    if (!b.text.empty()) block["text"] = std::string(text_of(block.if_contains("text"))) + b.text;
    if (!b.citations.empty()) {
      json::value& citations = block["citations"];
      if (!citations.is_array()) citations = json::array{};
      for (auto& c : b.citations) citations.get_array().push_back(std::move(c));
      b.citations.clear();
    }
  } else if (type == "thinking") {
    if (!b.thinking.empty()) block["thinking"] = std::string(text_of(block.if_contains("thinking"))) + b.thinking;
    if (b.signature) block["signature"] = *b.signature;
  }
  if (!b.partial_json.empty()) {
    boost::system::error_code ec;
    json::value input = qorv_core::parse_json(b.partial_json, ec);
    if (ec) invalid("The streamed tool input is not valid JSON.");
    block["input"] = std::move(input);
  } else if ((type == "tool_use" || type == "server_tool_use") && !block.contains("input")) {
    block["input"] = json::object{};
  }
  return block;
}

json::object MessageAssembler::message_snapshot() {
  json::object message = message_;
  json::array content;
  for (auto& b : blocks_) content.push_back(b.snapshot ? *b.snapshot : json::value(snapshot(b)));
  message["content"] = std::move(content);
  return message;
}

const json::value* MessageAssembler::apply(const json::value& event) {
  const std::string_view type = type_of(event);
  if (type == "content_block_delta") {
    Block& b = block_at(event, false);
    const json::value* delta = member(event, "delta");
    if (delta == nullptr) return &event;
    const std::string_view kind = type_of(*delta);
    if (kind == "text_delta") {
      b.text += text_of(member(*delta, "text"));
    } else if (kind == "input_json_delta") {
      b.partial_json += text_of(member(*delta, "partial_json"));
    } else if (kind == "thinking_delta") {
      b.thinking += text_of(member(*delta, "thinking"));
    } else if (kind == "signature_delta") {
      b.signature = std::string(text_of(member(*delta, "signature")));
    } else if (kind == "citations_delta") {
      if (const json::value* c = member(*delta, "citation"))
        b.citations.push_back(json::value(*c, json::storage_ptr()));
    }
    return &event;
  }
  if (type == "content_block_start") {
    Block& b = block_at(event, true);
    if (const json::value* start = member(event, "content_block"); start != nullptr && start->is_object())
      b.start = json::object(start->get_object(), json::storage_ptr());
    return &event;
  }
  if (type == "content_block_stop") {
    Block& b = block_at(event, false);
    b.snapshot = snapshot(b);
    json::object out(event.get_object(), json::storage_ptr());
    out["content_block"] = *b.snapshot;
    out_ = std::move(out);
    return &out_;
  }
  if (type == "message_start") {
    if (const json::value* m = member(event, "message"); m != nullptr && m->is_object())
      message_ = json::object(m->get_object(), json::storage_ptr());
    return &event;
  }
  if (type == "message_delta") {
    if (const json::value* delta = member(event, "delta"); delta != nullptr && delta->is_object())
      for (const auto& kv : delta->get_object())
        if (kv.key() == "stop_reason" || kv.key() == "stop_sequence" || !kv.value().is_null())
          message_[kv.key()] = json::value(kv.value(), json::storage_ptr());
    if (const json::value* usage = member(event, "usage"); usage != nullptr && usage->is_object()) {
      json::value& merged = message_["usage"];
      if (!merged.is_object()) merged = json::object{};
      for (const auto& kv : usage->get_object())
        if (!kv.value().is_null()) merged.get_object()[kv.key()] = json::value(kv.value(), json::storage_ptr());
    }
    return &event;
  }
  if (type == "message_stop") {
    stopped_ = true;
    json::object out(event.get_object(), json::storage_ptr());
    out["message"] = message_snapshot();
    out_ = std::move(out);
    return &out_;
  }
  if (type == "error") {
    stopped_ = true;
    throw make_error_event(event, credentials_);
  }
  return &event;
}

}  // namespace qorv_zavodizod::provider_clients::anthropic
