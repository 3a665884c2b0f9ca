// Short names of the error factories used in the strategy tables.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy::factories {

// Each constant holds the result of factory_of for one error class, so a table row can pair a key
// with a bare name such as Timeout or Auth. The strategy sources pull them in with a
// using-directive. Being inline constexpr, they are constant-initialized and therefore ready
// before a table that copies them is built.
inline constexpr ErrorFactory Connection = factory_of<APIConnectionError>();
inline constexpr ErrorFactory Timeout = factory_of<APITimeoutError>();
inline constexpr ErrorFactory ContextOverflow = factory_of<ContextOverflowError>();
inline constexpr ErrorFactory ModelNotFound = factory_of<ModelNotFoundError>();
inline constexpr ErrorFactory Auth = factory_of<ProviderAuthError>();
inline constexpr ErrorFactory Billing = factory_of<ProviderBillingError>();
inline constexpr ErrorFactory Conflict = factory_of<ProviderConflictError>();
inline constexpr ErrorFactory Internal = factory_of<ProviderInternalError>();
inline constexpr ErrorFactory InvalidArgs = factory_of<ProviderInvalidArgsError>();
inline constexpr ErrorFactory Overloaded = factory_of<ProviderOverloadedError>();
inline constexpr ErrorFactory RateLimit = factory_of<ProviderRateLimitError>();

}  // namespace qorv_zavodizod::exceptions::extractor_strategy::factories
