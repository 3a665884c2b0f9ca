// Deprecation notices for operations that stay accepted until a later release.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qorv_core {

struct Deprecation {
  std::string deprecated_in;
  std::string removed_in;
  std::string details;
};

// Logs a warning naming the operation, the releases and the replacement, once per operation per process.
void warn_deprecated(std::string_view operation, const Deprecation& info);

// Wraps an operation so that every call gives the notice and then runs it unchanged.
template <class F>
auto deprecated(std::string operation, Deprecation info, F f) {
  return [operation = std::move(operation), info = std::move(info), f = std::move(f)](auto&&... args) -> decltype(auto) {
    warn_deprecated(operation, info);
    return f(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace qorv_core
