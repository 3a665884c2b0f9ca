/*
 * Sends signed requests to AWS Bedrock and turns the replies, whole or streamed, into JSON values
 * or AWS-style errors. Settings pass through from_kwargs and api_options into the options of api_,
 * which prepares and sends each request. Single-reply operations end in call_json, while
 * converse_stream hands an open stream to a ConverseStream. Its caller pulls with poll and next
 * for JSON events, or with poll_read and next_read, which spare plain text deltas the JSON tree.
 * Both pairs advance the same source, event count and current event without a lock, so one stream
 * serves one reader at a time.
 */
#include "provider_clients/aws/bedrock_client.hpp"

#include <algorithm>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "provider_clients/api_key.hpp"
#include "provider_clients/aws/endpoints.hpp"
#include "provider_clients/strict_json_scanner.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "utils/settings_reader.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::provider_clients::aws {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace bedrock_client_detail {

constexpr std::string_view kEventStreamType = "application/vnd.amazon.eventstream";
// First block of an event's arena: a text delta and its wrapper fit in one.
constexpr std::size_t kEventArenaBytes = 512;

// Takes parts out of `o` by move, so the options must not be used again afterwards.
ApiClientOptions api_options(BedrockClientOptions& o) {
  // Checked here as well as in runtime_client_kwargs, because a client can also be built straight
  // from options, and the region becomes part of the default host name.
  if (!valid_region(o.region_name))
    throw make_local_error("InvalidRegionError",
                           "Provided region_name '" + o.region_name + "' doesn't match a supported format.");
  if (o.service_name != RUNTIME_SERVICE && o.service_name != CONTROL_SERVICE)
    throw make_local_error("UnknownServiceError", "Unknown service: '" + o.service_name +
                                                      "'. Valid service names are: bedrock, bedrock-runtime");
  if (!o.credentials.region) o.credentials.region = o.region_name;
  // The credential lookups share the request client unless they have one of their own. This has to
  // precede the move into a.http_client below, which takes the pointer out of `o`.
  if (!o.credential_endpoints.http_client) o.credential_endpoints.http_client = o.http_client;
  const std::string_view service_id = o.service_name == RUNTIME_SERVICE ? "Bedrock Runtime" : "Bedrock";
  // Both halves must be present and non-empty. One half alone does not count as the caller's own
  // credentials, so a custom endpoint is then held to the rule for chain credentials.
  const bool given_keys = o.credentials.access_key_id && !o.credentials.access_key_id->empty() &&
                          o.credentials.secret_access_key && !o.credentials.secret_access_key->empty();
  auto credentials = credential_chain(o.credentials, o.credential_endpoints);
  // The chain's credentials sign only for AWS's own hosts and the endpoints the environment names.
  if (o.endpoint_url && !given_keys && !chain_credentials_go_to(*o.endpoint_url, service_id)) {
    // Showing the origin alone keeps user-info, path and query of the endpoint out of the message;
    // it is empty when the endpoint is no http(s) URL.
    const std::string origin = url_origin(*o.endpoint_url);
    throw make_local_error(
        "NoCredentialsError",
        "Unable to locate credentials for " + (origin.empty() ? std::string("the given endpoint_url") : "'" + origin + "'") +
            ": credentials of the environment, the shared files and the metadata services sign only requests over "
            "https to AWS's own hosts (amazonaws.com and api.aws names) and to the endpoints AWS_ENDPOINT_URL names. "
            "Pass aws_access_key_id and aws_secret_access_key for this endpoint and retry.");
  }
  ApiClientOptions a;
  if (o.endpoint_url)
    a.base_url = *o.endpoint_url;
  else if (auto configured = configured_endpoint(service_id))
    a.base_url = std::move(*configured);
  else
    a.base_url = "https://" + o.service_name + "." + o.region_name + ".amazonaws.com";
  a.timeout = o.timeout ? o.timeout : std::optional<double>(DEFAULT_TIMEOUT_SECONDS);
  a.http_client = std::move(o.http_client);
  a.caller_headers = std::move(o.default_headers);
  a.auth = signing_policy(std::move(credentials), o.region_name, std::string(SIGNING_NAME));
  a.errors = error_policy();
  a.name = "Bedrock";
  return a;
}

[[noreturn]] void unknown_member(std::string_view name) {
  // Built from converse_members, so the message follows that list when it changes. modelId is
  // written in front by hand because it travels in the path and is no body member.
  std::string names;
  for (const auto m : converse_members()) {
    if (!names.empty()) names += ", ";
    names += m;
  }
  throw make_local_error("ParamValidationError", "Parameter validation failed:\nUnknown parameter in input: \"" +
                                                     std::string(name) + "\", must be one of: modelId, " + names);
}

[[noreturn]] void not_json(int status, const net::Headers& headers, std::string_view what) {
  throw AwsError(make_response_validation_error(error_policy(), status, headers, what));
}

// One path segment as the SDK sends it: the kit's segment with ":" and "@" encoded too (":" of a
// model id as %3A, "/" of an ARN as %2F).
std::string label_segment(std::string_view id) {
  // Other characters pass unchanged, the "%" of an existing escape included, so what path_segment
  // encoded is not encoded twice.
  std::string out;
  for (const char c : path_segment(id)) {
    if (c == ':')
      out += "%3A";
    else if (c == '@')
      out += "%40";
    else
      out += c;
  }
  return out;
}

// For example, "vendor.model-v1:0" with "converse" gives "/model/vendor.model-v1%3A0/converse". An
// empty id is refused because it would leave an empty path segment.
std::string model_path(std::string_view model_id, std::string_view action) {
  if (model_id.empty())
    throw make_local_error("ParamValidationError",
                           "Parameter validation failed:\nInvalid length for parameter modelId, value: 0, valid min "
                           "length: 1");
  return "/model/" + label_segment(model_id) + "/" + std::string(action);
}

}  // namespace bedrock_client_detail

using namespace bedrock_client_detail;

utils::AnyMap runtime_client_kwargs(const std::optional<utils::AnyMap>& model_kwargs, const std::string& region_name,
                                    const std::optional<std::string>& access_key_id,
                                    const std::optional<std::string>& secret_access_key) {
  // The region becomes a host name: refuse one that is no host label before any call.
  if (!valid_region(region_name))
    throw exceptions::ZavodizodValueError("Provided region_name '" + region_name +
                                          "' doesn't match a supported format. Use an AWS region name such as "
                                          "'us-east-1' and retry.");
  // A copy: the caller's map is never written into.
  utils::AnyMap kwargs = model_kwargs.value_or(utils::AnyMap{});
  // Service and region replace whatever the map held, since the region checked above must be the
  // one in use. The two keys below only fill gaps: a key already in model_kwargs wins over the
  // argument.
  kwargs.set("service_name", utils::Value(std::string(RUNTIME_SERVICE)));
  kwargs.set("region_name", utils::Value(region_name));
  if (access_key_id && !kwargs.contains("aws_access_key_id"))
    kwargs.set("aws_access_key_id", utils::Value(*access_key_id));
  if (secret_access_key && !kwargs.contains("aws_secret_access_key"))
    kwargs.set("aws_secret_access_key", utils::Value(*secret_access_key));
  return kwargs;
}

std::shared_ptr<RuntimeClientSlot> RuntimeClientSlot::for_kwargs(const utils::AnyMap& kwargs) {
  const auto given_text = [&](std::string_view name) {
    const utils::Value* v = kwargs.find(name);
    return v != nullptr && v->is_string() && !v->as_string().empty();
  };
  // A client is kept between calls when the caller supplies both the HTTP client and a full key
  // pair. In every other case the null result makes client_for_call build a client for each call.
  const utils::Value* http = kwargs.find("http_client");
  if (http == nullptr || !http->is_object() || !given_text("aws_access_key_id") || !given_text("aws_secret_access_key"))
    return nullptr;
  return std::make_shared<RuntimeClientSlot>();
}

// The flag in the result is true when the client was made for this call alone and false when it
// belongs to the slot, where other calls may be using it.
std::pair<std::shared_ptr<BedrockClient>, bool> RuntimeClientSlot::client_for_call(RuntimeClientSlot* slot,
                                                                                   const utils::AnyMap& kwargs) {
  if (slot == nullptr) return {BedrockClient::from_kwargs(kwargs), true};
  // Held while the client is built, so that simultaneous first calls end up with one client. If
  // building throws, client_ stays null and the next call tries again.
  std::lock_guard lock(slot->mutex_);
  // Once a client exists `kwargs` is no longer looked at, so a slot must be used with the same
  // settings throughout.
  if (!slot->client_) slot->client_ = BedrockClient::from_kwargs(kwargs);
  return {slot->client_, false};
}

// Accepts what can stand as a single lower-case DNS label, at most 63 characters long: "us-east-1"
// passes, while "US-East-1", "us.east" and "-east" fail. Without dots, slashes or colons a region
// cannot change the host it is put into.
bool valid_region(std::string_view region) noexcept {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') return false;
  for (const char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Both converse and converse_stream check the top-level request members against this list, so a
// new member must be added here before either will send it.
const std::vector<std::string_view>& converse_members() {
  static const std::vector<std::string_view> members{
      "messages",       "system",          "inferenceConfig", "toolConfig",
      "guardrailConfig", "additionalModelRequestFields", "promptVariables",
      "additionalModelResponseFieldPaths", "requestMetadata", "performanceConfig", "serviceTier", "outputConfig"};
  return members;
}

// `options` is the constructor's own copy, which is why api_options may move parts out of it.
BedrockClient::BedrockClient(BedrockClientOptions options) : api_(api_options(options)) {}

std::shared_ptr<BedrockClient> BedrockClient::from_kwargs(const utils::AnyMap& kwargs) {
  BedrockClientOptions o;
  // Wrong setting types surface as TypeError and are reported in the SDK's validation form; errors
  // of other types pass through unchanged.
  try {
    utils::SettingsReader in(kwargs, "Bedrock client");
    if (auto s = in.optional_text("service_name")) o.service_name = *s;
    const auto region = in.optional_text("region_name");
    o.endpoint_url = in.optional_text("endpoint_url");
    o.credentials.access_key_id = in.optional_text("aws_access_key_id");
    o.credentials.secret_access_key = in.optional_text("aws_secret_access_key");
    o.credentials.session_token = in.optional_text("aws_session_token");
    o.credentials.profile = in.optional_text("profile_name");
    // The profile has to be read before this line because the region may come from it. The default
    // region applies when neither the setting nor the lookup gives one.
    o.region_name = resolve_region(region, o.credentials.profile).value_or(std::string(DEFAULT_REGION));
    o.timeout = in.optional_number("timeout");
    o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
    in.finish();
  } catch (const qorv_core::TypeError& e) {
    throw make_local_error("ParamValidationError", std::string("Parameter validation failed:\n") + e.what());
  }
  return std::make_shared<BedrockClient>(std::move(o));
}

net::HttpRequest BedrockClient::post(std::string path, std::string body, std::string_view content_type,
                                     std::string_view accept) const {
  net::HttpRequest r = api_.prepare("POST", path, nullptr);
  r.body = std::move(body);
  r.headers.set("Content-Type", std::string(content_type));
  r.headers.set("Accept", std::string(accept));
  return r;
}

Task<json::value> BedrockClient::call_json(std::string_view operation, net::HttpRequest request) {
  std::vector<std::string> sent;  // the request's own signature among them
  // The unchecked send also returns error statuses, so the service's own error can be built from
  // the body. `sent` collects the request's credentials, which make_client_error needs to keep
  // them out of the text.
  const net::HttpResponse response = co_await api_.send_unchecked(std::move(request), &sent);
  if (response.status >= 400) throw make_client_error(operation, response.status, response.headers, response.body, sent);
  json::error_code ec;
  json::value reply = api_.read_reply(response, ec);
  // Valid JSON of another kind, such as an array, is refused along with unparsable text, so
  // callers can rely on getting an object.
  if (ec || !reply.is_object()) not_json(response.status, response.headers, "The response body is not a JSON object.");
  co_return reply;
}

// Unknown members are refused before anything is sent. `model_id` is a view and the coroutine
// copies only the view, so the caller's text must live until the task has run.
Task<json::value> BedrockClient::converse(std::string_view model_id, json::object request) {
  for (const auto& kv : request)
    if (std::find(converse_members().begin(), converse_members().end(), kv.key()) == converse_members().end())
      unknown_member(kv.key());
  co_return co_await call_json(
      "Converse", post(model_path(model_id, "converse"), json::serialize(request), "application/json", "application/json"));
}

Task<ConverseStream> BedrockClient::converse_stream(std::string_view model_id, json::object request) {
  for (const auto& kv : request)
    if (std::find(converse_members().begin(), converse_members().end(), kv.key()) == converse_members().end())
      unknown_member(kv.key());
  std::vector<std::string> sent;  // the request's own signature among them
  net::HttpStream stream = co_await api_.open_stream_unchecked(post(model_path(model_id, "converse-stream"),
                                                                    json::serialize(request), "application/json",
                                                                    std::string(kEventStreamType)),
                                                               &sent);
  const int status = stream.status();
  if (status >= 400) {
    const net::Headers headers = stream.headers();
    // Stays empty if the connection fails during the read; the error is then built from status and
    // headers alone.
    std::string body;
    try {
      body = co_await api_.read_body(stream);
    } catch (const net::NetworkError&) {
      // The status says enough.
    }
    throw make_client_error("ConverseStream", status, headers, body, sent);
  }
  // The Content-Type is not relied on: a body that does not frame as an event stream fails at its
  // first message.
  // Exception and error messages end the stream with the service's error.
  auto on_other = [status, credentials = sent](const EventMessage& message) {
    // Exceptions name their type in a header and carry details in the payload, whereas errors
    // carry both code and text in headers. The callback lives on in the source after this
    // coroutine ends, so it holds its own copies of the status and credentials.
    if (message.text(":message-type") == "exception")
      throw make_stream_error("ConverseStream", message.text(":exception-type"), message.payload, true, status,
                              credentials);
    throw make_stream_error("ConverseStream", message.text(":error-code"), message.text(":error-message"), false,
                            status, credentials);
  };
  // Copied in a statement of its own because the stream is moved in the next one, and the order in
  // which call arguments are evaluated is not fixed.
  net::Headers headers = stream.headers();
  co_return ConverseStream(EventStreamSource(std::move(stream), std::move(on_other)), status, std::move(headers),
                           std::move(sent));
}

// The body goes out exactly as given, without a member check, but the reply must still be a JSON
// object whatever `accept` asks for.
Task<json::value> BedrockClient::invoke_model(std::string_view model_id, std::string body,
                                              std::string_view content_type, std::string_view accept) {
  co_return co_await call_json("InvokeModel", post(model_path(model_id, "invoke"), std::move(body), content_type, accept));
}

Task<json::value> BedrockClient::get_inference_profile(std::string_view identifier) {
  if (identifier.empty())
    throw make_local_error("ParamValidationError",
                           "Parameter validation failed:\nInvalid length for parameter inferenceProfileIdentifier, "
                           "value: 0, valid min length: 1");
  // An identifier may be an ARN; encoding its slashes keeps it a single path segment.
  net::HttpRequest r = api_.prepare("GET", "/inference-profiles/" + label_segment(identifier), nullptr);
  r.headers.set("Accept", "application/json");
  co_return co_await call_json("GetInferenceProfile", std::move(r));
}

// ---------------------------------------------------------------- stream

ConverseStream::ConverseStream(EventStreamSource source, int status, net::Headers headers,
                               std::vector<std::string> credentials)
    : source_(std::move(source)), status_(status), headers_(std::move(headers)), credentials_(std::move(credentials)) {}

const json::value* ConverseStream::wrap(const net::Frame& frame) {
  // Raised before parsing, so even a malformed event marks the response as a real event stream for
  // guarded.
  ++count_;
  // Each event lives in one arena of its own, freed at once when no value holds it any more
  // (copies of its members share it).
  const json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>(kEventArenaBytes);
  // An event without data becomes an empty object. A frame "messageStop" with
  // {"stopReason":"end_turn"} ends up as {"messageStop":{"stopReason":"end_turn"}}.
  json::value body = json::object(arena);
  if (!frame.data.empty()) {
    json::error_code ec;
    // The parser is reused between events; resetting it clears any earlier failure and makes the
    // new value allocate from this event's arena.
    parser_->reset(arena);
    parser_->write(frame.data, ec);
    if (!ec) body = parser_->release();
    if (ec || !body.is_object()) throw net::StreamDataError("A stream event is not a JSON object.");
  }
  json::object event(arena);
  event.reserve(1);
  // Body and event use the same arena, so this moves the tree instead of copying it.
  event.emplace(frame.name, std::move(body));
  // Replaces the previous event, so a pointer returned earlier is valid only until the next call
  // of wrap. A caller that needs the event longer must copy it.
  event_.emplace(std::move(event));
  return &*event_;
}

template <class F>
auto ConverseStream::guarded(F step) -> decltype(step()) {
  // Runs one read step and restates transport failures as the SDK's error kinds, with the original
  // as the nested cause. Other exceptions pass through, including the service errors thrown by the
  // stream's callback.
  std::exception_ptr failure;
  std::string kind;
  try {
    return step();
  } catch (const EventStreamError&) {
    // A framing failure before any event means the body was never an event stream, so it is
    // reported as an invalid response. After the first event the same failure counts as a broken
    // stream.
    if (count_ == 0) {
      source_.close();
      throw AwsError(make_response_validation_error(error_policy(), status_, headers_,
                                                    "The response to ConverseStream is not an event stream."));
    }
    failure = std::current_exception();
    kind = "ResponseStreamingError";
  } catch (const net::StreamCutError&) {
    failure = std::current_exception();
    kind = "ConnectionClosedError";
  } catch (const net::TransportTimeoutError&) {
    failure = std::current_exception();
    kind = "ReadTimeoutError";
  }
  try {
    // throw_with_nested takes the exception being handled as the cause, so the stored one is
    // thrown again to make it current. This lets the three handlers above share one exit.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::throw_with_nested(make_local_error(kind, e.what()));
  }
}

bool read_plain_block_delta(std::string_view payload, std::string_view& text, std::string& scratch) {
  using strict_json::Scanner;
  {
    // The service's compact form of a text delta, matched byte for byte.
    Scanner s(payload);
    // The optional "p" member is checked as a string and dropped.
    // {"contentBlockIndex":0,"delta":{"text":"Hi"},"p":"ab"} matches here and gives "Hi".
    if (s.exact(R"({"contentBlockIndex":)") && s.integer(nullptr) && s.exact(R"(,"delta":{"text":)") &&
        s.text(text, scratch) && s.exact("}") && (s.exact("}") || (s.exact(R"(,"p":)") && s.string(nullptr) && s.exact("}"))) &&
        s.end())
      return true;
  }
  // Any other spelling of the shape, member by member.
  Scanner s(payload);
  // The compact attempt may have set `text` before it failed, so it is cleared and a new scanner
  // starts again from the beginning.
  text = {};
  bool delta = false;
  // Reasoning content is checked for shape but not handed over, so a delta holding nothing else
  // succeeds with an empty text.
  auto reasoning = [&](std::string_view key, std::uint32_t& seen) {
    if (Scanner::is(key, "text")) return Scanner::first(seen, 1) && s.string(nullptr);
    if (Scanner::is(key, "signature")) return Scanner::first(seen, 2) && s.string(nullptr);
    return false;
  };
  auto delta_member = [&](std::string_view key, std::uint32_t& seen) {
    if (Scanner::is(key, "text")) return Scanner::first(seen, 1) && s.text(text, scratch);
    if (Scanner::is(key, "reasoningContent")) return Scanner::first(seen, 2) && s.object(reasoning);
    return false;
  };
  // Each known member has its own bit in `seen` to mark its first appearance. An unknown key fails
  // the scan, which sends the event to the full parser and so loses nothing.
  const bool ok = s.object([&](std::string_view key, std::uint32_t& seen) {
    if (Scanner::is(key, "contentBlockIndex")) return Scanner::first(seen, 1) && s.integer(nullptr);
    if (Scanner::is(key, "p")) return Scanner::first(seen, 2) && s.string(nullptr);
    if (Scanner::is(key, "delta")) return (delta = Scanner::first(seen, 4)) && s.object(delta_member);
    return false;
  });
  // The delta is required, the block index is not, and no further data may follow the object.
  return ok && delta && s.end();
}

ConverseStream::Read ConverseStream::read(const std::optional<net::Frame>& frame) {
  if (!frame) return {};
  if (frame->name == "contentBlockDelta") {
    Read r{.plain = true};
    // A delta of any other shape falls through to wrap, so each event is counted once on either
    // path. The text may lie in plain_text_, which the next delta reuses, so it must be taken
    // before reading on.
    if (read_plain_block_delta(frame->data, r.text, plain_text_)) {
      ++count_;
      return r;
    }
  }
  return {.event = wrap(*frame)};
}

bool ConverseStream::poll_read(Read& r) {
  std::optional<net::Frame> frame;
  // False means no frame is ready yet and leaves `r` untouched. The end of the stream returns true
  // with an empty Read.
  if (!guarded([&] { return source_.poll_frame(frame); })) return false;
  r = read(frame);
  return true;
}

Task<std::optional<net::Frame>> ConverseStream::guarded_next_frame() {
  std::optional<net::Frame> frame;
  std::exception_ptr failure;
  try {
    frame = co_await source_.next_frame();
  } catch (...) {
    // co_await is not allowed inside a catch handler, and guarded takes a plain step, so the
    // failure is stored and thrown again inside guarded. Awaited reads thus report the same errors
    // as polled ones.
    failure = std::current_exception();
  }
  if (failure) guarded([&]() -> bool { std::rethrow_exception(failure); });
  co_return frame;
}

Task<ConverseStream::Read> ConverseStream::next_read() {
  Read r;
  // Takes a frame that is already there without suspending; awaiting the source is left for when
  // there is none.
  if (poll_read(r)) co_return r;
  const std::optional<net::Frame> frame = co_await guarded_next_frame();
  co_return read(frame);
}

bool ConverseStream::poll(const json::value*& event) {
  std::optional<net::Frame> frame;
  if (!guarded([&] { return source_.poll_frame(frame); })) return false;
  // A null event with a true result is the end of the stream. wrap runs outside guarded, so its
  // StreamDataError reaches the caller unchanged.
  event = frame ? wrap(*frame) : nullptr;
  return true;
}

Task<const json::value*> ConverseStream::next() {
  const json::value* event = nullptr;
  if (poll(event)) co_return event;
  const std::optional<net::Frame> frame = co_await guarded_next_frame();
  co_return frame ? wrap(*frame) : nullptr;
}

}  // namespace qorv_zavodizod::provider_clients::aws
