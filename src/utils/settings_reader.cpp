/*
 * Reads named arguments out of a settings map with type checks, and complains about those nobody
 * asked for. The typed readers all go through take(), which removes the entry it finds, so
 * whatever remains in the map is unexpected. One of the two finish methods therefore has to come
 * after the last read. Errors are TypeErrors that begin with the owner's name.
 */
#include "utils/settings_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::utils {

SettingsReader::SettingsReader(AnyMap settings, std::string owner)
    : settings_(std::move(settings)), owner_(std::move(owner)) {}

// A key can be read once: its entry is erased, so a second read gives none. A null entry is erased
// as well but reads as absent, so it neither fails a type check nor shows up as unexpected.
std::optional<Value> SettingsReader::take(std::string_view key) {
  // Noted even when absent, since finish_naming_accepted lists these names.
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.emplace_back(key);
  const Value* value = settings_.find(key);
  if (value == nullptr) return std::nullopt;
  std::optional<Value> out;
  // Copied before the erase, which ends the life of what `value` points to.
  if (!value->is_null()) out = *value;
  settings_.erase(key);
  return out;
}

std::optional<std::string> SettingsReader::optional_text(std::string_view key) {
  auto value = take(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrong_type(key, "a text");
  return value->as_string();
}

std::string SettingsReader::required_text(std::string_view key) {
  auto value = optional_text(key);
  // An explicit null ends here too, as take() reports it as absent; an empty string is accepted.
  if (!value)
    throw qorv_core::TypeError(
        fmt::format("{} missing 1 required argument: {}", owner_, qorv_core::pyrepr::quote(key)));
  return std::move(*value);
}

// The fallback stands in for an absent or null value only; a value of another type still throws.
bool SettingsReader::flag(std::string_view key, bool fallback) { return optional_flag(key).value_or(fallback); }

std::optional<bool> SettingsReader::optional_flag(std::string_view key) {
  auto value = take(key);
  if (!value) return std::nullopt;
  if (!value->is_bool()) wrong_type(key, "a boolean");
  return value->as_bool();
}

std::optional<double> SettingsReader::optional_number(std::string_view key) {
  auto value = take(key);
  if (!value) return std::nullopt;
  if (!value->is_number()) wrong_type(key, "a number");
  return value->as_number();
}

std::optional<std::int64_t> SettingsReader::optional_int(std::string_view key) {
  auto value = take(key);
  if (!value) return std::nullopt;
  if (!value->is_int()) wrong_type(key, "an integer");
  return value->as_int();
}

std::optional<AnyMap> SettingsReader::optional_map(std::string_view key) {
  auto value = take(key);
  if (!value) return std::nullopt;
  if (!value->is_map()) wrong_type(key, "a map");
  return value->as_map();
}

std::optional<std::vector<Value>> SettingsReader::optional_list(std::string_view key) {
  auto value = take(key);
  if (!value) return std::nullopt;
  if (!value->is_list()) wrong_type(key, "a list");
  return value->as_list();
}

std::optional<std::vector<std::pair<std::string, std::string>>> SettingsReader::optional_text_map(
    std::string_view key) {
  auto value = take(key);
  if (!value) return std::nullopt;
  if (!value->is_map()) wrong_type(key, "a map of texts");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, item] : value->as_map()) {
    // One item that is not a text refuses the whole map, and the error names the argument, not the
    // item.
    if (!item.is_string()) wrong_type(key, "a map of texts");
    out.emplace_back(name, item.as_string());
  }
  return out;
}

void SettingsReader::finish() const {
  if (settings_.empty()) return;
  // Names just the first entry left, even when there are several.
  throw qorv_core::TypeError(fmt::format("{} got an unexpected keyword argument {}", owner_,
                                         qorv_core::pyrepr::quote(settings_.begin()->first)));
}

void SettingsReader::finish_naming_accepted() const {
  if (settings_.empty()) return;
  std::string accepted;
  // Lists the keys in the order they were first asked for. A key whose read was skipped on some
  // path would be missing from the list.
  for (const std::string& key : asked_) {
    if (!accepted.empty()) accepted += ", ";
    accepted += qorv_core::pyrepr::quote(key);
  }
  throw qorv_core::TypeError(fmt::format("{} got an unexpected keyword argument {}; the accepted arguments are {}.",
                                         owner_, qorv_core::pyrepr::quote(settings_.begin()->first), accepted));
}

// Always throws, so the as_ calls after the readers' type checks run only on a value of the right
// type.
void SettingsReader::wrong_type(std::string_view key, std::string_view expected) const {
  throw qorv_core::TypeError(
      fmt::format("{} argument {} must be {}.", owner_, qorv_core::pyrepr::quote(key), expected));
}

}  // namespace qorv_zavodizod::utils
