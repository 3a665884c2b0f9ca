/*
 * Builds the attributes a call's span opens with and writes a failed call onto that span. The list
 * is filled through put_attribute, so a key occurs once; record_span_failure takes its label from
 * error_type_name and uses it for both the attribute and the status text. Errors arrive as
 * exception_ptr and are rethrown locally to learn their type, so the pointer must not be null.
 */
#include "observability/invoke_span.hpp"

#include <typeinfo>
#include <variant>

#include "qorv_core/task.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"

namespace qorv_zavodizod::observability {

void put_attribute(otel::Attributes& attributes, std::string_view key, otel::AttributeValue value) {
  for (auto& entry : attributes)
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  attributes.emplace_back(std::string(key), std::move(value));
}

otel::Attributes invoke_span_attributes(const utils::TraceAttributes& trace_attributes, std::string_view operation,
                                        std::string_view provider_name, std::string_view model_name) {
  using tracing::SpanAttribute;
  otel::Attributes attributes;
  for (const auto& [key, value] : trace_attributes)
    put_attribute(attributes, key, std::visit([](const auto& v) { return otel::AttributeValue(v); }, value));
  // These come after the caller's attributes, so on an equal key they replace the caller's value.
  put_attribute(attributes, SpanAttribute::OPERATION_NAME, std::string(operation));
  put_attribute(attributes, SpanAttribute::PROVIDER_NAME, std::string(provider_name));
  if (!model_name.empty()) put_attribute(attributes, SpanAttribute::REQUEST_MODEL, std::string(model_name));
  return attributes;
}

std::string error_type_name(const std::exception_ptr& error) {
  if (qorv_core::is_cancellation(error)) return "CancelledError";
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::BaseError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    std::string name = qorv_core::demangled_type_name(typeid(e));
    // Cuts everything up to the last "::", so "std::out_of_range" becomes "out_of_range"; a name
    // without a qualifier stays whole.
    if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
    return name;
  } catch (...) {
  }
  return "Exception";
}

void record_span_failure(otel::Span& span, const std::exception_ptr& error) {
  const std::string type_name = error_type_name(error);
  span.set_attribute(tracing::SpanAttribute::ERROR_TYPE, otel::AttributeValue(type_name));
  span.record_exception(error);
  // An error that is not a std::exception has no message to add, so the status then holds the type
  // name alone.
  std::string description = type_name;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    description += std::string(": ") + e.what();
  } catch (...) {
  }
  span.set_status({otel::StatusCode::ERROR, std::move(description)});
}

}  // namespace qorv_zavodizod::observability
