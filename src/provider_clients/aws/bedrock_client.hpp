// Client of the Bedrock Runtime (Converse, ConverseStream, InvokeModel) and of the Bedrock control
// API's inference-profile lookup, signed with SigV4 over the shared ApiClient. Never retries.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../api_client.hpp"
#include "provider_clients/aws/credentials.hpp"
#include "provider_clients/aws/errors.hpp"
#include "provider_clients/aws/event_stream.hpp"
#include "qorv_core/json_parse.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::aws {

inline constexpr std::string_view RUNTIME_SERVICE = "bedrock-runtime";
inline constexpr std::string_view CONTROL_SERVICE = "bedrock";
// The name requests of both services are signed under.
inline constexpr std::string_view SIGNING_NAME = "bedrock";
inline constexpr std::string_view DEFAULT_REGION = "us-east-1";
// Seconds per connect or read when no timeout is given.
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 60.0;

struct BedrockClientOptions {
  // "bedrock-runtime" or "bedrock" (the control API).
  std::string service_name = std::string(RUNTIME_SERVICE);
  std::string region_name = std::string(DEFAULT_REGION);
  // None: AWS_ENDPOINT_URL_BEDROCK_RUNTIME (AWS_ENDPOINT_URL_BEDROCK for the control API), else
  // AWS_ENDPOINT_URL, else https://<service>.<region>.amazonaws.com. Without a given key pair,
  // only AWS's own hosts and those endpoints are signed for (see chain_credentials_go_to).
  std::optional<std::string> endpoint_url{};
  CredentialArgs credentials{};
  // Where temporary credentials are fetched; its transport defaults to `http_client`.
  CredentialEndpoints credential_endpoints{};
  std::optional<double> timeout{};
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  // Sent (and signed) with every request.
  qorv_core::net::Headers default_headers{};
};

// The events of one ConverseStream response, each as a one-member map {<event type>: <body>}.
class ConverseStream {
 public:
  ConverseStream() = default;
  ConverseStream(EventStreamSource source, int status, qorv_core::net::Headers headers,
                 std::vector<std::string> credentials);

  // The next event, valid until the next call; null at the end of the stream. An exception
  // message throws its "botocore.exceptions.EventStreamError"; a body whose first message does not
  // frame throws the response-validation error, malformed framing later
  // "botocore.exceptions.ResponseStreamingError"; a body cut inside a message throws
  // "botocore.exceptions.ConnectionClosedError"; an event whose payload is not a JSON object
  // qorv_core::net::StreamDataError.
  qorv_core::Task<const boost::json::value*> next();
  // As next() for an event already buffered, without suspending: true with the event (null at the
  // end) when the answer needs no read, false when next() must be awaited.
  bool poll(const boost::json::value*& event);
  void close() { source_.close(); }

  // One read of next_read() or poll_read(): the end (neither set), an event's document, or a
  // "contentBlockDelta" of the common shape read without a document.
  struct Read {
    const boost::json::value* event = nullptr;
    bool plain = false;
    // A plain delta's text (empty for a reasoning delta); valid until the next read.
    std::string_view text;
  };
  // As next() and poll(), but a block delta holding only its block index, the padding and a delta
  // of text or of reasoning text and signature is read without a document.
  qorv_core::Task<Read> next_read();
  bool poll_read(Read& read);

 private:
  const boost::json::value* wrap(const qorv_core::net::Frame& frame);
  Read read(const std::optional<qorv_core::net::Frame>& frame);
  // Runs a step of the source with its failures in the SDK's names.
  template <class F>
  auto guarded(F step) -> decltype(step());
  // The next frame from the network, its failure translated as guarded() does.
  qorv_core::Task<std::optional<qorv_core::net::Frame>> guarded_next_frame();

  EventStreamSource source_;
  int status_ = 200;
  qorv_core::net::Headers headers_;
  std::vector<std::string> credentials_;
  std::size_t count_ = 0;
  std::unique_ptr<qorv_core::JsonParser> parser_ = std::make_unique<qorv_core::JsonParser>();
  std::optional<boost::json::value> event_;
  // Decoded text of a plain delta that holds escapes.
  std::string plain_text_;
};

// Reads the payload of a "contentBlockDelta" of the common shape that ConverseStream::next_read()
// reads without a document: its text (empty for a reasoning delta), decoded into `scratch` when it
// holds escapes; false for any other payload.
bool read_plain_block_delta(std::string_view payload, std::string_view& text, std::string& scratch);

class BedrockClient {
 public:
  // Selects the credential source (see credential_chain; temporary credentials are fetched at the
  // first request) and checks the region as a host label
  // ("botocore.exceptions.InvalidRegionError"). An endpoint_url the chain's credentials may not
  // sign for throws "botocore.exceptions.NoCredentialsError" naming the key pair to pass.
  explicit BedrockClient(BedrockClientOptions options);
  // From client arguments: "service_name", "region_name", "endpoint_url", "aws_access_key_id",
  // "aws_secret_access_key", "aws_session_token", "profile_name", "timeout" and "http_client" (an
  // object leaf holding a qorv_core::net::HttpClient). Without "region_name" the region is
  // resolve_region's, else DEFAULT_REGION. Any other name throws
  // "botocore.exceptions.ParamValidationError".
  static std::shared_ptr<BedrockClient> from_kwargs(const utils::AnyMap& kwargs);

  BedrockClient(const BedrockClient&) = delete;
  BedrockClient& operator=(const BedrockClient&) = delete;

  // POST /model/{modelId}/converse. `request` holds the Converse members besides the model id;
  // an unknown member throws "botocore.exceptions.ParamValidationError" before anything is sent.
  qorv_core::Task<boost::json::value> converse(std::string_view model_id, boost::json::object request);
  // POST /model/{modelId}/converse-stream.
  qorv_core::Task<ConverseStream> converse_stream(std::string_view model_id, boost::json::object request);
  // POST /model/{modelId}/invoke: `body` as given, the reply body parsed as JSON.
  qorv_core::Task<boost::json::value> invoke_model(std::string_view model_id, std::string body,
                                                   std::string_view content_type = "application/json",
                                                   std::string_view accept = "*/*");
  // Control API: GET /inference-profiles/{identifier}.
  qorv_core::Task<boost::json::value> get_inference_profile(std::string_view identifier);

  void close() { api_.close(); }
  bool is_closed() const noexcept { return api_.is_closed(); }
  const std::string& base_url() const noexcept { return api_.base_url(); }
  // Secrets masked in every error (the secret key and the session token).
  std::vector<std::string> credentials() const { return api_.credentials(); }

 private:
  qorv_core::Task<boost::json::value> call_json(std::string_view operation, qorv_core::net::HttpRequest request);
  qorv_core::net::HttpRequest post(std::string path, std::string body, std::string_view content_type,
                                   std::string_view accept) const;

  ApiClient api_;
};

// Converse request members the runtime accepts besides the model id.
const std::vector<std::string_view>& converse_members();

// The arguments of the runtime client an invoker opens per call: a copy of `model_kwargs` with
// "service_name" "bedrock-runtime" and "region_name" set over the caller's, and the given key pair
// unless model_kwargs names one. A region that is no host label throws ZavodizodValueError.
utils::AnyMap runtime_client_kwargs(const std::optional<utils::AnyMap>& model_kwargs, const std::string& region_name,
                                    const std::optional<std::string>& access_key_id,
                                    const std::optional<std::string>& secret_access_key);

// A runtime client kept across an invoker's calls (and its copies) when `kwargs` make the same one
// at every call: an injected transport and a given key pair, so no credential source is resolved
// again and nothing is left to refresh. Other arguments give a client per call.
class RuntimeClientSlot {
 public:
  // Empty unless the client of `kwargs` can be kept.
  static std::shared_ptr<RuntimeClientSlot> for_kwargs(const utils::AnyMap& kwargs);
  // The client of one call and whether the call closes it when done: the kept one (made at the
  // first call), or without a slot a new one.
  static std::pair<std::shared_ptr<BedrockClient>, bool> client_for_call(RuntimeClientSlot* slot,
                                                                         const utils::AnyMap& kwargs);

 private:
  std::mutex mutex_;
  std::shared_ptr<BedrockClient> client_;
};

// True for a region usable as a host label: 1 to 63 of a-z, 0-9 and "-", not starting or ending
// with "-".
bool valid_region(std::string_view region) noexcept;

}  // namespace qorv_zavodizod::provider_clients::aws
