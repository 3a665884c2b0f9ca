// Which process environment variables a catalog table may name (in "${NAME}" model-identifier
// references and "env:" or legacy credential cells). A table may come from a shared sheet, so
// the caller decides; names outside the limit are refused whether or not they are set.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_zavodizod::catalog {

struct EnvAccess {
  // Names allowed exactly.
  std::set<std::string, std::less<>> names;
  // Names that start with one of these are allowed ("" allows every name).
  std::vector<std::string> prefixes;
  // Names that end with one of these are allowed.
  std::vector<std::string> suffixes;

  // The default: names starting with "QORV_CATALOG_", and names ending with "_API_KEY" (the
  // providers' key variables).
  static EnvAccess defaults();
  // Every variable, as an unrestricted table would read; only for tables as trusted as code.
  static EnvAccess any();
  // Exactly these names.
  static EnvAccess only(std::set<std::string, std::less<>> names);

  bool allows(std::string_view name) const;
};

}  // namespace qorv_zavodizod::catalog
