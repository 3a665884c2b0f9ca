/*
 * Reads table cells, checks columns and environment access, and words the errors that catalog
 * kinds share. Cell readers build on one another: _extract_string_data folds each kind of empty
 * cell into empty text, and text_cell and _extract_dict_data start from its result. EnvAccess
 * holds the rules on which environment variables a table may name, and restricted() tells from the
 * credential rules whether the key-file checks apply. Failures while a row is built pass through
 * rethrow_in_row, which puts the row's place before the message.
 */
#include "qorv_zavodizod/catalog/catalog.hpp"
#include "catalog/cells.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json/parse.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/utils/gsheets.hpp"

namespace qorv_zavodizod::catalog {

QORV_CORE_ERROR_INFO(MissingComponentError, qorv_core::BaseError, "AttributeError")

namespace catalog_base {

using exceptions::ZavodizodTypeError;
using exceptions::ZavodizodValueError;
using utils::AnyMap;
using utils::Value;

// A function-local static is built once, on the first call, so no code depends on the order in
// which globals are initialised.
const std::shared_ptr<qorv_core::Logger>& logger() {
  static const std::shared_ptr<qorv_core::Logger> instance = qorv_core::LoggerManager{}.get_logger("Catalog");
  return instance;
}

// The cell's text form is exactly "nan": the not-a-number value or that text.
bool is_nan_text(const Value& value) {
  return (value.is_double() && std::isnan(value.as_double())) || (value.is_string() && value.as_string() == "nan");
}

// A value of a kind not listed here, such as a registry object, counts as filled. NaN is not equal
// to 0.0 and so is not falsy; _is_empty_cell needs is_nan_text for it.
bool is_falsy(const Value& value) {
  if (value.is_null()) return true;
  if (value.is_bool()) return !value.as_bool();
  if (value.is_int()) return value.as_int() == 0;
  if (value.is_double()) return value.as_double() == 0.0;
  if (value.is_string()) return value.as_string().empty();
  if (value.is_list()) return value.as_list().empty();
  if (value.is_map()) return value.as_map().empty();
  return false;
}

}  // namespace catalog_base

namespace cells {

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// An empty cell of whatever kind passes, because it has already become empty text. The integer 0
// therefore reads as empty, while the integer 7 throws.
std::string text_cell(const Row& data, std::string_view column) {
  utils::Value cell = _extract_string_data(data, column);
  if (!cell.is_string())
    throw exceptions::ZavodizodTypeError("The " + qorv_core::pyrepr::quote(column) + " cell must be text, not " +
                                         cell.kind_name() + ".");
  return cell.as_string();
}

// Looks for the one prefix entry that EnvAccess::any() puts in the credential rules. The model_id
// rules play no part.
bool restricted(const EnvAccess& env) {
  const auto& given = env.credentials.prefixes;
  return std::find(given.begin(), given.end(), "") == given.end();
}

namespace {

// True for the text of a service-account key's path (not its JSON contents).
bool names_a_file(const utils::Value& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.as_string();
  // Leading blanks are skipped before the test: "  {..." is taken for key contents and
  // "keys/a.json" for a path. Blank text names no file.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] != '{';
}

// Searches maps and lists at any depth. A "vertex_credentials" entry that is itself a map holds
// the key's contents, so it is not a file name, but its own entries are still searched.
bool names_unfollowed_key_file(const utils::Value& value) {
  if (value.is_map())
    for (const auto& [key, item] : value.as_map())
      if ((key == "vertex_credentials" && names_a_file(item)) || names_unfollowed_key_file(item)) return true;
  if (value.is_list())
    for (const auto& item : value.as_list())
      if (names_unfollowed_key_file(item)) return true;
  return false;
}

}  // namespace

void refuse_unfollowed_key_files(const utils::AnyMap& config) {
  if (names_unfollowed_key_file(config))
    throw exceptions::ZavodizodValueError(
        "A catalog row may name a key file for 'vertex_credentials' only when the catalog is read with "
        "EnvAccess::any(). Give the key's contents instead, or read the catalog with EnvAccess::any(), and retry.");
}

}  // namespace cells

bool _is_empty_cell(const utils::Value& value) { return catalog_base::is_nan_text(value) || catalog_base::is_falsy(value); }

// A missing column and an empty cell give the same result, so callers need one test for both. A
// filled cell comes back with its own kind, which may not be text.
utils::Value _extract_string_data(const Row& data, std::string_view key) {
  const utils::Value* cell = data.find(key);
  if (cell == nullptr || _is_empty_cell(*cell)) return utils::Value("");
  return *cell;
}

// A map cell is taken as it is; other cells must hold JSON text. The parsed result need not be a
// map: the text "[1]" yields a list, so callers that need a map must check the kind, as
// _load_config does.
utils::Value _extract_dict_data(const Row& data, std::string_view key) {
  if (const utils::Value* cell = data.find(key); cell != nullptr && cell->is_map()) return utils::Value(cell->as_map());
  const utils::Value text = _extract_string_data(data, key);
  if (!text.is_string())
    throw exceptions::ZavodizodTypeError("the JSON object must be str, bytes or bytearray, not " + text.kind_name());
  if (text.as_string().empty()) return utils::Value(utils::AnyMap{});
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text.as_string(), ec);
  if (ec) {
    // The cell may hold secrets: only the column is named.
    catalog_base::logger()->warning("Ignoring invalid JSON in column " + qorv_core::pyrepr::quote(key) +
                                    "; it reads as an empty map.");
    return utils::Value(utils::AnyMap{});
  }
  return utils::Value(parsed);
}

// Only the presence of a column is checked, not its content: a required column with an empty cell
// passes. Missing columns stop the row, while unknown ones are only logged.
void _validate_columns(const Row& data, const std::set<std::string>& required_columns,
                       const std::set<std::string>& optional_columns) {
  std::vector<std::string> missing;
  for (const auto& column : required_columns)
    if (!data.contains(column)) missing.push_back(column);
  if (!missing.empty())
    throw exceptions::ZavodizodValueError("Missing required columns: " + cells::join_names(missing) +
                                          ". Add the missing columns to the data and retry.");
  std::vector<std::string> extra;
  for (const auto& [column, cell] : data)
    if (!required_columns.contains(column) && !optional_columns.contains(column)) extra.push_back(column);
  if (!extra.empty()) catalog_base::logger()->warning("Ignoring extra columns: " + cells::join_names(extra));
}

std::pair<std::string, std::string> _get_gsheets_credentials(const std::string& credential_file_path,
                                                             const std::string& client_email,
                                                             const std::string& private_key) {
  // A file path takes precedence: the email and key arguments are then ignored, even when the file
  // turns out to be unusable.
  if (!credential_file_path.empty()) {
    try {
      std::ifstream file(credential_file_path, std::ios::binary);
      if (!file)
        throw exceptions::ZavodizodFileNotFoundError("The credential file cannot be opened.");
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // This overload throws on malformed JSON, so the failure reaches the catch below instead of
      // needing an error code.
      const boost::json::value parsed = boost::json::parse(text);
      const boost::json::object& object = parsed.as_object();
      // An absent field and a null one both read as empty, which lets the single check below cover
      // both.
      auto field = [&](std::string_view name) -> std::string {
        const boost::json::value* value = object.if_contains(name);
        if (value == nullptr || value->is_null()) return "";
        return std::string(value->as_string());
      };
      std::string email = field("client_email");
      std::string key = field("private_key");
      if (email.empty() || key.empty())
        throw exceptions::ZavodizodValueError(
            "The credential file is missing 'client_email' or 'private_key'. Add both fields to the credential file "
            "and retry.");
      return {std::move(email), std::move(key)};
    } catch (const std::exception&) {
      // The file's contents never reach the message.
      throw exceptions::ZavodizodValueError(
          "Failed to read the credential file. Check that the file exists and contains valid JSON, then retry.",
          exceptions::ErrorArgs{{}, std::current_exception()});
    }
  }
  if (client_email.empty() || private_key.empty())
    throw exceptions::ZavodizodValueError(
        "Authentication failed: 'client_email' and 'private_key' are required. Provide both credentials and retry.");
  return {client_email, private_key};
}

namespace detail {

void throw_missing_component(std::string_view name) {
  throw MissingComponentError("The catalog has no " + qorv_core::pyrepr::quote(name) +
                              " component. Use a registered component name and retry.");
}

std::string csv_source_name(const std::string& path) { return qorv_core::pyrepr::quote(path); }

// The source also carries credentials; only the two identifiers may go into this text, since it
// ends up in error messages.
std::string gsheets_source_name(const GSheetsSource& source) {
  return "worksheet " + qorv_core::pyrepr::quote(source.worksheet_id) + " of spreadsheet " +
         qorv_core::pyrepr::quote(source.sheet_id);
}

// Leaves by an exception on each path, so a caller needs no code after it. `error` must not be
// null. With source "S" and number 2 the message starts "Catalog S, row 2"; without a source it
// starts "Catalog row 2".
void rethrow_in_row(std::exception_ptr error, std::string_view source, std::size_t number, const Row& row) {
  std::string place = source.empty() ? "Catalog row " : "Catalog " + std::string(source) + ", row ";
  place += std::to_string(number);
  // The name is read with _extract_string_data rather than text_cell, because a name cell of the
  // wrong kind would throw here and hide the error being reported.
  if (const utils::Value name = _extract_string_data(row, "name"); name.is_string() && !name.as_string().empty())
    place += " (" + qorv_core::pyrepr::quote(name.as_string()) + ")";
  place += ": ";
  try {
    std::rethrow_exception(error);
  } catch (qorv_core::BaseError& e) {
    // The exception is changed in place and rethrown with a bare throw, which keeps its concrete
    // type for callers that catch by type.
    e.set_message(place + e.message().value_or(""));
    throw;
  } catch (const std::exception& e) {
    throw exceptions::ZavodizodValueError(place + e.what(), exceptions::ErrorArgs{{}, error});
  }
}

Rows read_gsheets(const GSheetsSource& source) {
  auto [email, key] = _get_gsheets_credentials(source.credential_file_path, source.client_email, source.private_key);
  return utils::load_gsheets(email, key, source.sheet_id, source.worksheet_id);
}

}  // namespace detail

// The two rule sets are separate: a variable ending in _API_KEY may serve as a credential but not
// inside a model identifier. Names admitted by that suffix alone are further limited by
// provider_key_variable in the invoker catalog.
EnvAccess EnvAccess::defaults() {
  EnvAccess access;
  access.model_id.prefixes = {"QORV_CATALOG_MODEL_"};
  access.credentials.prefixes = {"QORV_CATALOG_"};
  access.credentials.suffixes = {"_API_KEY"};
  return access;
}

// The credential prefix set here is the entry restricted() searches for, so the two must change
// together; otherwise tables read with this access would fall under the key-file rules.
EnvAccess EnvAccess::any() {
  EnvAccess access;
  access.model_id.prefixes = {""};
  access.credentials.prefixes = {""};
  return access;
}

// One match in any of the three lists is enough, and case counts. Under defaults(), the credential
// rules admit X_API_KEY by its suffix and QORV_CATALOG_X by its prefix, and refuse HOME. With all
// lists empty, nothing is admitted.
bool EnvNames::allows(std::string_view name) const {
  if (names.contains(name)) return true;
  for (const auto& prefix : prefixes)
    if (name.starts_with(prefix)) return true;
  for (const auto& suffix : suffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

}  // namespace qorv_zavodizod::catalog
