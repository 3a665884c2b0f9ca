#include "provider_clients/aws/endpoints.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "qorv_core/net/url.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/aws/errors.hpp"

namespace qorv_zavodizod::provider_clients::aws {

namespace aws_endpoints {

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace aws_endpoints

std::optional<std::string> configured_endpoint(std::string_view service_id) {
  if (aws_endpoints::lower_text(variable_value("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or("")) == "true")
    return std::nullopt;
  std::string name = "AWS_ENDPOINT_URL_";
  for (const char c : service_id)
    name.push_back(c == ' ' || c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (auto url = variable_value(name)) return url;
  return variable_value("AWS_ENDPOINT_URL");
}

std::string metadata_endpoint() {
  if (auto endpoint = variable_value("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    auto parsed = qorv_core::net::parse_uri(*endpoint);
    const std::string scheme = parsed ? aws_endpoints::lower_text(parsed->scheme()) : std::string();
    if (!parsed || (scheme != "http" && scheme != "https") || parsed->encoded_host().empty())
      throw make_local_error("InvalidIMDSEndpointError",
                             "Invalid endpoint EC2 Instance Metadata endpoint: AWS_EC2_METADATA_SERVICE_ENDPOINT must be "
                             "an http(s) URL such as " +
                                 std::string(IMDS_IPV6_URL));
    std::string url = *endpoint;
    while (url.ends_with('/')) url.pop_back();
    return url;
  }
  const auto mode = variable_value("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
  if (!mode || aws_endpoints::lower_text(*mode) == "ipv4") return std::string(IMDS_IPV4_URL);
  if (aws_endpoints::lower_text(*mode) == "ipv6") return std::string(IMDS_IPV6_URL);
  throw make_local_error("InvalidIMDSEndpointModeError", "Invalid EC2 Instance Metadata endpoint mode: " + *mode +
                                                             " Valid endpoint modes (case-insensitive): ipv4, ipv6.");
}

bool sts_legacy_endpoints() {
  const auto value = variable_value("AWS_STS_REGIONAL_ENDPOINTS");
  if (!value) return false;
  const std::string v = aws_endpoints::lower_text(*value);
  if (v == "legacy") return true;
  if (v == "regional") return false;
  throw make_local_error("InvalidSTSRegionalEndpointsConfigError",
                         "STS regional endpoints option " + *value +
                             " is invalid. Valid options are: \"legacy\", \"regional\"");
}

bool legacy_global_sts_region(std::string_view region) noexcept {
  static constexpr std::array<std::string_view, 16> kRegions{
      "ap-northeast-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2", "aws-global", "ca-central-1",
      "eu-central-1",   "eu-north-1", "eu-west-1",      "eu-west-2",      "eu-west-3",  "sa-east-1",
      "us-east-1",      "us-east-2",  "us-west-1",      "us-west-2"};
  return std::find(kRegions.begin(), kRegions.end(), region) != kRegions.end();
}

bool chain_credentials_go_to(std::string_view url, std::string_view service_id) {
  static constexpr std::string_view kDomains[] = {"amazonaws.com", "amazonaws.com.cn", "api.aws"};
  std::vector<std::string> origins;
  if (auto configured = configured_endpoint(service_id)) origins.push_back(std::move(*configured));
  return ambient_credentials_go_to(url, kDomains, origins);
}

}  // namespace qorv_zavodizod::provider_clients::aws
