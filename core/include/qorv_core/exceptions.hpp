// Base error of the core library: code, message, ordered debug information,
// recovery information and a wrapped cause.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qorv_core {

// Ordered map from text keys to values; setting an existing key keeps its position.
class DebugInfo {
 public:
  using Entry = std::pair<std::string, boost::json::value>;

  DebugInfo() = default;
  DebugInfo(std::initializer_list<Entry> entries);

  void set(std::string key, boost::json::value value);
  const boost::json::value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  boost::json::object to_json() const;

  friend bool operator==(const DebugInfo&, const DebugInfo&) = default;

 private:
  std::vector<Entry> entries_;
};

// Map holding at least the flag "retryable".
using RecoveryInfo = boost::json::object;

// Class-level attributes of an error class. Each error class owns one static instance.
struct ErrorClassInfo {
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> default_message;
  RecoveryInfo recovery;
  const ErrorClassInfo* parent = nullptr;
  bool abstract = false;

  // True when this class is `other` or derives from it.
  bool is_a(const ErrorClassInfo& other) const;
};

// Class info from (name, code, default message, recovery, parent, abstract). The parent is
// replaced by the base class named in QORV_CORE_ERROR_INFO.
ErrorClassInfo make_error_class_info(std::string name, std::optional<std::string> code = std::nullopt,
                                     std::optional<std::string> default_message = std::nullopt,
                                     RecoveryInfo recovery = {}, const ErrorClassInfo* parent = nullptr,
                                     bool abstract = false);

// Standard error kinds. Marker bases that do not derive from std::exception, so that
// `catch (const std::exception&)` always matches a BaseError.
struct ValueErrorKind { virtual ~ValueErrorKind() = default; };
struct TypeErrorKind { virtual ~TypeErrorKind() = default; };
struct RuntimeErrorKind { virtual ~RuntimeErrorKind() = default; };
struct NotImplementedErrorKind : RuntimeErrorKind {};
struct AttributeErrorKind { virtual ~AttributeErrorKind() = default; };
struct OSErrorKind { virtual ~OSErrorKind() = default; };
struct FileNotFoundErrorKind : OSErrorKind {};
struct TimeoutErrorKind : OSErrorKind {};

class BaseError : public std::exception {
 public:
  // A none message is replaced by the class's default message.
  explicit BaseError(std::optional<std::string> message = std::nullopt, DebugInfo debug_info = {});
  ~BaseError() override = default;
  BaseError(const BaseError&) = default;
  BaseError& operator=(const BaseError&) = default;

  static const ErrorClassInfo& static_class_info();

  const ErrorClassInfo& class_info() const noexcept { return *class_info_; }
  const std::string& class_name() const noexcept { return class_info_->name; }
  const std::optional<std::string>& code() const noexcept { return class_info_->code; }
  const std::optional<std::string>& default_message() const noexcept { return class_info_->default_message; }

  // The message after default substitution (none when neither was given).
  const std::optional<std::string>& message() const noexcept { return message_; }
  void set_message(std::optional<std::string> message);

  DebugInfo& debug_info() noexcept { return debug_info_; }
  const DebugInfo& debug_info() const noexcept { return debug_info_; }

  // Instance recovery information, falling back to the class's.
  const RecoveryInfo& recovery() const noexcept;
  void set_recovery(RecoveryInfo recovery);
  bool retryable() const noexcept;

  // Wrapped lower-level error.
  std::exception_ptr cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

  // The error's own text form: its message, or the empty text.
  virtual std::string str() const;
  // The text form as the library itself prints it (describe_exception, print_error): str()
  // without the side effects a subclass gives str().
  virtual std::string text_form() const { return str(); }
  const char* what() const noexcept override { return what_.c_str(); }

 protected:
  BaseError(const ErrorClassInfo& info, std::optional<std::string> message, DebugInfo debug_info);

 private:
  const ErrorClassInfo* class_info_;
  std::optional<std::string> message_;
  std::string what_;
  DebugInfo debug_info_;
  std::optional<RecoveryInfo> recovery_;
  std::exception_ptr cause_;
};

// Declares the class-info accessor and constructors of an error class derived from Base.
#define QORV_CORE_ERROR_BODY(Name, Base)                                                         \
 public:                                                                                         \
  static const ::qorv_core::ErrorClassInfo& static_class_info();                                 \
  explicit Name(std::optional<std::string> message = std::nullopt,                               \
                ::qorv_core::DebugInfo debug_info = {})                                          \
      : Base(static_class_info(), std::move(message), std::move(debug_info)) {}                  \
                                                                                                 \
 protected:                                                                                      \
  Name(const ::qorv_core::ErrorClassInfo& info, std::optional<std::string> message,              \
       ::qorv_core::DebugInfo debug_info)                                                        \
      : Base(info, std::move(message), std::move(debug_info)) {}                                 \
                                                                                                 \
 public:

// Defines the class-info accessor declared by QORV_CORE_ERROR_BODY (in one .cpp file).
#define QORV_CORE_ERROR_INFO(Name, Base, ...)                                                    \
  const ::qorv_core::ErrorClassInfo& Name::static_class_info() {                                 \
    static const ::qorv_core::ErrorClassInfo info = [] {                                         \
      ::qorv_core::ErrorClassInfo i = ::qorv_core::make_error_class_info(__VA_ARGS__);            \
      i.parent = &Base::static_class_info();                                                     \
      return i;                                                                                  \
    }();                                                                                         \
    return info;                                                                                 \
  }

// Refusal of a value by a core facility (enum check, record validation, bad argument).
class ValueError : public BaseError, public ValueErrorKind {
  QORV_CORE_ERROR_BODY(ValueError, BaseError)
};

// A type mismatch found by a core facility.
class TypeError : public BaseError, public TypeErrorKind {
  QORV_CORE_ERROR_BODY(TypeError, BaseError)
};

// A failure of a core facility at run time (bridges, worker pool, closed objects).
class RuntimeError : public BaseError, public RuntimeErrorKind {
  QORV_CORE_ERROR_BODY(RuntimeError, BaseError)
};

// An optional feature that this build does not include.
class OptionalPackageError : public BaseError, public RuntimeErrorKind {
  QORV_CORE_ERROR_BODY(OptionalPackageError, BaseError)
};

// An attempt ran past the retry configuration's per-attempt timeout.
class TimeoutError : public BaseError, public TimeoutErrorKind {
  QORV_CORE_ERROR_BODY(TimeoutError, BaseError)
};

// "ClassName: message" for a library error, "type: what()" for any other exception.
std::string describe_exception(const std::exception_ptr& error);

// Readable C++ type name; for the class std::throw_with_nested throws, the nested error's class.
std::string demangled_type_name(const std::type_info& type);

}  // namespace qorv_core
