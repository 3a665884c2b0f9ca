// The endpoints the AWS SDKs take from the environment, and where the default chain's
// credentials may be sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv_zavodizod::provider_clients::aws {

// The URL that AWS_ENDPOINT_URL_<SERVICE> (the service id upper-cased, blanks as "_": "STS",
// "SSO", "BEDROCK_RUNTIME") names, else AWS_ENDPOINT_URL; none when neither is set or
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true". An endpoint given in code passes over both.
std::optional<std::string> configured_endpoint(std::string_view service_id);

inline constexpr std::string_view IMDS_IPV4_URL = "http://169.254.169.254";
inline constexpr std::string_view IMDS_IPV6_URL = "http://[fd00:ec2::254]";

// The instance metadata service: AWS_EC2_METADATA_SERVICE_ENDPOINT, else the address of
// AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE ("IPv4", the default, or "IPv6", in any case). Throws
// AwsError "botocore.exceptions.InvalidIMDSEndpointError" for an endpoint that is no http(s) URL
// and "...InvalidIMDSEndpointModeError" for another mode.
std::string metadata_endpoint();

// True when AWS_STS_REGIONAL_ENDPOINTS is "legacy" (unset or "regional": false). Throws AwsError
// "botocore.exceptions.InvalidSTSRegionalEndpointsConfigError" for another value.
bool sts_legacy_endpoints();

// True for the regions whose STS calls the "legacy" setting sends to https://sts.amazonaws.com.
bool legacy_global_sts_region(std::string_view region) noexcept;

// True when credentials of the default chain may sign a request to `url` of the service
// `service_id`: https on an amazonaws.com, amazonaws.com.cn or api.aws name (VPC endpoint names
// included), or the origin of the service's configured_endpoint().
bool chain_credentials_go_to(std::string_view url, std::string_view service_id);

}  // namespace qorv_zavodizod::provider_clients::aws
