// The error object both OpenAI APIs put in failure replies and embedded errors.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace conformance {

inline boost::json::value openai_error_object(const std::string& message, int status) {
  using boost::json::value;
  return {{"message", message},
          {"type", status == 429 ? "requests" : status >= 500 ? "server_error" : "invalid_request_error"},
          {"param", nullptr},
          {"code", status == 429 ? value("rate_limit_exceeded") : status == 401 ? value("invalid_api_key") : value(nullptr)}};
}

}  // namespace conformance
