/*
 * Checks loosely typed values against what a record expects and reports the problems. The conv
 * functions return the typed value or throw a ValueError naming the kind they got. RecordReader
 * notes each name asked for through raw(), and finish(), called last, throws the collected errors
 * as one ValidationError.
 */
#include "qorv_zavodizod/utils/record.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qorv_zavodizod::utils {
namespace {

// One error at "a" gives "1 validation error for R", then "a" on its own line and the message
// indented by two blanks below it.
std::string validation_message(const std::string& record_name, const std::vector<FieldError>& errors) {
  std::string out = fmt::format("{} validation error{} for {}", errors.size(), errors.size() == 1 ? "" : "s",
                                record_name);
  for (const auto& e : errors) {
    out += '\n';
    out += e.loc.empty() ? std::string("(record)") : e.loc;
    out += "\n  ";
    out += e.message;
  }
  return out;
}

[[noreturn]] void type_failure(std::string_view expected, const Value& v) {
  throw qorv_core::ValueError(fmt::format("Input should be {}, got {}", expected, v.kind_name()));
}

}  // namespace

const qorv_core::ErrorClassInfo& ValidationError::static_class_info() {
  static const qorv_core::ErrorClassInfo info = [] {
    qorv_core::ErrorClassInfo i = qorv_core::make_error_class_info("ValidationError");
    // The parent link places this class under BaseError in the class information.
    i.parent = &qorv_core::BaseError::static_class_info();
    return i;
  }();
  return info;
}

// The base is initialised before the members, so the message is built while record_name and errors
// still hold their contents; the moves come afterwards.
ValidationError::ValidationError(std::string record_name, std::vector<FieldError> errors)
    : qorv_core::BaseError(static_class_info(), validation_message(record_name, errors), {}),
      record_name_(std::move(record_name)),
      errors_(std::move(errors)) {}

void throw_frozen(std::string_view record_name, std::string_view field) {
  throw ValidationError(std::string(record_name), {{std::string(field), "Instance is frozen"}});
}

namespace conv {

bool boolean(const Value& v) {
  if (!v.is_bool()) type_failure("a valid boolean", v);
  return v.as_bool();
}

std::int64_t integer(const Value& v) {
  if (v.is_int()) return v.as_int();
  // A double passes when it has no fraction: 3.0 gives 3, 3.5 is refused, as are infinity and NaN.
  // The bound lies just under 2^63, about 9.223e18, beyond which the cast would be undefined.
  if (v.is_double() && std::isfinite(v.as_double()) && std::trunc(v.as_double()) == v.as_double() &&
      std::fabs(v.as_double()) < 9.2e18)
    return static_cast<std::int64_t>(v.as_double());
  type_failure("a valid integer", v);
}

double number(const Value& v) {
  if (!v.is_number()) type_failure("a valid number", v);
  return v.as_number();
}

std::string string(const Value& v) {
  if (!v.is_string()) type_failure("a valid string", v);
  return v.as_string();
}

AnyMap map(const Value& v) {
  if (!v.is_map()) type_failure("a valid dictionary", v);
  return v.as_map();
}

ValueList list(const Value& v) {
  if (!v.is_list()) type_failure("a valid list", v);
  return v.as_list();
}

}  // namespace conv

const Value* RecordReader::raw(std::string_view name) {
  // Noted even when the data lacks the name, and once however often it is asked for.
  if (std::find(known_.begin(), known_.end(), name) == known_.end()) known_.emplace_back(name);
  return data_.find(name);
}

void RecordReader::finish() {
  // A key that was not read through raw() before this point counts as extra, so optional fields
  // must be read too.
  if (extra_ == Extra::forbid) {
    for (const auto& [key, value] : data_) {
      if (std::find(known_.begin(), known_.end(), key) == known_.end())
        add_error(key, "Extra inputs are not permitted");
    }
  }
  // Moves the errors out, so the reader is spent after the throw.
  if (!errors_.empty()) throw ValidationError(record_name_, std::move(errors_));
}

}  // namespace qorv_zavodizod::utils
