// The one strict reader of named settings (builder settings, factory arguments, client arguments):
// each read takes a setting out, a null counts as absent, a value of the wrong kind is refused, and
// finish() refuses whatever was not taken.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

class SettingsReader {
 public:
  // `owner` starts every refusal: "<owner> argument 'key' must be <kind>." and
  // "<owner> got an unexpected keyword argument 'key'" (e.g. "OpenAILMInvoker()").
  SettingsReader(AnyMap settings, std::string owner);

  // Takes a setting out as it stands; none when absent or null.
  std::optional<Value> take(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  // Absent or null throws qorv_core::TypeError "<owner> missing 1 required argument: 'key'".
  std::string required_text(std::string_view key);
  bool flag(std::string_view key, bool fallback);
  std::optional<bool> optional_flag(std::string_view key);
  // An integer or a floating number.
  std::optional<double> optional_number(std::string_view key);
  // An integer only (a floating number or a boolean is refused).
  std::optional<std::int64_t> optional_int(std::string_view key);
  std::optional<AnyMap> optional_map(std::string_view key);
  std::optional<std::vector<Value>> optional_list(std::string_view key);
  // A map whose values are all texts, in its order.
  std::optional<std::vector<std::pair<std::string, std::string>>> optional_text_map(std::string_view key);
  // An object leaf of type T; `expected` names it in the refusal.
  template <class T>
  std::shared_ptr<T> optional_object(std::string_view key, std::string_view expected) {
    auto value = take(key);
    if (!value) return nullptr;
    auto object = value->get_object<T>();
    if (object == nullptr) wrong_type(key, expected);
    return object;
  }

  bool has(std::string_view key) const { return settings_.find(key) != nullptr; }
  const std::string& owner() const noexcept { return owner_; }

  // Refuses whatever was not taken (qorv_core::TypeError).
  void finish() const;
  // The same, the refusal naming every setting asked for so far as the accepted ones: "<owner> got an
  // unexpected keyword argument 'key'; the accepted arguments are 'a', 'b'.".
  void finish_naming_accepted() const;
  // Throws qorv_core::TypeError "<owner> argument 'key' must be <expected>.".
  [[noreturn]] void wrong_type(std::string_view key, std::string_view expected) const;

 private:
  AnyMap settings_;
  std::string owner_;
  // Every key asked for, in the order first asked.
  std::vector<std::string> asked_;
};

}  // namespace qorv_zavodizod::utils
