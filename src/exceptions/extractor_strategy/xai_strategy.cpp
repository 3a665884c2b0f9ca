/*
 * Classifies xAI errors by their gRPC status. The numeric code is turned into a name, prefixed
 * with "StatusCode." and reported as the response detail, which the table then pairs with a
 * factory. The prefix and the spelling of the names must agree between the extractor and the table
 * keys, or the lookup finds nothing.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/xai_strategy.hpp"

#include <array>

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;

// OK, CANCELLED and UNKNOWN have no row, although the extractor can still produce their names.
const ErrorMapping& GRPC_STATUS_CODE_MAPPING() {
  static const ErrorMapping m{
      {"StatusCode.UNAVAILABLE", Connection},
      {"StatusCode.INTERNAL", Internal},
      {"StatusCode.DEADLINE_EXCEEDED", Timeout},
      {"StatusCode.INVALID_ARGUMENT", InvalidArgs},
      {"StatusCode.NOT_FOUND", ModelNotFound},
      {"StatusCode.PERMISSION_DENIED", Auth},
      {"StatusCode.UNAUTHENTICATED", Auth},
      {"StatusCode.RESOURCE_EXHAUSTED", RateLimit},
      {"StatusCode.OUT_OF_RANGE", InvalidArgs},
      {"StatusCode.ALREADY_EXISTS", Conflict},
      {"StatusCode.ABORTED", Conflict},
      {"StatusCode.FAILED_PRECONDITION", Conflict},
      {"StatusCode.UNIMPLEMENTED", InvalidArgs},
      {"StatusCode.DATA_LOSS", Internal},
  };
  return m;
}

std::optional<std::string_view> grpc_status_code_name(int code) noexcept {
  // The position is the gRPC code, so entries must not be reordered. Code 8 gives
  // RESOURCE_EXHAUSTED and code 16, the last one, gives UNAUTHENTICATED.
  static constexpr std::array<std::string_view, 17> names{
      "OK",        "CANCELLED",         "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",        "UNAVAILABLE",       "DATA_LOSS",        "UNAUTHENTICATED"};
  // Both ends are checked before the cast, since a negative code would otherwise become a huge
  // index.
  if (code < 0 || code >= static_cast<int>(names.size())) return std::nullopt;
  return names[static_cast<std::size_t>(code)];
}

const ErrorMapping& XAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorMapping m = GRPC_STATUS_CODE_MAPPING();
  return m;
}

std::optional<std::string> XAIExtractionStrategy::_extract_response_detail(const RawError& error) const {
  if (!error.view.grpc_code) return std::nullopt;
  auto name = grpc_status_code_name(*error.view.grpc_code);
  if (!name) return std::nullopt;
  // Code 14 becomes "StatusCode.UNAVAILABLE", which the table pairs with Connection.
  return "StatusCode." + std::string(*name);
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
