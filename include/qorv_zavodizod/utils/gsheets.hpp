// Reading a spreadsheet worksheet as table rows, signed in as a service account.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

// Blocking: reads the worksheet on the caller's thread (refused on a thread running an event
// loop). `worksheet_id` is a worksheet's numeric id (its "gid"; "0" is usually the first
// worksheet) or, when no worksheet has that id, its title. The first row names the columns;
// every further non-blank row becomes one map from column name to cell text, cells the API
// leaves out as empty text; cells past the last named column are dropped. Throws
// ZavodizodValueError for an unknown worksheet, duplicate column names or an unusable private
// key; failures of the token endpoint and the Sheets API pass unchanged. The key and the tokens
// never reach logs or errors.
std::vector<AnyMap> load_gsheets(const std::string& client_email, const std::string& private_key,
                                 const std::string& sheet_id, const std::string& worksheet_id);

}  // namespace qorv_zavodizod::utils
