// Catalogs: named components of one kind built from the rows of a table (a spreadsheet
// worksheet, a CSV file or a list of records). Catalogs are built whole by one blocking call and
// never reload.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/catalog/env_access.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::catalog {

// One record of a table: column name to cell value. An empty CSV cell holds the not-a-number
// value (text form "nan").
using Row = utils::AnyMap;
using Rows = std::vector<Row>;
// Caller-owned objects that "obj:" references in configuration cells resolve to; object leaves
// are handed on shared, never copied.
using ObjectRegistry = std::optional<utils::AnyMap>;

// Lookup of a name that the catalog lacks; a plain missing-attribute error, not a coded one.
class MissingComponentError : public qorv_core::BaseError, public qorv_core::AttributeErrorKind {
  QORV_CORE_ERROR_BODY(MissingComponentError, qorv_core::BaseError)
};

// Components by name, in the order in which the rows first named them. Setting a stored name
// replaces its component and keeps its place.
template <class T>
class ComponentMap {
 public:
  using Ptr = std::shared_ptr<T>;
  using Entry = std::pair<std::string, Ptr>;

  void set(std::string name, Ptr component) {
    if (auto it = index_.find(name); it != index_.end()) {
      entries_[it->second].second = std::move(component);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(component));
  }
  // Null when the name is not stored.
  Ptr find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : entries_[it->second].second;
  }
  bool contains(std::string_view name) const { return index_.contains(std::string(name)); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Where from_gsheets reads: the spreadsheet, the worksheet ("0" by default) and the service
// account, from a credential file or given directly. A non-empty file path decides alone.
struct GSheetsSource {
  std::string sheet_id;
  std::string worksheet_id = "0";
  std::string credential_file_path;
  std::string client_email;
  std::string private_key;
};

namespace detail {
// Rows of a CSV file: the header line names the columns; every row holds every column, an
// empty cell as not-a-number; cells stay text. Throws ZavodizodFileNotFoundError for a file
// that cannot be read and ZavodizodValueError for a malformed table.
Rows read_csv_file(const std::string& path);
// Rows of CSV text, as read_csv_file.
Rows parse_csv(std::string_view text);
// Reads the worksheet through utils::load_gsheets after the credential choice.
Rows read_gsheets(const GSheetsSource& source);
// How build errors name a table: the CSV file's path, or the worksheet and its spreadsheet.
std::string csv_source_name(const std::string& path);
std::string gsheets_source_name(const GSheetsSource& source);
// Rethrows an error raised while building row `number` (from 1) of the table `source` (empty: rows
// given directly) with its place before the message: "Catalog 'f.csv', row 3 ('name'): ...". A
// library error keeps its class, code and cause; any other error becomes a ZavodizodValueError
// that wraps it.
[[noreturn]] void rethrow_in_row(std::exception_ptr error, std::string_view source, std::size_t number,
                                 const Row& row);
}  // namespace detail

// What every catalog kind shares. `Derived` supplies the row hook
//   static std::pair<std::string, std::shared_ptr<Component>> _init_component(const Row&,
//       const ObjectRegistry&, const EnvAccess&);
// and may replace _build_catalog (same arguments, returns Derived).
template <class Derived, class Component>
class BaseCatalog {
 public:
  using ComponentPtr = std::shared_ptr<Component>;
  using Components = ComponentMap<Component>;

  BaseCatalog() = default;
  explicit BaseCatalog(Components components_) : components(std::move(components_)) {}

  // Sources: each reads its table on the caller's thread and builds the catalog of the kind.
  // `env` limits which environment variables the table may name (kinds that read none ignore it).
  static Derived from_gsheets(const GSheetsSource& source, const ObjectRegistry& objects = std::nullopt,
                              const EnvAccess& env = EnvAccess::defaults()) {
    return Derived::_build_catalog(detail::read_gsheets(source), objects, env, detail::gsheets_source_name(source));
  }
  static Derived from_csv(const std::string& csv_path, const ObjectRegistry& objects = std::nullopt,
                          const EnvAccess& env = EnvAccess::defaults()) {
    return Derived::_build_catalog(detail::read_csv_file(csv_path), objects, env, detail::csv_source_name(csv_path));
  }
  static Derived from_records(const Rows& records, const ObjectRegistry& objects = std::nullopt,
                              const EnvAccess& env = EnvAccess::defaults()) {
    return Derived::_build_catalog(records, objects, env);
  }

  // Rows to catalog through the kind's row hook; a later row with a stored name replaces its
  // component. The first failing row fails the build, its error naming the row and `source`.
  static Derived _build_catalog(const Rows& data_list, const ObjectRegistry& objects = std::nullopt,
                                const EnvAccess& env = EnvAccess::defaults(), std::string_view source = {}) {
    Components built;
    for (std::size_t index = 0; index < data_list.size(); ++index) {
      try {
        auto [name, component] = Derived::_init_component(data_list[index], objects, env);
        built.set(std::move(name), std::move(component));
      } catch (...) {
        detail::rethrow_in_row(std::current_exception(), source, index + 1, data_list[index]);
      }
    }
    return Derived(std::move(built));
  }

  // The hook a kind must supply.
  static std::pair<std::string, ComponentPtr> _init_component(const Row&, const ObjectRegistry& = std::nullopt,
                                                              const EnvAccess& = EnvAccess::defaults()) {
    throw exceptions::ZavodizodNotImplementedError();
  }

  // The stored component itself; MissingComponentError for an unknown name.
  ComponentPtr at(std::string_view name) const {
    if (ComponentPtr component = components.find(name)) return component;
    throw_missing(name);
  }

  Components components;

 private:
  [[noreturn]] static void throw_missing(std::string_view name);
};

// Cell readers and the column check that the kinds' row hooks use.

// True for what the cell readers treat as empty: null, "", false, 0, an empty map or list,
// not-a-number and the text "nan".
bool _is_empty_cell(const utils::Value& value);
// The cell, or empty text when the column is absent or the cell is empty (null, "", false, 0,
// an empty map or list, not-a-number or the text "nan"). Anything else comes back unchanged.
utils::Value _extract_string_data(const Row& data, std::string_view key);
// A map cell copied (entries shared), else the cell's text parsed as JSON; an empty cell or
// text that is not JSON gives an empty map (non-empty text that is not JSON is warned about,
// naming the column only). A non-empty cell that is neither text nor a map throws
// ZavodizodTypeError.
utils::Value _extract_dict_data(const Row& data, std::string_view key);
// Throws ZavodizodValueError naming the required columns the row lacks; warns about columns
// that are neither required nor optional.
void _validate_columns(const Row& data, const std::set<std::string>& required_columns = {},
                       const std::set<std::string>& optional_columns = {});
// (client e-mail, private key) from the credential file when one is given, else the arguments.
std::pair<std::string, std::string> _get_gsheets_credentials(const std::string& credential_file_path,
                                                             const std::string& client_email,
                                                             const std::string& private_key);

namespace detail {
[[noreturn]] void throw_missing_component(std::string_view name);
}

template <class Derived, class Component>
void BaseCatalog<Derived, Component>::throw_missing(std::string_view name) {
  detail::throw_missing_component(name);
}

}  // namespace qorv_zavodizod::catalog
