// Helpers the catalog kinds share for reading cells and writing messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/catalog/catalog.hpp"

namespace qorv_zavodizod::catalog::cells {

// "a, b, c".
std::string join_names(const std::vector<std::string>& names);
// The text-cell reader's result, which must be text: another kind of cell throws
// ZavodizodTypeError naming the column.
std::string text_cell(const Row& data, std::string_view column);

}  // namespace qorv_zavodizod::catalog::cells
