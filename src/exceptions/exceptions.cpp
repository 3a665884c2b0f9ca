/*
 * Implements the library's error classes: their static class infos, the debug information they
 * collect from a wrapped error and the text they show. When an error wraps another, describe and
 * _format_traceback read the wrapped one during construction, so its details are stored as text.
 * For invoker errors, resolve first settles message and class name; str_mode later decides whether
 * the text shown is that message or a full dump, following the parent links of the class infos to
 * find a setting.
 */
#include "qorv_zavodizod/exceptions/exceptions.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::exceptions {
namespace {

const qorv_core::Logger& logger() {
  static const std::shared_ptr<qorv_core::Logger> log =
      qorv_core::LoggerManager().get_logger("qorv_zavodizod.exceptions.exceptions");
  return *log;
}

// Type name without namespaces: "std::runtime_error" -> "runtime_error".
std::string short_type_name(const std::type_info& type) {
  std::string name = qorv_core::demangled_type_name(type);
  // The search for "::" goes backwards from the first "<", so qualifiers inside template arguments
  // are left alone: "a::Box<b::T>" becomes "Box<b::T>".
  std::size_t end = name.find('<');
  std::size_t cut = name.rfind("::", end);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

struct Described {
  std::string type;
  std::string text;
  std::exception_ptr cause;
};

// Longest text of one wrapped error kept in debug information.
constexpr std::size_t kMaxDescribedBytes = 4096;

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
         c == '/' || c == '=';
}

// A wrapped error's text as debug information keeps it: bearer tokens masked, cut to a bound.
std::string safe_text(std::string text) {
  static constexpr std::string_view kBearer = "bearer ";
  // The match ignores case, so "Bearer abc.def, retry" becomes "Bearer ***, retry": the token ends
  // at the first character that is_token_char rejects. The loop bound leaves at least one
  // character after the space.
  for (std::size_t at = 0; at + kBearer.size() < text.size(); ++at) {
    if (!std::equal(kBearer.begin(), kBearer.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      continue;
    std::size_t start = at + kBearer.size();
    std::size_t end = start;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end == start || (end - start == 3 && text.compare(start, 3, "***") == 0)) continue;
    text.replace(start, end - start, "***");
    at = start;
  }
  if (text.size() > kMaxDescribedBytes) {
    // Backs up over UTF-8 continuation bytes so that no character is cut in half. If a three-byte
    // character starts at 4095, byte 4096 is a continuation, n drops to 4095 and the whole
    // character goes. The marker is added after the cut, so the result can exceed the limit by up
    // to its 15 bytes.
    std::size_t n = kMaxDescribedBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    text += "... [truncated]";
  }
  return text;
}

// Rethrows the pointer to reach the exception's type, so error must not be null. A library error
// gives its own cause first and falls back to std::nested_exception; another std::exception has
// just the nested one. Something that is neither becomes "unknown" with no text and ends the
// chain.
Described describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::BaseError& e) {
    std::exception_ptr cause = e.cause();
    if (!cause) {
      if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
    }
    return {e.class_name(), safe_text(e.text_form()), cause};
  } catch (const std::exception& e) {
    std::exception_ptr cause;
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
    return {short_type_name(typeid(e)), safe_text(e.what()), cause};
  } catch (...) {
    return {"unknown", "", nullptr};
  }
}

// The text form of a debug value: texts unquoted, everything else as data.
std::string value_text(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return qorv_core::pyrepr::repr(value);
}

// Decides whether a debug entry counts as unset. False counts as empty, while zero and empty lists
// or objects do not.
bool is_empty_value(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_string()) return v->get_string().empty();
  if (v->is_bool()) return !v->get_bool();
  return false;
}

// One flag for the whole process, so the notice about verbose output is logged once across errors
// and threads until _reset_verbose_warned clears it.
std::atomic<bool> verbose_warned{false};

// Guards class_str_modes. Both are function-local statics, created on first use, so they work
// during the static initialisation of other files.
std::mutex& str_mode_mutex() {
  static std::mutex m;
  return m;
}
std::map<const ErrorClassInfo*, std::string>& class_str_modes() {
  static std::map<const ErrorClassInfo*, std::string> modes;
  return modes;
}

}  // namespace

// ---- BaseZavodizodError ----

const ErrorClassInfo& BaseZavodizodError::static_class_info() {
  static const ErrorClassInfo info = [] {
    ErrorClassInfo i = qorv_core::make_error_class_info("BaseZavodizodError");
    i.parent = &qorv_core::BaseError::static_class_info();
    i.abstract = true;
    return i;
  }();
  return info;
}

// _build_debug_info runs before the base object exists and reads args.error, so the pointer is
// moved out only afterwards, in the body. An empty class_name_attr means the class's own name is
// recorded.
BaseZavodizodError::BaseZavodizodError(const ErrorClassInfo& info, std::optional<std::string> message,
                                       ErrorArgs args, std::string_view class_name_attr)
    : qorv_core::BaseError(info, std::move(message),
                           _build_debug_info(class_name_attr.empty() ? std::string_view(info.name) : class_name_attr,
                                             args.error, std::move(args.debug_info))) {
  if (args.error) set_cause(std::move(args.error));
}

DebugInfo BaseZavodizodError::_build_debug_info(std::string_view class_name, const std::exception_ptr& error,
                                                DebugInfo extra) {
  DebugInfo info = std::move(extra);
  // A caller's own class_name entry stays unless it is empty. The entries set further down
  // overwrite what the caller passed under the same keys.
  if (is_empty_value(info.find("class_name"))) info.set("class_name", boost::json::string(class_name));
  if (!error) return info;
  Described d = describe(error);
  info.set("error_type", boost::json::string(d.type));
  info.set("original_message", boost::json::string(d.text));
  if (auto trace = _format_traceback(error); trace && !trace->empty()) info.set("traceback", boost::json::string(*trace));
  return info;
}

std::optional<std::string> BaseZavodizodError::_format_traceback(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  std::vector<Described> chain;
  std::exception_ptr current = error;
  // The limit of 64 stops a cause chain that loops back on itself or is extremely long.
  while (current && chain.size() < 64) {
    chain.push_back(describe(current));
    current = chain.back().cause;
  }
  std::string out;
  // Walks from the root cause to the outermost error, as Python tracebacks do. If B was caused by
  // A, the line for A comes first, then the linking sentence, then B.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) out += "\nThe above exception was the direct cause of the following exception:\n\n";
    out += it->type;
    out += ": ";
    out += it->text;
    out += '\n';
  }
  return out;
}

// ---- invoker error classes ----

ErrorClassInfo make_invoker_error_class_info(std::string name, const ErrorClassInfo& parent,
                                             std::optional<std::string> code,
                                             std::optional<std::string> default_message, RecoveryInfo recovery,
                                             bool abstract) {
  // Completes a class info from its parent. With no message the parent's default is used. A class
  // that is not abstract but has no code takes the parent's code, or UNKNOWN_ERROR_CODE if that is
  // missing too, is logged and is marked abstract; a code given as an empty string goes straight
  // to UNKNOWN_ERROR_CODE.
  ErrorClassInfo info;
  info.name = std::move(name);
  info.parent = &parent;
  info.recovery = std::move(recovery);
  info.default_message = default_message ? std::move(default_message) : parent.default_message;
  info.code = std::move(code);
  if (!abstract && (!info.code || info.code->empty())) {
    if (!info.code) info.code = parent.code;
    if (!info.code || info.code->empty()) info.code = std::string(UNKNOWN_ERROR_CODE);
    logger().warning(fmt::format(
        "{} does not define a `code`. Using {}. Define a `code` such as `QORV-INF-<NAME>` to make this error "
        "identifiable.",
        info.name, *info.code));
    abstract = true;
  }
  info.abstract = abstract;
  return info;
}

const ErrorClassInfo& BaseInvokerError::static_class_info() {
  static const ErrorClassInfo info = [] {
    ErrorClassInfo i = qorv_core::make_error_class_info(
        "BaseInvokerError", std::nullopt,
        std::string("An error occurred during model invocation. Check the request and try again."));
    i.parent = &BaseZavodizodError::static_class_info();
    i.abstract = true;
    return i;
  }();
  return info;
}

// Carries the settled values from resolve to the last constructor, so message and class name are
// worked out once, before the base is constructed.
struct BaseInvokerError::Resolved {
  std::string message;
  std::string class_name;
  ErrorArgs args;
};

BaseInvokerError::BaseInvokerError(const ErrorClassInfo& info, InvokerErrorArgs args)
    : BaseInvokerError(info, resolve(info, {}, std::move(args))) {}

BaseInvokerError::BaseInvokerError(const ErrorClassInfo& info, std::vector<std::optional<std::string>> positional,
                                   InvokerErrorArgs args)
    : BaseInvokerError(info, resolve(info, std::move(positional), std::move(args))) {}

// The base is initialised before invoker_class_name_, so it can still read r.class_name before the
// member takes it by move.
BaseInvokerError::BaseInvokerError(const ErrorClassInfo& info, Resolved r)
    : BaseZavodizodError(info, std::move(r.message), std::move(r.args), r.class_name),
      invoker_class_name_(std::move(r.class_name)) {}

BaseInvokerError::Resolved BaseInvokerError::resolve(const ErrorClassInfo& info,
                                                     std::vector<std::optional<std::string>> positional,
                                                     InvokerErrorArgs args) {
  auto [message, class_name] = _handle_positional_args(positional, std::move(args.message), std::move(args.class_name));
  // A class name is inferred only when none was given; an empty string counts as given and leaves
  // the message without a prefix.
  if (!class_name) class_name = _infer_class_name();
  if (!message || message->empty()) message = info.default_message.value_or("");
  // With class name "VoyageEMInvoker" and no message, ProviderRateLimitError reads
  // "[VoyageEMInvoker] The request was rate limited. Please try again later."
  if (!class_name->empty()) message = "[" + *class_name + "] " + *message;
  return {std::move(*message), std::move(*class_name), ErrorArgs{std::move(args.debug_info), std::move(args.error)}};
}

// A single positional value is the class name and replaces the keyword one. With
// MAX_POSITIONAL_ARGS values the second is the message, and the keyword message is used when it is
// null. A larger count raises ZavodizodTypeError.
std::pair<std::optional<std::string>, std::optional<std::string>> BaseInvokerError::_handle_positional_args(
    std::span<const std::optional<std::string>> positional, std::optional<std::string> message,
    std::optional<std::string> class_name) {
  if (positional.empty()) return {std::move(message), std::move(class_name)};
  logger().warning("Passing class_name as first positional argument will be removed in v0.7. Use keyword arguments instead.");
  if (positional.size() == 1) return {std::move(message), positional[0]};
  if (positional.size() == static_cast<std::size_t>(MAX_POSITIONAL_ARGS)) {
    return {positional[1] ? positional[1] : std::move(message), positional[0]};
  }
  throw ZavodizodTypeError(fmt::format(
      "BaseInvokerError() takes at most {} positional arguments but {} were given. Pass at most one positional "
      "argument and retry.",
      MAX_POSITIONAL_ARGS, positional.size()));
}

// The nearest setting wins: the instance's own, then the class's, then each ancestor's, and
// verbose if none is set. The returned string is a copy made under the lock, so a later change to
// the map cannot affect it.
std::string BaseInvokerError::str_mode() const {
  if (str_mode_) return *str_mode_;
  {
    std::lock_guard lock(str_mode_mutex());
    const auto& modes = class_str_modes();
    for (const ErrorClassInfo* c = &class_info(); c != nullptr; c = c->parent) {
      if (auto it = modes.find(c); it != modes.end()) return it->second;
    }
  }
  return ErrorStrMode::VERBOSE.str();
}

// Sets the mode for a class and for descendants that have no nearer setting; nullopt removes the
// entry, so lookup goes on to the parent again. The address of info is the key, so pass the
// class's static info and not a copy.
void BaseInvokerError::set_class_str_mode(const ErrorClassInfo& info, std::optional<std::string> mode) {
  std::lock_guard lock(str_mode_mutex());
  if (mode) {
    class_str_modes()[&info] = std::move(*mode);
  } else {
    class_str_modes().erase(&info);
  }
}

bool BaseInvokerError::_verbose_warned() noexcept { return verbose_warned.load(); }
void BaseInvokerError::_reset_verbose_warned() noexcept { verbose_warned.store(false); }

void BaseInvokerError::_warn_if_verbose() const {
  // The mode is checked first, so a call in another mode does not use up the one warning. exchange
  // lets just one of several concurrent callers log it.
  if (str_mode() != ErrorStrMode::VERBOSE) return;
  if (verbose_warned.exchange(true)) return;
  logger().warning(
      "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will return only the clean "
      "message in v0.7. Use `.verbose()` to get the debug dump explicitly.");
}

std::string BaseInvokerError::str() const {
  _warn_if_verbose();
  return text_form();
}

// Gives the same text as str but without the warning.
std::string BaseInvokerError::text_form() const {
  if (str_mode() == ErrorStrMode::VERBOSE) return verbose();
  return message().value_or("");
}

std::string BaseInvokerError::repr() const {
  _warn_if_verbose();
  if (str_mode() == ErrorStrMode::VERBOSE) return verbose();
  return class_name() + "(" + qorv_core::pyrepr::quote(message().value_or("")) + ")";
}

std::string BaseInvokerError::verbose() const {
  // The qualified call matters: a plain str() would select BaseInvokerError::str, which in verbose
  // mode comes back here and would never end.
  std::string out = class_name() + ": " + qorv_core::BaseError::str();
  if (debug_info().empty()) return out;
  out += "\nDebug Info:";
  for (const auto& [key, value] : debug_info()) {
    out += "\n  ";
    out += key;
    out += ": ";
    out += _indent_continuation_lines(value);
  }
  return out;
}

// Indents lines after the first by four spaces, deeper than the two used for keys, so a multi-line
// traceback stays visibly under its key.
std::string BaseInvokerError::_indent_continuation_lines(const boost::json::value& value) {
  std::string text = value_text(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// ---- class infos ----

#define QORV_GENERAL_ERROR_INFO(Name, Code, Message)                                      \
  const ErrorClassInfo& Name::static_class_info() {                                        \
    static const ErrorClassInfo info = [] {                                                \
      ErrorClassInfo i = qorv_core::make_error_class_info(#Name, std::string(Code), std::string(Message)); \
      i.parent = &BaseZavodizodError::static_class_info();                                 \
      return i;                                                                            \
    }();                                                                                   \
    return info;                                                                           \
  }

// Each use defines one static_class_info whose name is the class identifier itself and whose
// parent is BaseZavodizodError. The info is created on the first call, so it does not depend on
// the order in which files are initialised.
QORV_GENERAL_ERROR_INFO(ZavodizodAttributeError, "QORV-INF-ATTRIBUTE",
                        "A required attribute is not available. Initialize the component before use and retry.")
QORV_GENERAL_ERROR_INFO(ZavodizodFileNotFoundError, "QORV-INF-FILE-NOT-FOUND",
                        "The file was not found. Check the file path and retry.")
QORV_GENERAL_ERROR_INFO(ZavodizodNotImplementedError, "QORV-INF-NOT-IMPLEMENTED",
                        "This functionality is not implemented. Override it in a subclass.")
QORV_GENERAL_ERROR_INFO(ZavodizodOSError, "QORV-INF-OS",
                        "An operating system or environment error occurred. Check the environment and resources, "
                        "then retry.")
QORV_GENERAL_ERROR_INFO(ZavodizodRuntimeError, "QORV-INF-RUNTIME-ERR",
                        "The operation failed unexpectedly. Retry, and if it keeps failing, report the issue with the "
                        "error code.")
QORV_GENERAL_ERROR_INFO(ZavodizodTypeError, "QORV-INF-TYPE",
                        "The value has an unsupported type. Provide a supported type and try again.")
QORV_GENERAL_ERROR_INFO(ZavodizodValueError, "QORV-INF-VALIDATION",
                        "The value or configuration is invalid. Check the provided values and try again.")

#undef QORV_GENERAL_ERROR_INFO

namespace {
// Given to the connection, time-out, internal, overload and rate-limit errors below. The other
// classes there pass no recovery info, so a new class must ask for the mark explicitly.
RecoveryInfo retryable_recovery() { return RecoveryInfo{{"retryable", true}}; }
}  // namespace

QORV_INVOKER_ERROR_INFO(APIConnectionError, BaseInvokerError, "QORV-INF-API-CONNECTION",
                        "Unable to connect to the provider due to network issues or service downtime. Please try "
                        "again later.",
                        retryable_recovery())
QORV_INVOKER_ERROR_INFO(APITimeoutError, BaseInvokerError, "QORV-INF-API-TIMEOUT",
                        "The request to the model provider timed out. Try again or adjust the timeout setting.",
                        retryable_recovery())
QORV_INVOKER_ERROR_INFO(ContextOverflowError, BaseInvokerError, "QORV-INF-CONTEXT-OVERFLOW",
                        "The input size is too large. Please reduce the input size and try again.")
QORV_INVOKER_ERROR_INFO(FileOperationError, BaseInvokerError, "QORV-INF-FILE-OPERATION",
                        "File operation failed. Check the file and its status, then try again.")
QORV_INVOKER_ERROR_INFO(InvokerRuntimeError, BaseInvokerError, "QORV-INF-RUNTIME",
                        "An unexpected error occurred during model invocation. Please try again or contact support "
                        "if the problem persists.")
QORV_INVOKER_ERROR_INFO(MissingOutputItemError, BaseInvokerError, "QORV-INF-MISSING-OUTPUT-ITEM",
                        "The model output is missing required output item types. Please try again or adjust the "
                        "requested output types.")
QORV_INVOKER_ERROR_INFO(ModelNotFoundError, BaseInvokerError, "QORV-INF-MODEL-NOT-FOUND",
                        "Model not found. Please check your model configuration and try again.")
QORV_INVOKER_ERROR_INFO(OperationUnsupportedError, BaseInvokerError, "QORV-INF-UNSUPPORTED-OPERATION",
                        "Operation is unsupported. Please use a supported operation or provider and try again.")
QORV_INVOKER_ERROR_INFO(ProviderAuthError, BaseInvokerError, "QORV-INF-AUTH",
                        "Authorization failed due to issue with API Key. Check your API key and try again.")
QORV_INVOKER_ERROR_INFO(ProviderBillingError, BaseInvokerError, "QORV-INF-BILLING",
                        "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit has "
                        "been reached. Update the account billing details and try again.")
QORV_INVOKER_ERROR_INFO(ProviderConflictError, BaseInvokerError, "QORV-INF-CONFLICT",
                        "The request could not be completed due to a conflict with the current state of the "
                        "resource. Please refresh the resource state and try again.")
QORV_INVOKER_ERROR_INFO(ProviderInternalError, BaseInvokerError, "QORV-INF-PROVIDER-INTERNAL",
                        "Internal server error from the model provider. Please try again later.", retryable_recovery())
QORV_INVOKER_ERROR_INFO(ProviderInvalidArgsError, BaseInvokerError, "QORV-INF-INVALID-ARGS",
                        "Invalid model parameters format or structure. Check your request and try again.")
QORV_INVOKER_ERROR_INFO(ProviderOverloadedError, BaseInvokerError, "QORV-INF-OVERLOADED",
                        "The model provider engine is currently overloaded. Please try again later.", retryable_recovery())
QORV_INVOKER_ERROR_INFO(ProviderRateLimitError, BaseInvokerError, "QORV-INF-RATE-LIMIT",
                        "The request was rate limited. Please try again later.", retryable_recovery())
QORV_INVOKER_ERROR_INFO(SkillOperationError, BaseInvokerError, "QORV-INF-SKILL-OPERATION",
                        "Skill operation failed. Please check the skill and operation status and try again.")

}  // namespace qorv_zavodizod::exceptions
