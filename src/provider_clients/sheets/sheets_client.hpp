// Read-only client of the Sheets values API; each request carries the bearer token it is given
// (a service account's, from provider_clients::google::ServiceAccountTokenSource). The token never
// reaches error texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_clients/api_client.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/google.hpp"

namespace qorv_zavodizod::provider_clients::sheets {

inline constexpr std::string_view SHEETS_READONLY_SCOPE = "https://www.googleapis.com/auth/spreadsheets.readonly";
inline constexpr std::string_view DEFAULT_SHEETS_BASE_URL = "https://sheets.googleapis.com";

struct SheetsClientOptions {
  std::string base_url = std::string(DEFAULT_SHEETS_BASE_URL);
  std::optional<double> timeout = 60.0;
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
};

struct WorksheetProperties {
  std::int64_t sheet_id = 0;
  std::string title;
  std::int64_t index = 0;
};

class SheetsClient {
 public:
  // `bearer_token` gives the access token of each request.
  SheetsClient(std::function<qorv_core::Task<std::string>()> bearer_token, SheetsClientOptions options = {});

  // The worksheets of a spreadsheet, in sheet order.
  qorv_core::Task<std::vector<WorksheetProperties>> worksheets(std::string_view spreadsheet_id);
  // The formatted cell values of a whole worksheet, row by row (trailing empty cells omitted, as
  // the API sends them).
  qorv_core::Task<std::vector<std::vector<std::string>>> values(std::string_view spreadsheet_id,
                                                                std::string_view worksheet_title);

 private:
  ApiClient api_;
};

// The path segment form of a text (every byte but unreserved characters percent-encoded).
std::string encode_path_segment(std::string_view text);
// A worksheet title as an A1 range: 'Title' with inner quotes doubled.
std::string a1_sheet_range(std::string_view title);

}  // namespace qorv_zavodizod::provider_clients::sheets
