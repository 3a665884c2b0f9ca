// CSV tables and the catalog cell readers on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cat = qorv_zavodizod::catalog;
  const std::string text(reinterpret_cast<const char*>(data), size);
  cat::Rows rows;
  try {
    rows = cat::detail::parse_csv(text);
  } catch (const qorv_core::ValueErrorKind&) {
    return 0;
  }
  for (const cat::Row& row : rows) {
    // Every row holds every column of the header.
    if (row.size() != rows.front().size()) std::abort();
    for (const auto& [column, cell] : row) {
      (void)cat::_extract_string_data(row, column);
      try {
        (void)cat::_extract_dict_data(row, column);
      } catch (const qorv_core::TypeErrorKind&) {
      }
    }
    try {
      // Environment references in a model identifier; the default limit admits no variable a
      // fuzzer is likely to hit, so these end in the limit or missing-variable errors.
      (void)cat::LMInvokerCatalog::_load_model_id(row);
    } catch (const qorv_core::ValueErrorKind&) {
    } catch (const qorv_core::TypeErrorKind&) {
    }
  }
  return 0;
}
