// What error classification reads of a failure raised during a model call.
//
// Contract for the provider client layers: every failure that a layer raises because of the
// provider (an HTTP error status, an error body, a gRPC status, an SDK-level failure) is a
// RawProviderError whose `qualified_type` is the kind name that the classification tables match
// on, spelled exactly as in those tables, for example:
//   "openai.RateLimitError", "anthropic.NotFoundError", "google.genai.errors.ResourceExhausted",
//   "botocore.exceptions.ReadTimeoutError", "cohere.errors.bad_request_error.BadRequestError",
//   "voyageai.error.TryAgain", "twelvelabs.APITimeoutError", "litellm.RateLimitError",
//   "dazirevu_sdk._core.errors.DaziRevuAPITimeoutError", "httpx.ReadTimeout", "httpx2.ConnectError".
// The fields that a layer fills are the ones its provider's strategy reads (each is optional):
//   OpenAI family   code, status_code, body, response (status and headers)
//   Anthropic       body, status_code, response
//   Google          code (the HTTP status), response
//   xAI             grpc_code
//   Bedrock         aws_response = {"ResponseMetadata": {"HTTPStatusCode": n, "HTTPHeaders": {...}}}
//   LangChain       error_code
//   DaziRevu        body, status
//   Jina            status, or response.status_code
// Failures of the core transport that reach classification unwrapped are described by
// describe_raw_error under the transport kind names ("httpx.ConnectError", "httpx.ReadTimeout", ...).
// Stream data the provider sent that cannot be read (qorv_core::net::StreamDataError, or a layer's
// own error under STREAM_DATA_ERROR_KIND) is ProviderInternalError for every provider.
// A reply past a size limit (qorv_core::net::ResponseTooLargeError, under RESPONSE_TOO_LARGE_KIND)
// is InvokerRuntimeError for every provider, not retried, with the message that names the limit.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/utils/retry_after.hpp"

namespace qorv_zavodizod::exceptions {

// Kind of a failure on stream data that cannot be read, whichever road read it.
inline constexpr std::string_view STREAM_DATA_ERROR_KIND = "qorv_core.net.StreamDataError";
// Kind of a reply past a size limit of the transport or of the road.
inline constexpr std::string_view RESPONSE_TOO_LARGE_KIND = "qorv_core.net.ResponseTooLargeError";

// The HTTP response a failure carries.
struct RawResponse {
  // Absent when the response has no status; kept unconverted.
  std::optional<boost::json::value> status_code;
  utils::HeaderList headers;
};

// A provider failure in the shape classification reads. For each optional field, nullopt means
// "no such field" and a JSON null "present but null".
class RawProviderError : public std::runtime_error {
 public:
  RawProviderError(std::string qualified_type_, const std::string& message)
      : std::runtime_error(message), qualified_type(std::move(qualified_type_)) {}

  // Kind name matched by the exception-name tables ("module.TypeName").
  std::string qualified_type;
  std::optional<boost::json::value> code;
  std::optional<boost::json::value> status_code;
  std::optional<boost::json::value> status;
  // Parsed error body.
  std::optional<boost::json::value> body;
  std::optional<boost::json::value> error_code;
  // Absent, or null: both read as "no response".
  std::optional<RawResponse> response;
  // The AWS SDK's response data.
  std::optional<boost::json::value> aws_response;
  // Numeric gRPC status code of a failed call.
  std::optional<int> grpc_code;
};

// A raw error as the strategies see it: the described fields and the error itself.
struct RawError {
  RawProviderError view;
  // The error as raised; wrapped by the coded error built from it.
  std::exception_ptr error;
};

// The view of any error: a RawProviderError as it is; core transport failures under the transport
// kind names, with their status and headers; an error embedded in a provider reply with its code,
// status and body; anything else under its C++ type name ("::" written ".") and its text.
RawError describe_raw_error(std::exception_ptr error);

}  // namespace qorv_zavodizod::exceptions
