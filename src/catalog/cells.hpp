// Helpers the catalog kinds share for reading cells and writing messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/catalog/catalog.hpp"
#include "qorv_zavodizod/utils/google.hpp"

namespace qorv_zavodizod::catalog::cells {

// "a, b, c".
std::string join_names(const std::vector<std::string>& names);
// The text-cell reader's result, which must be text: another kind of cell throws
// ZavodizodTypeError naming the column.
std::string text_cell(const Row& data, std::string_view column);

// True unless `env` admits every credential variable (EnvAccess::any()): the table is not as
// trusted as code, and the credential files its rows name keep to their providers' own hosts.
bool restricted(const EnvAccess& env);

// Throws ZavodizodValueError for a credential file the row's configuration names that no host rule
// can follow (the completion layer's "vertex_credentials", read at each call).
void refuse_unfollowed_key_files(const utils::AnyMap& config);

// Runs `build` (the row's component built from its cells) so that, under the restricted access,
// the key files it reads are the table's (utils::KeyFilesOfATable).
template <class Build>
auto build_row(const utils::AnyMap& config, const EnvAccess& env, Build build) -> decltype(build()) {
  if (!restricted(env)) return build();
  refuse_unfollowed_key_files(config);
  const utils::KeyFilesOfATable table_files;
  return build();
}

}  // namespace qorv_zavodizod::catalog::cells
