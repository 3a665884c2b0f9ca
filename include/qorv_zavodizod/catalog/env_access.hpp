// Which process environment variables a catalog table may name. A table may come from a shared
// sheet, so the caller decides; a name outside the limit is refused whether or not it is set.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_zavodizod::catalog {

// A set of variable names: exact names, prefixes ("" admits every name) and suffixes.
struct EnvNames {
  std::set<std::string, std::less<>> names;
  std::vector<std::string> prefixes;
  std::vector<std::string> suffixes;

  bool allows(std::string_view name) const;
};

struct EnvAccess {
  // Variables that "${NAME}" references in model identifiers may name. Their values become part
  // of the identifier, which invokers log and put on spans: never admit secrets here.
  EnvNames model_id;
  // Variables that "env:NAME" and legacy credential cells may name.
  EnvNames credentials;

  // Model identifiers: names starting with "QORV_CATALOG_MODEL_". Credentials: names starting
  // with "QORV_CATALOG_" or ending with "_API_KEY" (the providers' key variables). A variable
  // admitted only by a suffix is a provider's key: a row may name only its own provider's, which
  // that provider's invoker then reads and sends only to its own host; anything else fails the row.
  // Names admitted exactly or by a prefix are the table's to send.
  // Under any access but any(), a key file a row names is read but keeps to its provider's own
  // hosts (a Google service-account key: https to googleapis.com names), and a file that cannot
  // be used fails the row without saying why.
  static EnvAccess defaults();
  // Every variable in both places, as an unrestricted table reads; for tables as trusted as code.
  // Key files the rows name go wherever the rows point.
  static EnvAccess any();
};

}  // namespace qorv_zavodizod::catalog
