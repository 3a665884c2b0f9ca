#include "qorv_core/exceptions.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

namespace qorv_core {

DebugInfo::DebugInfo(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

void DebugInfo::set(std::string key, boost::json::value value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const boost::json::value* DebugInfo::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

bool DebugInfo::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

boost::json::object DebugInfo::to_json() const {
  boost::json::object o;
  for (const auto& e : entries_) o[e.first] = e.second;
  return o;
}

bool ErrorClassInfo::is_a(const ErrorClassInfo& other) const {
  for (const ErrorClassInfo* c = this; c != nullptr; c = c->parent)
    if (c == &other) return true;
  return false;
}

ErrorClassInfo make_error_class_info(std::string name, std::optional<std::string> code,
                                     std::optional<std::string> default_message, RecoveryInfo recovery,
                                     const ErrorClassInfo* parent, bool abstract) {
  ErrorClassInfo info;
  info.parent = parent;
  info.abstract = abstract;
  info.name = std::move(name);
  info.code = std::move(code);
  info.default_message = std::move(default_message);
  info.recovery = std::move(recovery);
  return info;
}

const ErrorClassInfo& BaseError::static_class_info() {
  static const ErrorClassInfo info{"BaseError", std::nullopt, std::nullopt,
                                   RecoveryInfo{{"retryable", false}}, nullptr, true};
  return info;
}

BaseError::BaseError(std::optional<std::string> message, DebugInfo debug_info)
    : BaseError(static_class_info(), std::move(message), std::move(debug_info)) {}

BaseError::BaseError(const ErrorClassInfo& info, std::optional<std::string> message, DebugInfo debug_info)
    : class_info_(&info), debug_info_(std::move(debug_info)) {
  set_message(std::move(message));
}

void BaseError::set_message(std::optional<std::string> message) {
  message_ = message ? std::move(message) : class_info_->default_message;
  what_ = message_.value_or("");
}

const RecoveryInfo& BaseError::recovery() const noexcept {
  if (recovery_) return *recovery_;
  for (const ErrorClassInfo* c = class_info_; c != nullptr; c = c->parent)
    if (!c->recovery.empty()) return c->recovery;
  return class_info_->recovery;
}

void BaseError::set_recovery(RecoveryInfo recovery) { recovery_ = std::move(recovery); }

bool BaseError::retryable() const noexcept {
  const auto& r = recovery();
  auto it = r.find("retryable");
  return it != r.end() && it->value().is_bool() && it->value().get_bool();
}

std::string BaseError::str() const { return message_.value_or(""); }

QORV_CORE_ERROR_INFO(ValueError, BaseError, "ValueError")
QORV_CORE_ERROR_INFO(TypeError, BaseError, "TypeError")
QORV_CORE_ERROR_INFO(RuntimeError, BaseError, "RuntimeError")
QORV_CORE_ERROR_INFO(OptionalPackageError, BaseError, "OptionalPackageError")
QORV_CORE_ERROR_INFO(TimeoutError, BaseError, "TimeoutError", std::string("QORV-CORE-TIMEOUT"),
                     std::string("The operation timed out."), RecoveryInfo{{"retryable", true}})

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
  // std::throw_with_nested throws a class of the standard library's own, derived from the error
  // and from std::nested_exception: the error's own class is the one to name.
  for (const std::string_view wrapper : {"std::_Nested_exception<", "std::__1::__nested<", "std::__nested<"})
    if (text.size() > wrapper.size() && text.starts_with(wrapper) && text.back() == '>')
      return text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  return text;
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const BaseError& e) {
    // A text form that already leads with the class name (an invoker error's verbose form) is not
    // prefixed again.
    std::string text = e.text_form();
    const std::string& name = e.class_name();
    if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text.compare(name.size(), 2, ": ") == 0)
      return text;
    return name + ": " + text;
  } catch (const std::exception& e) {
    return demangled_type_name(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace qorv_core
