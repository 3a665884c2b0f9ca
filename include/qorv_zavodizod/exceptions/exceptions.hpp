// Coded error family of the library: the library base, the invoker base, the coded
// invoker errors and the general coded errors.
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::exceptions {

using qorv_core::DebugInfo;
using qorv_core::ErrorClassInfo;
using qorv_core::RecoveryInfo;

// What the text form and the debug representation of invoker errors return.
QORV_STR_ENUM(ErrorStrMode, (VERBOSE, "verbose"), (MESSAGE, "message"));

// Arguments of a library error given by name.
struct ErrorArgs {
  DebugInfo debug_info{};
  // The wrapped lower-level error; kept as the cause and described in the debug information.
  std::exception_ptr error{};
};

// Root of every error the library raises. Never raised for itself.
class BaseZavodizodError : public qorv_core::BaseError {
 public:
  static const ErrorClassInfo& static_class_info();

  explicit BaseZavodizodError(std::optional<std::string> message = std::nullopt, ErrorArgs args = {})
      : BaseZavodizodError(static_class_info(), std::move(message), std::move(args)) {}

  // Debug mapping from the given entries and the wrapped error. `class_name` is the value
  // used when the given entries hold no non-empty `class_name`.
  static DebugInfo _build_debug_info(std::string_view class_name, const std::exception_ptr& error,
                                     DebugInfo extra = {});

  // The chain of the wrapped error and its causes, oldest first; none without an error.
  static std::optional<std::string> _format_traceback(const std::exception_ptr& error);

 protected:
  BaseZavodizodError(const ErrorClassInfo& info, std::optional<std::string> message, ErrorArgs args,
                     std::string_view class_name_attr = {});
};

// Declares the constructors of a general coded error derived from Base.
#define QORV_ZAVODIZOD_ERROR_BODY(Name, Base)                                                         \
 public:                                                                                              \
  static const ::qorv_core::ErrorClassInfo& static_class_info();                                      \
  explicit Name(std::optional<std::string> message = std::nullopt,                                    \
                ::qorv_zavodizod::exceptions::ErrorArgs args = {})                                    \
      : Base(static_class_info(), std::move(message), std::move(args)) {}                             \
                                                                                                      \
 protected:                                                                                           \
  Name(const ::qorv_core::ErrorClassInfo& info, std::optional<std::string> message,                   \
       ::qorv_zavodizod::exceptions::ErrorArgs args)                                                  \
      : Base(info, std::move(message), std::move(args)) {}                                            \
                                                                                                      \
 public:

class ZavodizodAttributeError : public BaseZavodizodError, public qorv_core::AttributeErrorKind {
  QORV_ZAVODIZOD_ERROR_BODY(ZavodizodAttributeError, BaseZavodizodError)
};
class ZavodizodFileNotFoundError : public BaseZavodizodError, public qorv_core::FileNotFoundErrorKind {
  QORV_ZAVODIZOD_ERROR_BODY(ZavodizodFileNotFoundError, BaseZavodizodError)
};
class ZavodizodNotImplementedError : public BaseZavodizodError, public qorv_core::NotImplementedErrorKind {
  QORV_ZAVODIZOD_ERROR_BODY(ZavodizodNotImplementedError, BaseZavodizodError)
};
class ZavodizodOSError : public BaseZavodizodError, public qorv_core::OSErrorKind {
  QORV_ZAVODIZOD_ERROR_BODY(ZavodizodOSError, BaseZavodizodError)
};
class ZavodizodRuntimeError : public BaseZavodizodError, public qorv_core::RuntimeErrorKind {
  QORV_ZAVODIZOD_ERROR_BODY(ZavodizodRuntimeError, BaseZavodizodError)
};
class ZavodizodTypeError : public BaseZavodizodError, public qorv_core::TypeErrorKind {
  QORV_ZAVODIZOD_ERROR_BODY(ZavodizodTypeError, BaseZavodizodError)
};
class ZavodizodValueError : public BaseZavodizodError, public qorv_core::ValueErrorKind {
  QORV_ZAVODIZOD_ERROR_BODY(ZavodizodValueError, BaseZavodizodError)
};

// Class names of the three invoker bases.
inline constexpr std::string_view BASE_INVOKER_CLASS_NAMES[] = {"BaseLMInvoker", "BaseEMInvoker", "BaseDMInvoker"};
inline constexpr int MAX_POSITIONAL_ARGS = 2;
inline constexpr std::string_view UNKNOWN_ERROR_CODE = "QORV-INF-UNKNOWN";

// Arguments of an invoker error given by name.
struct InvokerErrorArgs {
  // Empty or none selects the class's default message.
  std::optional<std::string> message{};
  // Name of the invoker class that raised the error; none lets the base infer one.
  std::optional<std::string> class_name{};
  DebugInfo debug_info{};
  std::exception_ptr error{};
};

// Class info of an invoker error class. Applies the class-definition rules: a class that is
// not abstract inherits a missing default message, and one without a code of its own takes
// the inherited code (or UNKNOWN_ERROR_CODE), logs a warning and becomes abstract.
// A declared value of std::nullopt means "not declared"; the empty text means "declared empty".
ErrorClassInfo make_invoker_error_class_info(std::string name, const ErrorClassInfo& parent,
                                             std::optional<std::string> code,
                                             std::optional<std::string> default_message,
                                             RecoveryInfo recovery = {}, bool abstract = false);

// Base of every error raised by an invoker or by an object working for one.
class BaseInvokerError : public BaseZavodizodError {
 public:
  static const ErrorClassInfo& static_class_info();

  explicit BaseInvokerError(InvokerErrorArgs args = {}) : BaseInvokerError(static_class_info(), std::move(args)) {}
  [[deprecated("Pass class_name by name in InvokerErrorArgs.")]] explicit BaseInvokerError(
      std::optional<std::string> class_name, InvokerErrorArgs args = {})
      : BaseInvokerError(static_class_info(), {std::move(class_name)}, std::move(args)) {}
  [[deprecated("Pass class_name and message by name in InvokerErrorArgs.")]] BaseInvokerError(
      std::optional<std::string> class_name, std::optional<std::string> message, InvokerErrorArgs args = {})
      : BaseInvokerError(static_class_info(), {std::move(class_name), std::move(message)}, std::move(args)) {}

  // Name of the invoker class that raised the error (empty when none was given or found).
  const std::string& invoker_class_name() const noexcept { return invoker_class_name_; }

  // The mode this error sees: its own, else its class's (nearest class first), else "verbose".
  std::string str_mode() const;
  void set_str_mode(std::optional<std::string> mode) { str_mode_ = std::move(mode); }
  // Sets or clears the mode of a class and everything derived from it.
  static void set_class_str_mode(const ErrorClassInfo& info, std::optional<std::string> mode);

  // Text form and debug representation, following str_mode.
  std::string str() const override;
  std::string repr() const;
  // str() without the one-time warning about the verbose mode: the form the library prints.
  std::string text_form() const override;
  // Class name, the core text form and the "Debug Info:" block.
  std::string verbose() const;

  // Resolves the deprecated positional forms into (message, class name).
  static std::pair<std::optional<std::string>, std::optional<std::string>> _handle_positional_args(
      std::span<const std::optional<std::string>> positional, std::optional<std::string> message,
      std::optional<std::string> class_name);
  // C++ cannot inspect the callers of a constructor: the raising class's name is passed
  // explicitly, so inference finds none.
  static std::string _infer_class_name() { return {}; }
  static std::string _indent_continuation_lines(const boost::json::value& value);

  // Process-wide flag of the one-time verbose-mode warning.
  static bool _verbose_warned() noexcept;
  static void _reset_verbose_warned() noexcept;

 protected:
  BaseInvokerError(const ErrorClassInfo& info, InvokerErrorArgs args);
  BaseInvokerError(const ErrorClassInfo& info, std::vector<std::optional<std::string>> positional,
                   InvokerErrorArgs args);

 private:
  struct Resolved;
  BaseInvokerError(const ErrorClassInfo& info, Resolved resolved);
  static Resolved resolve(const ErrorClassInfo& info, std::vector<std::optional<std::string>> positional,
                          InvokerErrorArgs args);
  void _warn_if_verbose() const;

  std::string invoker_class_name_;
  std::optional<std::string> str_mode_;
};

// Declares the constructors of an invoker error derived from Base.
#define QORV_INVOKER_ERROR_BODY(Name, Base)                                                           \
 public:                                                                                              \
  static const ::qorv_core::ErrorClassInfo& static_class_info();                                      \
  explicit Name(::qorv_zavodizod::exceptions::InvokerErrorArgs args = {})                             \
      : Base(static_class_info(), std::move(args)) {}                                                 \
  [[deprecated("Pass class_name by name in InvokerErrorArgs.")]] explicit Name(                       \
      std::optional<std::string> class_name, ::qorv_zavodizod::exceptions::InvokerErrorArgs args = {}) \
      : Base(static_class_info(), std::vector<std::optional<std::string>>{std::move(class_name)},     \
             std::move(args)) {}                                                                      \
  [[deprecated("Pass class_name and message by name in InvokerErrorArgs.")]] Name(                    \
      std::optional<std::string> class_name, std::optional<std::string> message,                      \
      ::qorv_zavodizod::exceptions::InvokerErrorArgs args = {})                                       \
      : Base(static_class_info(),                                                                     \
             std::vector<std::optional<std::string>>{std::move(class_name), std::move(message)},      \
             std::move(args)) {}                                                                      \
                                                                                                      \
 protected:                                                                                           \
  Name(const ::qorv_core::ErrorClassInfo& info, ::qorv_zavodizod::exceptions::InvokerErrorArgs args)  \
      : Base(info, std::move(args)) {}                                                                \
  Name(const ::qorv_core::ErrorClassInfo& info, std::vector<std::optional<std::string>> positional,   \
       ::qorv_zavodizod::exceptions::InvokerErrorArgs args)                                           \
      : Base(info, std::move(positional), std::move(args)) {}                                         \
                                                                                                      \
 public:

// Defines the class info declared by QORV_INVOKER_ERROR_BODY (in one .cpp file). The arguments
// after Base are those of make_invoker_error_class_info after the parent.
#define QORV_INVOKER_ERROR_INFO(Name, Base, ...)                                                      \
  const ::qorv_core::ErrorClassInfo& Name::static_class_info() {                                      \
    static const ::qorv_core::ErrorClassInfo info =                                                   \
        ::qorv_zavodizod::exceptions::make_invoker_error_class_info(#Name, Base::static_class_info(),  \
                                                                    __VA_ARGS__);                     \
    return info;                                                                                      \
  }

class APIConnectionError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(APIConnectionError, BaseInvokerError)
};
class APITimeoutError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(APITimeoutError, BaseInvokerError)
};
class ContextOverflowError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ContextOverflowError, BaseInvokerError)
};
class FileOperationError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(FileOperationError, BaseInvokerError)
};
class InvokerRuntimeError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(InvokerRuntimeError, BaseInvokerError)
};
class MissingOutputItemError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(MissingOutputItemError, BaseInvokerError)
};
class ModelNotFoundError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ModelNotFoundError, BaseInvokerError)
};
class OperationUnsupportedError : public BaseInvokerError, public qorv_core::NotImplementedErrorKind {
  QORV_INVOKER_ERROR_BODY(OperationUnsupportedError, BaseInvokerError)
};
class ProviderAuthError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ProviderAuthError, BaseInvokerError)

  // An auth error whose message says the key belongs to no valid organization. Returns an
  // error of class E (this class or one derived from it) without raising it.
  template <class E = ProviderAuthError>
  static E no_organization(std::optional<std::string> class_name = std::nullopt, DebugInfo debug_info = {},
                           std::exception_ptr error = nullptr) {
    return E(InvokerErrorArgs{.message = "Ensure the API key belongs to a valid organization.",
                              .class_name = std::move(class_name),
                              .debug_info = std::move(debug_info),
                              .error = std::move(error)});
  }
};
class ProviderBillingError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ProviderBillingError, BaseInvokerError)
};
class ProviderConflictError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ProviderConflictError, BaseInvokerError)
};
class ProviderInternalError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ProviderInternalError, BaseInvokerError)
};
class ProviderInvalidArgsError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ProviderInvalidArgsError, BaseInvokerError)
};
class ProviderOverloadedError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ProviderOverloadedError, BaseInvokerError)
};
class ProviderRateLimitError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(ProviderRateLimitError, BaseInvokerError)

  // A rate-limit error whose message says the account's quota is exhausted.
  template <class E = ProviderRateLimitError>
  static E insufficient_quota(std::optional<std::string> class_name = std::nullopt, DebugInfo debug_info = {},
                              std::exception_ptr error = nullptr) {
    return E(InvokerErrorArgs{.message = "The account has insufficient quota. Check your plan and billing details.",
                              .class_name = std::move(class_name),
                              .debug_info = std::move(debug_info),
                              .error = std::move(error)});
  }
};
class SkillOperationError : public BaseInvokerError {
  QORV_INVOKER_ERROR_BODY(SkillOperationError, BaseInvokerError)
};

}  // namespace qorv_zavodizod::exceptions
