/*
 * Classifies failures raised through botocore by message text, HTTP status and exception name,
 * using the base class's resolution stages. Status and headers both come from the ResponseMetadata
 * object of the AWS response, reached through one shared helper. An error without that response
 * yields no status, so it is settled by its message or by its botocore class name.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/bedrock_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;

// The message stage runs before the status stage, so these patterns refine what a bare 400 would
// make InvalidArgs. "The provided model identifier is invalid" becomes ModelNotFound, and "Input
// is too long" becomes ContextOverflow. Patterns are tried in table order and the first match
// wins. The named groups in the first one are not read back, since the matcher reports only
// whether the text matched.
const ErrorMapping& BEDROCK_MESSAGE_PATTERN_MAPPING() {
  static const ErrorMapping m{
      {R"re(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)re", ContextOverflow},
      {R"re(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)re", ContextOverflow},
      {R"re(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)re", ModelNotFound},
  };
  return m;
}

// Reached when neither the message nor the status gave a hit, as when the call failed before a
// reply arrived. Broken connections map to Internal here, while connect and read timeouts map to
// Timeout. Credential and SSO token failures map to Auth, and most rejected settings or parameters
// to InvalidArgs. Names must equal the qualified type exactly; a class not listed here is left to
// the default factory, if there is one.
const ErrorMapping& BEDROCK_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"botocore.exceptions.AliasConflictParameterError", InvalidArgs},
      {"botocore.exceptions.ApiVersionNotFoundError", InvalidArgs},
      {"botocore.exceptions.BaseEndpointResolverError", InvalidArgs},
      {"botocore.exceptions.CapacityNotAvailableError", RateLimit},
      {"botocore.exceptions.ConfigNotFound", InvalidArgs},
      {"botocore.exceptions.ConfigParseError", InvalidArgs},
      {"botocore.exceptions.ConnectionClosedError", Internal},
      {"botocore.exceptions.ConnectionError", Internal},
      {"botocore.exceptions.ConnectTimeoutError", Timeout},
      {"botocore.exceptions.CredentialRetrievalError", Auth},
      {"botocore.exceptions.DataNotFoundError", InvalidArgs},
      {"botocore.exceptions.EndpointConnectionError", Internal},
      {"botocore.exceptions.EndpointProviderError", Internal},
      {"botocore.exceptions.EndpointResolutionError", Internal},
      {"botocore.exceptions.EndpointVariantError", InvalidArgs},
      {"botocore.exceptions.InvalidChecksumConfigError", InvalidArgs},
      {"botocore.exceptions.InvalidConfigError", InvalidArgs},
      {"botocore.exceptions.InvalidDefaultsMode", InvalidArgs},
      {"botocore.exceptions.InvalidDNSNameError", InvalidArgs},
      {"botocore.exceptions.InvalidEndpointConfigurationError", InvalidArgs},
      {"botocore.exceptions.InvalidEndpointDiscoveryConfigurationError", InvalidArgs},
      {"botocore.exceptions.InvalidHostLabelError", InvalidArgs},
      {"botocore.exceptions.InvalidIMDSEndpointError", Internal},
      {"botocore.exceptions.InvalidIMDSEndpointModeError", Internal},
      {"botocore.exceptions.InvalidMaxRetryAttemptsError", InvalidArgs},
      {"botocore.exceptions.InvalidProxiesConfigError", InvalidArgs},
      {"botocore.exceptions.InvalidRegionError", InvalidArgs},
      {"botocore.exceptions.InvalidRetryConfigurationError", InvalidArgs},
      {"botocore.exceptions.InvalidRetryModeError", InvalidArgs},
      {"botocore.exceptions.InvalidS3AddressingStyleError", InvalidArgs},
      {"botocore.exceptions.InvalidS3UsEast1RegionalEndpointConfigError", InvalidArgs},
      {"botocore.exceptions.InvalidSTSRegionalEndpointsConfigError", InvalidArgs},
      {"botocore.exceptions.MetadataRetrievalError", Internal},
      {"botocore.exceptions.MissingParametersError", InvalidArgs},
      {"botocore.exceptions.MissingServiceIdError", Internal},
      {"botocore.exceptions.NoAuthTokenError", Auth},
      {"botocore.exceptions.NoCredentialsError", Auth},
      {"botocore.exceptions.NoRegionError", InvalidArgs},
      {"botocore.exceptions.ParamValidationError", InvalidArgs},
      {"botocore.exceptions.PartialCredentialsError", Auth},
      {"botocore.exceptions.ProfileNotFound", InvalidArgs},
      {"botocore.exceptions.ProxyConnectionError", Internal},
      {"botocore.exceptions.RangeError", InvalidArgs},
      {"botocore.exceptions.ReadTimeoutError", Timeout},
      {"botocore.exceptions.ResponseStreamingError", Internal},
      {"botocore.exceptions.SSLError", Internal},
      {"botocore.exceptions.SSOError", Auth},
      {"botocore.exceptions.SSOTokenLoadError", Auth},
      {"botocore.exceptions.StubAssertionError", Internal},
      {"botocore.exceptions.StubResponseError", Internal},
      {"botocore.exceptions.TokenRetrievalError", Auth},
      {"botocore.exceptions.UndefinedModelAttributeError", Internal},
      {"botocore.exceptions.UnauthorizedSSOTokenError", Auth},
      {"botocore.exceptions.UnknownCredentialError", Auth},
      {"botocore.exceptions.UnknownEndpointError", InvalidArgs},
      {"botocore.exceptions.UnknownEndpointResolutionBuiltInName", Internal},
      {"botocore.exceptions.UnknownFIPSEndpointError", InvalidArgs},
      {"botocore.exceptions.UnknownKeyError", InvalidArgs},
      {"botocore.exceptions.UnknownParameterError", InvalidArgs},
      {"botocore.exceptions.UnknownRegionError", InvalidArgs},
      {"botocore.exceptions.UnknownServiceError", InvalidArgs},
      {"botocore.exceptions.UnknownServiceStyle", InvalidArgs},
      {"botocore.exceptions.UnStubbedResponseError", Internal},
      {"botocore.exceptions.UnsupportedServiceProtocolsError", Internal},
      {"botocore.exceptions.ValidationError", InvalidArgs},
      {"botocore.exceptions.WaiterConfigError", Internal},
      {"botocore.exceptions.WaiterError", Internal},
  };
  return m;
}

// The stage list keeps a pointer to this table, so the returned reference must outlive the call;
// the function-local static ensures that.
const ErrorMapping& BedrockExtractionStrategy::message_pattern_mapping() const {
  static const ErrorMapping m = BEDROCK_MESSAGE_PATTERN_MAPPING();
  return m;
}

// Replaces the base status table instead of extending it. A 404 is InvalidArgs here, where the
// base table says ModelNotFound, and codes absent from this list, such as 402 or 422, fall through
// to the exception name stage.
const ErrorMapping& BedrockExtractionStrategy::status_code_mapping() const {
  static const ErrorMapping m{
      {400, InvalidArgs}, {401, Auth},     {403, Auth},       {404, InvalidArgs},
      {429, RateLimit},   {500, Internal}, {503, Overloaded},
  };
  return m;
}

const ErrorMapping& BedrockExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m = BEDROCK_EXCEPTION_MAPPING();
  return m;
}

namespace {
// Returns a pointer into the error's own AWS response, valid only while that error lives. Null
// means there is no response, it is not an object, or it lacks the key; both callers pass the null
// straight to detail::member, which accepts it.
const json::value* response_metadata(const RawError& error) {
  if (!error.view.aws_response) return nullptr;
  return detail::member(&*error.view.aws_response, "ResponseMetadata");
}
}  // namespace

// With {"ResponseMetadata": {"HTTPStatusCode": 429}} this returns 429, which the status table maps
// to RateLimit. The retry-after step reads the same value later to decide whether the headers
// matter.
std::optional<json::value> BedrockExtractionStrategy::_extract_status_code(const RawError& error) const {
  const json::value* status = detail::member(response_metadata(error), "HTTPStatusCode");
  if (status == nullptr) return std::nullopt;
  // Copies the JSON value out, so the result does not depend on the error's lifetime. A JSON null
  // is copied too, and the stage loop treats it as no value.
  return *status;
}

// Consulted when a retryable error may carry a retry delay. Header entries whose value is not a
// string are dropped by the conversion, and missing metadata gives an empty list.
utils::HeaderList BedrockExtractionStrategy::_extract_headers(const RawError& error) const {
  const json::value* headers = detail::member(response_metadata(error), "HTTPHeaders");
  if (headers == nullptr) return {};
  return detail::headers_from_json(*headers);
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
