// Read-only client of the Sheets values API, signed in as a service account: the account's
// RS256 assertion is exchanged for an access token (JWT-bearer grant), which each Sheets request
// carries as a bearer. The private key, the assertion and the token never reach error texts.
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

// Access tokens of a service account: its RS256 assertion exchanged at the token endpoint (the
// JWT-bearer grant), kept until a minute before the expiry the endpoint announced.
struct ServiceAccountTokenOptions {
  // A caller-owned transport; none makes a private one per exchange.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  // Replaces the credentials' token_uri.
  std::optional<std::string> token_uri{};
  // Seconds for the exchange.
  std::optional<double> timeout = 60.0;
};

class ServiceAccountTokenSource {
 public:
  explicit ServiceAccountTokenSource(std::shared_ptr<const utils::ServiceAccountCredentials> credentials,
                                     ServiceAccountTokenOptions options = {});
  // A valid access token, cached or newly exchanged. An error reply raises ProviderError
  // ("google.auth.<kind>"), with the assertion masked.
  qorv_core::Task<std::string> token();

  // The token() of a shared source, in the form AuthPolicy::oauth takes.
  static std::function<qorv_core::Task<std::string>()> as_function(std::shared_ptr<ServiceAccountTokenSource> source);

 private:
  std::shared_ptr<const utils::ServiceAccountCredentials> credentials_;
  ServiceAccountTokenOptions options_;
  std::string token_;
  std::chrono::steady_clock::time_point expires_{};
};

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
