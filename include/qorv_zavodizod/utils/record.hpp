// Record validation: read a record's fields from a map, strict or lenient about unknown keys,
// and report every failing field in one validation error of the value-error kind.
//
//   RecordReader r("TruncationConfig", data);
//   r.field("max_length", out.max_length, conv::integer, RecordReader::required, conv::ge(1));
//   r.finish();  // throws ValidationError naming each failing field
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/str_enum.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

struct FieldError {
  // Field path ("max_length", "kwargs.x"); empty for a whole-record failure.
  std::string loc;
  std::string message;
  // The coded error a whole-record rule raised, when there is one.
  std::exception_ptr error = nullptr;
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// Validation error of a record: one entry per failing field.
class ValidationError : public qorv_core::BaseError, public qorv_core::ValueErrorKind {
 public:
  static const qorv_core::ErrorClassInfo& static_class_info();
  ValidationError(std::string record_name, std::vector<FieldError> errors);

  const std::string& record_name() const noexcept { return record_name_; }
  const std::vector<FieldError>& errors() const noexcept { return errors_; }

 private:
  std::string record_name_;
  std::vector<FieldError> errors_;
};

// Throws the validation error for an assignment to a field of a frozen record.
[[noreturn]] void throw_frozen(std::string_view record_name, std::string_view field);

enum class Extra { ignore, forbid };

// Field converters and constraints. Each throws qorv_core::ValueError with the field message.
namespace conv {
bool boolean(const Value& v);
std::int64_t integer(const Value& v);
double number(const Value& v);
std::string string(const Value& v);
AnyMap map(const Value& v);
ValueList list(const Value& v);

template <qorv_core::StrEnumType E>
E enumeration(const Value& v) {
  if (!v.is_string() || !E::contains(v.as_string())) {
    std::vector<std::string> allowed;
    for (const E& m : E::members()) allowed.push_back(qorv_core::pyrepr::quote(m.value()));
    std::string text;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) text += i + 1 == allowed.size() ? " or " : ", ";
      text += allowed[i];
    }
    throw qorv_core::ValueError("Input should be " + text + ", got " + v.repr());
  }
  return E::from_string(v.as_string());
}

// Constraint: integer at least `min`.
inline auto ge(std::int64_t min) {
  return [min](std::int64_t x) {
    if (x < min) throw qorv_core::ValueError("Input should be greater than or equal to " + std::to_string(min));
  };
}
// Constraint: text at least `min` characters long.
inline auto min_length(std::size_t min) {
  return [min](const std::string& s) {
    if (s.size() < min)
      throw qorv_core::ValueError("String should have at least " + std::to_string(min) + " character" +
                                  (min == 1 ? "" : "s"));
  };
}
}  // namespace conv

class RecordReader {
 public:
  enum Presence { optional, required };

  RecordReader(std::string record_name, const AnyMap& data, Extra extra = Extra::ignore)
      : record_name_(std::move(record_name)), data_(data), extra_(extra) {}

  // The raw value of a field (null when absent); marks the key as known.
  const Value* raw(std::string_view name);

  // Reads a field: absent leaves `out` unchanged (or records "Field required"); present runs
  // the converter and then each constraint, recording the first failure under the field's name.
  template <class T, class Conv, class... Checks>
  void field(std::string_view name, T& out, Conv&& convert, Presence presence, Checks&&... checks) {
    const Value* v = raw(name);
    if (v == nullptr) {
      if (presence == required) add_error(name, "Field required");
      return;
    }
    guard(name, [&] {
      auto value = convert(*v);
      (checks(value), ...);
      out = std::move(value);
    });
  }
  template <class T, class Conv>
  void field(std::string_view name, T& out, Conv&& convert) {
    field(name, out, std::forward<Conv>(convert), optional);
  }

  // A field that may be given as None: None stores the empty optional.
  template <class T, class Conv, class... Checks>
  void nullable(std::string_view name, std::optional<T>& out, Conv&& convert, Checks&&... checks) {
    const Value* v = raw(name);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    guard(name, [&] {
      T value = convert(*v);
      (checks(value), ...);
      out = std::move(value);
    });
  }

  // Runs a check; a value-kind error it throws becomes an entry at `loc`.
  template <class F>
  void guard(std::string_view loc, F&& f) {
    try {
      f();
    } catch (const qorv_core::BaseError& e) {
      if (dynamic_cast<const qorv_core::ValueErrorKind*>(&e) == nullptr &&
          dynamic_cast<const qorv_core::TypeErrorKind*>(&e) == nullptr)
        throw;
      add_error(loc, e.message().value_or(""));
    }
  }

  void add_error(std::string_view loc, std::string message) { errors_.push_back({std::string(loc), std::move(message)}); }
  bool ok() const noexcept { return errors_.empty(); }

  // Records unknown keys (when forbidden) and throws ValidationError when anything failed.
  void finish();

 private:
  std::string record_name_;
  const AnyMap& data_;
  Extra extra_;
  std::vector<std::string> known_;
  std::vector<FieldError> errors_;
};

}  // namespace qorv_zavodizod::utils
