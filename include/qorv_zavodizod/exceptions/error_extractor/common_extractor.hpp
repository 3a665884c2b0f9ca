// The extractor of providers without strategies of their own.
#pragma once

#include "qorv_zavodizod/exceptions/error_extractor/error_extractor.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

// Holds one common transport strategy.
class CommonErrorExtractor : public BaseErrorExtractor {
 public:
  CommonErrorExtractor();
  // The extractor type that builds this class.
  static const ExtractorType& type();
};

}  // namespace qorv_zavodizod::exceptions::error_extractor
