/*
 * Supplies the status table and the status extractor for Jina errors. The extractor looks for a
 * status on the error itself and then on its response. The table starts from the whole server
 * error range, so a 5xx status without a more specific meaning still has a factory.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/jina_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;

const ErrorMapping& JINA_STATUS_CODE_MAPPING() {
  static const ErrorMapping m = [] {
    ErrorMapping out;
    // The upper bound is excluded. This range goes in first, and the overloaded statuses are set
    // last.
    for (std::int64_t s = HTTP_SERVER_ERROR_MIN; s < HTTP_SERVER_ERROR_MAX; ++s) out.set(s, Internal);
    out = out.extended(HTTP_STATUS_TO_EXCEPTION_MAP());
    for (std::int64_t s : HTTP_OVERLOADED_STATUSES) out.set(s, Overloaded);
    return out;
  }();
  return m;
}

const ErrorMapping& JinaExtractionStrategy::status_code_mapping() const {
  static const ErrorMapping m = JINA_STATUS_CODE_MAPPING();
  return m;
}

std::optional<json::value> JinaExtractionStrategy::_extract_status_code(const RawError& error) const {
  // A JSON null counts as missing here, so a null status with a response status of 503 yields 503.
  if (error.view.status && !error.view.status->is_null()) return *error.view.status;
  const auto& response = error.view.response;
  if (!response || !response->status_code) return std::nullopt;
  return *response->status_code;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
