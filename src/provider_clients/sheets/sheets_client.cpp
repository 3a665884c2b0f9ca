#include "provider_clients/sheets/sheets_client.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::provider_clients::sheets {

namespace json = boost::json;
using qorv_core::Task;

namespace sheets_client {

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

const ErrorPolicy& sheets_errors() {
  static const ErrorPolicy policy{.prefix = "google.sheets."};
  return policy;
}

[[noreturn]] void bad_reply(std::string_view what) {
  throw exceptions::ZavodizodValueError(fmt::format("Unexpected reply from the {}.", what));
}

}  // namespace sheets_client

std::string encode_path_segment(std::string_view text) { return sheets_client::form_encode(text); }

std::string a1_sheet_range(std::string_view title) {
  std::string out = "'";
  for (char c : title) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

SheetsClient::SheetsClient(std::function<Task<std::string>()> bearer_token, SheetsClientOptions options)
    : api_(ApiClientOptions{.base_url = std::move(options.base_url),
                            .timeout = options.timeout,
                            .http_client = std::move(options.http_client),
                            .auth = AuthPolicy::oauth(std::move(bearer_token)),
                            .errors = sheets_client::sheets_errors(),
                            .name = "Sheets"}) {}

Task<std::vector<WorksheetProperties>> SheetsClient::worksheets(std::string_view spreadsheet_id) {
  const json::value reply = co_await api_.get_json("/v4/spreadsheets/" + encode_path_segment(spreadsheet_id) +
                                                   "?fields=sheets.properties(sheetId,title,index)");
  std::vector<WorksheetProperties> sheets;
  const json::object* object = reply.if_object();
  const json::value* list = object ? object->if_contains("sheets") : nullptr;
  if (list == nullptr) co_return sheets;
  if (!list->is_array()) sheets_client::bad_reply("Sheets API");
  for (const json::value& sheet : list->get_array()) {
    const json::value* properties = sheet.is_object() ? sheet.get_object().if_contains("properties") : nullptr;
    if (properties == nullptr || !properties->is_object()) sheets_client::bad_reply("Sheets API");
    const json::object& p = properties->get_object();
    WorksheetProperties w;
    if (const json::value* id = p.if_contains("sheetId"); id && id->is_int64()) w.sheet_id = id->get_int64();
    if (const json::value* title = p.if_contains("title"); title && title->is_string())
      w.title = std::string(title->get_string());
    if (const json::value* index = p.if_contains("index"); index && index->is_int64()) w.index = index->get_int64();
    sheets.push_back(std::move(w));
  }
  co_return sheets;
}

Task<std::vector<std::vector<std::string>>> SheetsClient::values(std::string_view spreadsheet_id,
                                                                 std::string_view worksheet_title) {
  const json::value reply =
      co_await api_.get_json("/v4/spreadsheets/" + encode_path_segment(spreadsheet_id) + "/values/" +
                             encode_path_segment(a1_sheet_range(worksheet_title)) +
                             "?majorDimension=ROWS&valueRenderOption=FORMATTED_VALUE");
  std::vector<std::vector<std::string>> rows;
  const json::object* object = reply.if_object();
  if (object == nullptr) sheets_client::bad_reply("Sheets API");
  const json::value* values = object->if_contains("values");
  if (values == nullptr) co_return rows;  // an empty worksheet
  if (!values->is_array()) sheets_client::bad_reply("Sheets API");
  for (const json::value& row : values->get_array()) {
    if (!row.is_array()) sheets_client::bad_reply("Sheets API");
    std::vector<std::string> cells;
    for (const json::value& cell : row.get_array()) {
      if (cell.is_string())
        cells.emplace_back(cell.get_string());
      else if (cell.is_null())
        cells.emplace_back();
      else
        cells.push_back(json::serialize(cell));
    }
    rows.push_back(std::move(cells));
  }
  co_return rows;
}

}  // namespace qorv_zavodizod::provider_clients::sheets
