/*
 * Classifies httpx transport failures by exception name and takes status and headers from the HTTP
 * response when there is one. A failed connection has no response, so its status stage yields
 * nothing and the name table decides.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/common_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;

// The DaziRevu table is derived from this one and reads each key with std::get<std::string>, so an
// integer key added here would make that step throw.
const ErrorMapping& HTTP_ERROR_MAPPING() {
  static const ErrorMapping m{
      {"httpx.RemoteProtocolError", Connection}, {"httpx.ConnectError", Connection},
      {"httpx.ReadError", Connection},           {"httpx.WriteError", Connection},
      {"httpx.CloseError", Connection},          {"httpx.ProxyError", Connection},
      {"httpx.ConnectTimeout", Timeout},         {"httpx.ReadTimeout", Timeout},
      {"httpx.WriteTimeout", Timeout},           {"httpx.PoolTimeout", Timeout},
  };
  return m;
}

const ErrorMapping& CommonExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m = HTTP_ERROR_MAPPING();
  return m;
}

std::optional<boost::json::value> CommonExtractionStrategy::_extract_status_code(const RawError& error) const {
  const auto& response = error.view.response;
  if (!response || !response->status_code) return std::nullopt;
  return *response->status_code;
}

utils::HeaderList CommonExtractionStrategy::_extract_headers(const RawError& error) const {
  if (!error.view.response) return {};
  return error.view.response->headers;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
