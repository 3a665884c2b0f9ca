/*
 * Classifies DaziRevu SDK failures, reusing the OpenRouter body parsers and detail tables and
 * adapting the shared HTTP tables. Body details are tried first, then the message, an integer
 * status and the exception name.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/dazirevu_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/common_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/openrouter_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;

// Entries given here win over the shared map: 402 changes from an auth error to Billing, while
// 408, 413 and 504 are added.
const ErrorMapping& DAZIREVU_STATUS_CODE_MAPPING() {
  static const ErrorMapping m =
      HTTP_STATUS_TO_EXCEPTION_MAP().extended({{402, Billing}, {408, Timeout}, {413, ContextOverflow}, {504, Timeout}});
  return m;
}

const ErrorMapping& DAZIREVU_EXCEPTION_MAPPING() {
  static const ErrorMapping m = [] {
    ErrorMapping out;
    // Copies the shared httpx entries under a new prefix of the key, so "httpx.ReadTimeout"
    // becomes "httpx2.ReadTimeout" and still maps to Timeout. The 6 is the length of "httpx."; the
    // original names are not kept in this table.
    for (const auto& [key, factory] : HTTP_ERROR_MAPPING()) {
      std::string name = std::get<std::string>(key);
      if (auto at = name.find("httpx."); at != std::string::npos) name.replace(at, 6, "httpx2.");
      out.set(std::move(name), factory);
    }
    return out.extended({
        {"dazirevu_sdk._core.errors.DaziRevuAPIConnectionError", Connection},
        {"dazirevu_sdk._core.errors.DaziRevuAPITimeoutError", Timeout},
        {"dazirevu_sdk._core.errors.DaziRevuInternalServerError", Internal},
        {"dazirevu_sdk._core.errors.DaziRevuAPIResponseValidationError", Internal},
    });
  }();
  return m;
}

const ErrorMapping& DaziRevuExtractionStrategy::response_detail_mapping() const {
  // Where both tables hold the same key, the error type table wins.
  static const ErrorMapping m = OPENROUTER_RESPONSE_DETAIL_MAPPING().extended(OPENROUTER_ERROR_TYPE_MAPPING());
  return m;
}
const ErrorMapping& DaziRevuExtractionStrategy::message_pattern_mapping() const {
  static const ErrorMapping m{{".*max_tokens_exceeded", ContextOverflow}};
  return m;
}
const ErrorMapping& DaziRevuExtractionStrategy::status_code_mapping() const {
  static const ErrorMapping m = DAZIREVU_STATUS_CODE_MAPPING();
  return m;
}
const ErrorMapping& DaziRevuExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m = DAZIREVU_EXCEPTION_MAPPING();
  return m;
}

std::optional<std::string> DaziRevuExtractionStrategy::_extract_response_detail(const RawError& error) const {
  if (!error.view.body) return std::nullopt;
  // A non-empty limit source takes precedence and is then the sole value looked up; the error type
  // is read only when the source is absent or empty.
  if (auto source = extract_openrouter_limit_source(*error.view.body); source && !source->empty()) return source;
  return extract_openrouter_error_type(*error.view.body);
}

std::optional<json::value> DaziRevuExtractionStrategy::_extract_status_code(const RawError& error) const {
  const auto& status = error.view.status;
  // Non-integer statuses, such as text, are rejected so that resolution moves on to the exception
  // name.
  if (!status || !(status->is_int64() || status->is_uint64())) return std::nullopt;
  return *status;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
