// Failures of gRPC calls to xAI.
#pragma once

#include <optional>
#include <string_view>

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& GRPC_STATUS_CODE_MAPPING();

// Name of a gRPC status code number ("RESOURCE_EXHAUSTED"), none outside 0..16.
std::optional<std::string_view> grpc_status_code_name(int code) noexcept;

// Resolves "StatusCode.<NAME>" of the call's gRPC status in stage 1.
class XAIExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(XAIExtractionStrategy)
 public:
  const ErrorMapping& response_detail_mapping() const override;
  std::optional<std::string> _extract_response_detail(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
