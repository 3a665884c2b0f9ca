// Internal: where load_gsheets signs in and reads, for tests against local fakes. Not installed.
#pragma once

#include <optional>
#include <string>

namespace qorv_zavodizod::utils::gsheets {

// Sends load_gsheets' token request to `token_url` and its Sheets requests to `sheets_base_url`;
// none restores Google's endpoints.
void set_endpoints_for_tests(std::optional<std::string> token_url, std::optional<std::string> sheets_base_url);

}  // namespace qorv_zavodizod::utils::gsheets
