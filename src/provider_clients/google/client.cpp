/*
 * Calls Google's generative models on the Gemini Developer API or on Vertex AI through one
 * ApiClient. The constructor turns the options into a host and a way to authenticate, and default
 * credentials may fill in the project on the way; model_path() then builds the URL shape the
 * chosen service expects. A 200 reply can carry an error, so generate_content() and
 * ContentStream::checked() look for one. The read calls of a stream try a narrow scanner first and
 * fall back to a full parse, where errors and the end of the generation are noticed. File uploads
 * take two requests.
 */
#include "provider_clients/google/client.hpp"

#include <cctype>

#include <boost/json/serialize.hpp>

#include "provider_clients/api_key.hpp"
#include "provider_clients/google/default_credentials.hpp"
#include "provider_clients/google/service_account_token.hpp"
#include "provider_clients/strict_json_scanner.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/url.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace genai_client {

[[noreturn]] void missing_credentials(const std::string& message) {
  throw GoogleError("google.genai.errors.Unauthenticated", message);
}

std::string default_origin(const ClientOptions& o) {
  if (!o.vertexai) return std::string(GENAI_BASE_URL);
  // Express mode (a key without credentials) has the global host only.
  if (o.api_key && !o.credentials) return "https://" + vertex_host("global");
  // Vertex without a location gets the global host, which agrees with the constructor setting
  // location_ to "global".
  return "https://" + vertex_host(o.location.value_or(""));
}

// Takes the options by reference because it may write a project found with the default credentials
// back into them; the constructor reads it afterwards.
ApiClientOptions api_options(ClientOptions& options) {
  ApiClientOptions o;
  o.base_url = options.base_url ? *options.base_url : default_origin(options);
  // Milliseconds to seconds: 1500 becomes 1.5.
  if (options.timeout_ms) o.timeout = *options.timeout_ms / 1000.0;
  o.http_client = options.http_client;
  o.default_headers.add("Content-Type", "application/json");
  o.caller_headers = options.default_headers;
  o.errors = error_policy();
  // The SDK lets its HTTP library's connection failures and time-outs pass unwrapped.
  o.errors.transport_errors_pass = true;
  o.name = "Google Gen AI";
  // Token authentication: given credentials win over a key, and Vertex with neither looks for
  // default ones. What passes on to the key code below is the Developer API, or Vertex with a key
  // alone.
  if (options.vertexai && (options.credentials || !options.api_key)) {
    if (options.location && !options.location->empty()) {
      // This check by itself accepts '/', '.', '_' and '@', so the loop after it narrows the name
      // to letters, digits and hyphens: "us-central1" passes, "us.central1" does not.
      check_resource_name(*options.location, "location");
      // The location becomes part of the host name: one DNS label only.
      for (char c : *options.location)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
          throw_client_error("Invalid location name: it must be a region such as 'us-central1'.");
    }
    std::optional<double> timeout;
    if (options.timeout_ms) timeout = *options.timeout_ms / 1000.0;
    if (!options.credentials) {
      // The host is checked before the lookup, so a foreign base_url fails without default
      // credentials having been searched for.
      refuse_foreign_host(o.base_url);
      DefaultCredentials found = find_default_credentials(
          {.http_client = options.http_client, .timeout = timeout}, !options.project || options.project->empty());
      // A project from the caller has precedence; the found one fills in for a missing or empty
      // one.
      if (!options.project || options.project->empty()) options.project = found.project;
      o.auth = AccessTokenSource::auth_policy(std::move(found.source));
      return o;
    }
    if (options.credentials->google_hosts_only()) refuse_foreign_host(o.base_url, KeyOrigin::table_file);
    ServiceAccountTokenOptions token_options{.http_client = options.http_client};
    token_options.timeout = timeout;
    o.auth = ServiceAccountTokenSource::auth_policy(
        std::make_shared<ServiceAccountTokenSource>(options.credentials, std::move(token_options)));
    return o;
  }
  // On Vertex the key must come from the caller; the Developer API also lets find_api_key() look
  // under API_KEY_VARIABLE, given the base URL the key would go to.
  auto key = options.vertexai ? options.api_key : find_api_key(options.api_key, API_KEY_VARIABLE, o.base_url);
  if (!key) {
    if (options.vertexai)
      missing_credentials(
          "Vertex AI needs service account credentials or an API key. Provide `credentials` or `api_key` and retry.");
    missing_credentials(
        "Missing key inputs argument! To use the Google AI API, provide (`api_key`) arguments or set the "
        "GOOGLE_API_KEY environment variable. To use the Google Cloud API, provide (`vertexai`, `project` & "
        "`location`) arguments.");
  }
  o.auth = AuthPolicy::key_header("x-goog-api-key", std::move(*key));
  return o;
}

// "scheme://host:port" of a URL, lower-cased, with the default port filled in; empty when the
// text is no absolute http(s) URL.
std::string origin_of(std::string_view url) {
  auto parsed = qorv_core::net::parse_uri(url);
  if (!parsed) return {};
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return {};
  std::string host(parsed->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (scheme == "https" ? "443" : "80");
  return scheme + "://" + host + ":" + port;
}

const json::value* first_candidate(const json::object& chunk) {
  const json::value* c = chunk.if_contains("candidates");
  if (c == nullptr || !c->is_array() || c->get_array().empty()) return nullptr;
  return &c->get_array()[0];
}

// True when the chunk ends the generation: a finish reason or a blocked prompt.
bool ends_generation(const json::value& chunk) {
  const json::object* o = chunk.if_object();
  if (o == nullptr) return false;
  if (const json::value* c = first_candidate(*o); c != nullptr && c->is_object()) {
    const json::value* reason = c->get_object().if_contains("finishReason");
    // A name, or its number where the enums are encoded as integers.
    if (reason != nullptr && ((reason->is_string() && !reason->get_string().empty()) || reason->is_number()))
      return true;
  }
  // A blocked prompt may come without candidates, so this is looked at even when there is no
  // finish reason. The key alone counts, whatever its value.
  const json::value* feedback = o->if_contains("promptFeedback");
  return feedback != nullptr && feedback->is_object() && feedback->get_object().contains("blockReason");
}

std::int64_t int_member(const json::value& v, std::string_view key) {
  // Absent, fractional and non-numeric members read as 0, so a caller who must tell them from a
  // real 0 checks first, as count_tokens() does.
  const json::object* o = v.if_object();
  const json::value* n = o ? o->if_contains(key) : nullptr;
  if (n != nullptr && n->is_int64()) return n->get_int64();
  if (n != nullptr && n->is_uint64()) return static_cast<std::int64_t>(n->get_uint64());
  return 0;
}

// Raises the error object a 200 reply or a stream frame carries.
void raise_embedded_error(const json::value& reply, const net::Headers& headers,
                          const std::vector<std::string>& credentials) {
  const json::object* o = reply.if_object();
  const json::value* error = o ? o->if_contains("error") : nullptr;
  if (error == nullptr || error->is_null()) return;
  // Without a usable code the error counts as 500, and so does a code below 400, which would not
  // name a failure: 429 stays 429, 200 becomes 500.
  int status = 500;
  if (const json::object* e = error->if_object())
    if (const json::value* code = e->if_contains("code"); code != nullptr && code->is_int64())
      status = static_cast<int>(code->get_int64());
  if (status < 400) status = 500;
  ProviderError raised = make_status_error(error_policy(), status, headers, json::serialize(reply), credentials);
  use_body_code(raised);
  error_policy().throw_error(std::move(raised));
}

// Leaves out '?', '#', '%' and ':', so a checked name can be put into a path unencoded without
// starting a query or a method suffix.
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@';
}

}  // namespace genai_client

std::string vertex_host(std::string_view location) {
  // The location goes in front for a region, in the middle for "us" and "eu", and nowhere for the
  // global host.
  if (location.empty() || location == "global") return "aiplatform.googleapis.com";
  if (location == "us" || location == "eu") return "aiplatform." + std::string(location) + ".rep.googleapis.com";
  return std::string(location) + "-aiplatform.googleapis.com";
}

void check_resource_name(std::string_view name, std::string_view what) {
  bool ok = !name.empty();
  std::size_t start = 0;
  // `<=` lets a trailing slash be seen: for "a/" the second round starts at 2, the size, finds an
  // empty segment and refuses the name. For "a/b" start goes 0, 2, 4 and the loop ends.
  while (ok && start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    ok = !segment.empty() && segment != "." && segment != "..";
    for (char c : segment) ok = ok && genai_client::name_char(c);
    start = end + 1;
  }
  if (!ok) throw_client_error("Invalid " + std::string(what) + " name: it must be a resource name such as 'files/abc-123'.");
}

Task<const json::value*> ContentStream::next() { co_return checked(co_await stream_.next_borrowed()); }

Task<ContentStream::Read> ContentStream::next_read() { co_return read(co_await stream_.next_data()); }

bool ContentStream::poll_read(Read& r) {
  std::optional<std::string_view> data;
  // False leaves `r` as it was: nothing has arrived yet. The end of the stream is a true result
  // with a null chunk.
  if (!stream_.poll_data(data)) return false;
  r = read(data);
  return true;
}

ContentStream::Read ContentStream::read(const std::optional<std::string_view>& data) {
  // Three outcomes: null with false is the end of the stream, null with true means the content is
  // in plain_parts_, and a pointer with false is a chunk parsed in full. A null chunk alone
  // therefore does not mean the end.
  if (!data) return {checked(nullptr), false};
  // The plain shape holds no error and nothing that finishes the generation: there is nothing to check.
  if (read_plain_chunk(*data, plain_parts_, plain_texts_)) return {nullptr, true};
  return {checked(&stream_.parse_data()), false};
}

namespace genai_client {

// The common chunk shape on the shared strict scanner; anything else is refused.
class PlainChunkShape {
 public:
  PlainChunkShape(std::string_view data, std::vector<ContentStream::PlainPart>& parts, std::vector<std::string>& texts)
      : s_(data), parts_(parts), texts_(texts) {}

  // Flattened: the shape's nested readers inline into one function.
  [[gnu::flatten]] bool chunk() {
    parts_.clear();
    bool candidates = false;
    // A key not listed here refuses the chunk and sends it to the full parse. That is how "error"
    // and "promptFeedback" still reach checked(); accepting either here would hide it.
    const bool ok = s_.object([&](std::string_view key, std::uint32_t& seen) {
      if (Scanner::is(key, "candidates")) {
        // At least one candidate: a chunk without one carries the usage to account.
        return Scanner::first(seen, 1) && s_.array([&] {
                 // Set by an element and not by the key, so an empty array leaves it false and the
                 // chunk is refused.
                 candidates = true;
                 return s_.object([this](std::string_view k, std::uint32_t& s) { return candidate_member(k, s); });
               });
      }
      if (Scanner::is(key, "modelVersion")) return Scanner::first(seen, 2) && s_.string(nullptr);
      if (Scanner::is(key, "responseId")) return Scanner::first(seen, 4) && s_.string(nullptr);
      if (Scanner::is(key, "createTime")) return Scanner::first(seen, 8) && s_.string(nullptr);
      if (Scanner::is(key, "usageMetadata")) return Scanner::first(seen, 16) && usage();
      return false;
    });
    if (!ok || !candidates || !s_.end()) return false;
    // Texts decoded with escapes are viewed only now that `texts_` no longer grows.
    for (std::size_t i = 0; i < parts_.size(); ++i)
      if (escaped_ & (std::uint64_t{1} << i)) parts_[i].text = texts_[i];
    return true;
  }

 private:
  using Scanner = strict_json::Scanner;
  Scanner s_;
  std::vector<ContentStream::PlainPart>& parts_;
  std::vector<std::string>& texts_;
  // The parts whose text was decoded into texts_ (escapes), by index.
  std::uint64_t escaped_ = 0;

  bool candidate_member(std::string_view key, std::uint32_t& seen) {
    // finishReason is not accepted, so the chunk that ends a generation is parsed in full and sets
    // finished_. Were it read here, a complete stream would end in StreamCutError.
    if (Scanner::is(key, "index")) return Scanner::first(seen, 1) && s_.integer(nullptr);
    if (Scanner::is(key, "content"))
      return Scanner::first(seen, 2) && s_.object([this](std::string_view k, std::uint32_t& s) {
               if (Scanner::is(k, "role")) return Scanner::first(s, 1) && s_.string(nullptr);
               if (Scanner::is(k, "parts"))
                 return Scanner::first(s, 2) && s_.array([this] {
                          ContentStream::PlainPart part;
                          const std::size_t at = parts_.size();
                          // A part past the escape mask goes the general way.
                          if (at == 64) return false;
                          // texts_ grows by one string at most and is not shrunk, so slot `at`
                          // exists and keeps its capacity for later chunks.
                          if (texts_.size() <= at) texts_.emplace_back();
                          std::string& scratch = texts_[at];
                          if (!s_.object([&](std::string_view pk, std::uint32_t& ps) {
                                if (Scanner::is(pk, "text")) {
                                  if (!Scanner::first(ps, 1) || !s_.text(part.text, scratch)) return false;
                                  // Only marked here, and viewed later: if texts_ grows for a
                                  // following part, its strings move, and the characters of a
                                  // short one move with it.
                                  if (!scratch.empty()) escaped_ |= std::uint64_t{1} << at;
                                  return true;
                                }
                                if (Scanner::is(pk, "thought")) return Scanner::first(ps, 2) && s_.boolean(part.thought);
                                if (Scanner::is(pk, "thoughtSignature")) return Scanner::first(ps, 4) && s_.string(nullptr);
                                // A part with other content, such as a function call, needs the
                                // full parse.
                                return false;
                              }))
                            return false;
                          parts_.push_back(part);
                          return true;
                        });
               return false;
             });
    return false;
  }

  // Token counts: integers, and lists of per-modality counts.
  bool usage() {
    return s_.object([this](std::string_view key, std::uint32_t&) {
      // Matched by ending, so promptTokenCount and a new counter of the same pattern both pass.
      // The values are checked and skipped, not kept.
      if (key.ends_with("Count")) return s_.integer(nullptr);
      if (key.ends_with("Details"))
        return s_.array([this] {
          return s_.object([this](std::string_view k, std::uint32_t&) {
            if (Scanner::is(k, "modality")) return s_.string(nullptr);
            if (Scanner::is(k, "tokenCount")) return s_.integer(nullptr);
            return false;
          });
        });
      return false;
    });
  }
};

}  // namespace genai_client

bool read_plain_chunk(std::string_view data, std::vector<ContentStream::PlainPart>& parts,
                      std::vector<std::string>& texts) {
  if (genai_client::PlainChunkShape(data, parts, texts).chunk()) return true;
  // A refusal can come halfway, with parts already stored; they must go, so that none is taken for
  // content beside the full parse.
  parts.clear();
  return false;
}

bool ContentStream::poll(const json::value*& chunk) {
  if (!stream_.poll_borrowed(chunk)) return false;
  chunk = checked(chunk);
  return true;
}

const json::value* ContentStream::checked(const json::value* chunk) {
  if (chunk == nullptr) {
    // A clean end after chunks of which none finished the generation: the body was cut short.
    if (!finished_ && stream_.count() > 0)
      throw net::StreamCutError("The stream ended before the generation finished.");
    return nullptr;
  }
  genai_client::raise_embedded_error(*chunk, stream_.headers(), credentials_);
  // Stays true once set, so a later chunk without a finish reason, such as one with usage counts,
  // does not undo it.
  if (!finished_ && genai_client::ends_generation(*chunk)) finished_ = true;
  return chunk;
}

GenAIClient::GenAIClient(ClientOptions options)
    : vertexai_(options.vertexai),
      express_(options.vertexai && !options.credentials && options.api_key.has_value()),
      project_(options.project.value_or("")),
      location_(options.location.value_or("")),
      api_(genai_client::api_options(options)) {
  // Application default credentials may name the project.
  if (project_.empty() && options.project) project_ = *options.project;
  // Express mode has no project or location in its paths. Otherwise model_path() adds the project
  // unencoded, hence the name check.
  if (vertexai_ && !express_) {
    if (project_.empty()) genai_client::missing_credentials("Vertex AI needs a project. Provide `project` and retry.");
    check_resource_name(project_, "project");
    if (location_.empty()) location_ = "global";
  }
}

std::shared_ptr<GenAIClient> GenAIClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "Google Gen AI client");
  ClientOptions o;
  o.api_key = in.optional_text("api_key");
  o.vertexai = in.optional_flag("vertexai").value_or(false);
  o.credentials = in.optional_object<utils::ServiceAccountCredentials>("credentials", "service account credentials");
  o.project = in.optional_text("project");
  o.location = in.optional_text("location");
  if (auto http_options = in.optional_map("http_options")) {
    utils::SettingsReader h(*http_options, "Google Gen AI http_options");
    o.timeout_ms = h.optional_number("timeout");
    o.base_url = h.optional_text("base_url");
    h.finish();
  }
  // Read after http_options, so the top-level base_url wins when both are given.
  if (auto base = in.optional_text("base_url")) o.base_url = std::move(base);
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  in.finish();
  return std::make_shared<GenAIClient>(std::move(o));
}

std::string GenAIClient::model_path(std::string_view model, std::string_view method) const {
  // The name is checked first since it is added unencoded. For model "m" and ":countTokens" the
  // Developer API gets ".../models/m:countTokens", express mode
  // ".../publishers/google/models/m:countTokens", and Vertex with a project the same with
  // "projects/p/locations/global/" in front of "publishers" when no location was set.
  check_resource_name(model, "model");
  std::string path;
  if (!vertexai_) {
    path = "/" + std::string(GENAI_API_VERSION) + "/";
    if (!model.starts_with("models/") && !model.starts_with("tunedModels/")) path += "models/";
  } else if (model.starts_with("projects/")) {
    // A full resource name already holds its project and location, so nothing but the version goes
    // in front.
    path = "/" + std::string(VERTEX_API_VERSION) + "/";
  } else {
    path = "/" + std::string(VERTEX_API_VERSION) + "/";
    if (!express_) path += "projects/" + project_ + "/locations/" + location_ + "/";
    if (!model.starts_with("publishers/")) path += "publishers/google/models/";
  }
  path.append(model).append(method);
  return path;
}

Task<json::value> GenAIClient::generate_content(std::string_view model, const json::array& contents,
                                                const json::object& config) {
  const std::string path = model_path(model, ":generateContent");
  json::object body = build_generate_request(contents, config);
  // Sending and parsing are separate steps here, where post_json() would return just the JSON,
  // because raise_embedded_error() needs the response headers.
  net::HttpResponse response = co_await api_.send(api_.prepare("POST", path, &body));
  json::value reply = api_.parse_reply(response);
  genai_client::raise_embedded_error(reply, response.headers, api_.credentials());
  co_return reply;
}

Task<ContentStream> GenAIClient::generate_content_stream(std::string_view model, const json::array& contents,
                                                         const json::object& config) {
  const std::string path = model_path(model, ":streamGenerateContent");
  json::object body = build_generate_request(contents, config);
  // Asks for server-sent events, the framing that the SseOptions below are for; extra_query goes
  // into the URL, not the body.
  body["extra_query"] = json::object{{"alt", "sse"}};
  co_return ContentStream(co_await api_.post_stream(path, std::move(body), net::SseOptions{}), api_.credentials());
}

Task<std::int64_t> GenAIClient::count_tokens(std::string_view model, const json::array& contents) {
  const std::string path = model_path(model, ":countTokens");
  json::object body{{"contents", contents}};
  net::HttpResponse response = co_await api_.send(api_.prepare("POST", path, &body));
  json::value reply = api_.parse_reply(response);
  const json::object* o = reply.if_object();
  const json::value* total = o ? o->if_contains("totalTokens") : nullptr;
  // Boost.JSON parses an integer too large for int64 as uint64, so both types are accepted. After
  // this check a 0 from int_member() is a real count.
  if (total == nullptr || !(total->is_int64() || total->is_uint64()))
    error_policy().throw_error(make_response_validation_error(error_policy(), response.status, response.headers,
                                                              "The reply has no integer totalTokens."));
  co_return genai_client::int_member(reply, "totalTokens");
}

Task<json::value> GenAIClient::get_model(std::string_view model) {
  co_return co_await api_.get_json(model_path(model, ""));
}

Task<json::value> GenAIClient::upload_file(std::string data, std::string mime_type,
                                           std::optional<std::string> display_name) {
  if (vertexai_) throw_client_error("The files service is only available on the Gemini Developer API.");
  json::object file;
  if (display_name) file["displayName"] = *display_name;
  if (!mime_type.empty()) file["mimeType"] = mime_type;
  json::value reply = co_await resumable_upload("/upload/" + std::string(GENAI_API_VERSION) + "/files",
                                                json::object{{"file", std::move(file)}}, std::move(data),
                                                std::move(mime_type));
  // Unwraps {"file": {...}}; a reply of another shape is returned as it came.
  if (const json::object* o = reply.if_object(); o != nullptr && o->contains("file") && o->at("file").is_object())
    co_return o->at("file");
  co_return reply;
}

Task<json::value> GenAIClient::resumable_upload(std::string_view path, json::object metadata, std::string data,
                                                std::string mime_type) {
  // Step one sends just the metadata and announces the size and type of the bytes; the reply names
  // the URL for step two.
  net::HttpRequest start = api_.prepare("POST", path, &metadata);
  start.headers.set("X-Goog-Upload-Protocol", "resumable");
  start.headers.set("X-Goog-Upload-Command", "start");
  start.headers.set("X-Goog-Upload-Header-Content-Length", std::to_string(data.size()));
  if (!mime_type.empty()) start.headers.set("X-Goog-Upload-Header-Content-Type", mime_type);
  net::HttpResponse started = co_await api_.send(std::move(start));
  // An unreadable URL has an empty origin and is refused by itself, since two empty origins would
  // compare equal.
  const auto upload_url = started.headers.get("X-Goog-Upload-URL");
  if (!upload_url || upload_url->empty())
    error_policy().throw_error(make_response_validation_error(error_policy(), started.status, started.headers,
                                                              "The upload start reply has no upload URL."));
  // The key goes along, so the URL must stay on the service's own origin.
  if (genai_client::origin_of(*upload_url).empty() ||
      genai_client::origin_of(*upload_url) != genai_client::origin_of(api_.base_url()))
    throw_client_error("The upload URL the service returned is not on the service's origin.");
  // Prepared with an empty path to get the client's authentication headers, then pointed at the
  // returned URL.
  net::HttpRequest upload = api_.prepare("POST", "", nullptr);
  upload.url = *upload_url;
  // Replaces the client's default application/json, which would mislabel the bytes.
  upload.headers.set("Content-Type", mime_type.empty() ? "application/octet-stream" : mime_type);
  upload.headers.set("X-Goog-Upload-Command", "upload, finalize");
  upload.headers.set("X-Goog-Upload-Offset", "0");
  upload.body = std::move(data);
  co_return api_.parse_reply(co_await api_.send(std::move(upload)));
}

Task<json::value> GenAIClient::get_file(std::string_view name) {
  if (vertexai_) throw_client_error("The files service is only available on the Gemini Developer API.");
  // The prefix is added before the check, so "abc" and "files/abc" lead to the same file.
  const std::string full = name.starts_with("files/") ? std::string(name) : "files/" + std::string(name);
  check_resource_name(full, "file");
  co_return co_await api_.get_json("/" + std::string(GENAI_API_VERSION) + "/" + full);
}

Task<json::value> GenAIClient::list_files(std::optional<std::int64_t> page_size, std::optional<std::string> page_token) {
  if (vertexai_) throw_client_error("The files service is only available on the Gemini Developer API.");
  json::object query;
  if (page_size) query["pageSize"] = std::to_string(*page_size);
  if (page_token) query["pageToken"] = *page_token;
  json::object params{{"extra_query", std::move(query)}};
  net::HttpRequest request = api_.prepare("GET", "/" + std::string(GENAI_API_VERSION) + "/files", &params);
  // The params object is there to carry extra_query; the GET itself goes out without a body.
  request.body.clear();
  co_return api_.parse_reply(co_await api_.send(std::move(request)));
}

Task<void> GenAIClient::delete_file(std::string_view name) {
  if (vertexai_) throw_client_error("The files service is only available on the Gemini Developer API.");
  const std::string full = name.starts_with("files/") ? std::string(name) : "files/" + std::string(name);
  check_resource_name(full, "file");
  // No body is sent, and the reply is dropped unread.
  co_await api_.send(api_.prepare("DELETE", "/" + std::string(GENAI_API_VERSION) + "/" + full, nullptr));
}

}  // namespace qorv_zavodizod::provider_clients::google
