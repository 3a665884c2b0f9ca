/*
 * Reads one worksheet of a Google spreadsheet into a list of maps keyed by the header row.
 * load_gsheets copies the current endpoints, builds read-only credentials, runs the client's
 * coroutine to completion, and hands the raw cells to to_rows. The endpoints are process-wide
 * state behind a mutex, which set_endpoints_for_tests replaces.
 */
#include "qorv_zavodizod/utils/gsheets.hpp"
#include "utils/gsheets_endpoints.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "provider_clients/google/service_account_token.hpp"
#include "provider_clients/sheets/sheets_client.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/google.hpp"

namespace qorv_zavodizod::utils {

namespace gsheets {

struct Endpoints {
  std::string token_url = std::string(GOOGLE_TOKEN_URI);
  std::string sheets_base_url = std::string(provider_clients::sheets::DEFAULT_SHEETS_BASE_URL);
};

// A function-local static is built on first use, so it is ready even when called during another
// file's static initialization.
std::mutex& endpoints_mutex() {
  static std::mutex m;
  return m;
}

Endpoints& endpoints() {
  static Endpoints e;
  return e;
}

// Returns a copy made under the lock, so a load keeps one matching pair of URLs even if they are
// replaced while it runs.
Endpoints current_endpoints() {
  std::lock_guard lock(endpoints_mutex());
  return endpoints();
}

// A row without cells is blank too, since all_of is true for an empty range. A cell holding only
// spaces is not empty.
bool is_blank(const std::vector<std::string>& row) {
  return std::all_of(row.begin(), row.end(), [](const std::string& cell) { return cell.empty(); });
}

// The header sets the width: under "a" and "b", the row "1" gives a="1" and b="", while a third
// cell is dropped. Blank rows are skipped, and a sheet with only a header gives no rows.
std::vector<AnyMap> to_rows(const std::vector<std::vector<std::string>>& values) {
  std::vector<AnyMap> rows;
  if (values.empty()) return rows;
  const std::vector<std::string>& header = values.front();
  std::set<std::string> seen;
  // A repeated name would make one column overwrite the other in the row map. Two unnamed columns
  // count as a repeat as well.
  for (const auto& name : header)
    if (!seen.insert(name).second)
      throw exceptions::ZavodizodValueError("The worksheet names the column " + qorv_core::pyrepr::quote(name) +
                                            " twice. Give every column its own name and retry.");
  for (std::size_t r = 1; r < values.size(); ++r) {
    const auto& cells = values[r];
    if (is_blank(cells)) continue;
    AnyMap row;
    for (std::size_t c = 0; c < header.size(); ++c) row.set(header[c], Value(c < cells.size() ? cells[c] : ""));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace gsheets

std::vector<AnyMap> load_gsheets(const std::string& client_email, const std::string& private_key,
                                 const std::string& sheet_id, const std::string& worksheet_id) {
  namespace sheets = provider_clients::sheets;
  const gsheets::Endpoints where = gsheets::current_endpoints();
  auto credentials = ServiceAccountCredentials::from_service_account_info(
      AnyMap{{"client_email", client_email}, {"private_key", private_key}, {"token_uri", where.token_url}},
      {std::string(sheets::SHEETS_READONLY_SCOPE)});
  // run_sync blocks until the task is done, which keeps the locals captured by reference valid
  // across each co_await.
  const std::vector<std::vector<std::string>> values =
      qorv_core::run_sync([&]() -> qorv_core::Task<std::vector<std::vector<std::string>>> {
        using provider_clients::google::ServiceAccountTokenSource;
        auto tokens = std::make_shared<ServiceAccountTokenSource>(credentials);
        sheets::SheetsClient client(ServiceAccountTokenSource::as_function(tokens),
                                    sheets::SheetsClientOptions{.base_url = where.sheets_base_url});
        const std::vector<sheets::WorksheetProperties> worksheets = co_await client.worksheets(sheet_id);
        // Points into worksheets, which must therefore outlive the last use of chosen.
        const sheets::WorksheetProperties* chosen = nullptr;
        // Ids are tried over the whole list before titles, so a sheet titled "0" cannot hide the
        // sheet whose id is 0. Ids compare as decimal text, so "007" does not match 7.
        for (const auto& w : worksheets)
          if (std::to_string(w.sheet_id) == worksheet_id) chosen = &w;
        if (chosen == nullptr)
          for (const auto& w : worksheets)
            if (w.title == worksheet_id) chosen = &w;
        if (chosen == nullptr)
          throw exceptions::ZavodizodValueError("The spreadsheet has no worksheet " + qorv_core::pyrepr::quote(worksheet_id) +
                                                ". Give a worksheet id or title of the spreadsheet and retry.");
        // The values are requested by title even when the sheet was found by id.
        co_return co_await client.values(sheet_id, chosen->title);
      });
  return gsheets::to_rows(values);
}

namespace gsheets {

void set_endpoints_for_tests(std::optional<std::string> token_url, std::optional<std::string> sheets_base_url) {
  std::lock_guard lock(endpoints_mutex());
  // A fresh object supplies the defaults, so each call sets both URLs and nothing remains from an
  // earlier call.
  Endpoints defaults;
  endpoints().token_url = token_url ? std::move(*token_url) : defaults.token_url;
  endpoints().sheets_base_url = sheets_base_url ? std::move(*sheets_base_url) : defaults.sheets_base_url;
}

}  // namespace gsheets

}  // namespace qorv_zavodizod::utils
