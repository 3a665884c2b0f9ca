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

const ErrorPolicy& token_errors() {
  static const ErrorPolicy policy{.prefix = "google.auth."};
  return policy;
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

ServiceAccountTokenSource::ServiceAccountTokenSource(
    std::shared_ptr<const utils::ServiceAccountCredentials> credentials, ServiceAccountTokenOptions options)
    : credentials_(std::move(credentials)), options_(std::move(options)) {}

std::function<Task<std::string>()> ServiceAccountTokenSource::as_function(
    std::shared_ptr<ServiceAccountTokenSource> source) {
  return [source = std::move(source)]() { return source->token(); };
}

Task<std::string> ServiceAccountTokenSource::token() {
  const auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < expires_) co_return token_;
  const std::string assertion = credentials_->make_assertion();
  // One client per exchange, so that its errors mask this assertion.
  ApiClient api(ApiClientOptions{.base_url = options_.token_uri.value_or(credentials_->token_uri()),
                                 .timeout = options_.timeout,
                                 .http_client = options_.http_client,
                                 .auth = AuthPolicy{.secrets = {assertion}},
                                 .errors = sheets_client::token_errors(),
                                 .name = "token"});
  qorv_core::net::HttpRequest request = api.prepare("POST", "", nullptr);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.set("Accept", "application/json");
  request.body = "grant_type=" + sheets_client::form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                 "&assertion=" + sheets_client::form_encode(assertion);
  const qorv_core::net::HttpResponse response = co_await api.send(std::move(request));
  const json::value reply = api.parse_reply(response);
  api.close();
  const json::object* object = reply.if_object();
  const json::value* token = object ? object->if_contains("access_token") : nullptr;
  if (token == nullptr || !token->is_string() || token->get_string().empty()) sheets_client::bad_reply("token endpoint");
  std::int64_t lifetime = 3600;
  if (const json::value* expires = object->if_contains("expires_in"); expires && expires->is_int64())
    lifetime = expires->get_int64();
  token_ = std::string(token->get_string());
  expires_ = now + std::chrono::seconds(std::max<std::int64_t>(lifetime - 60, 0));
  co_return token_;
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
