// Pieces every invoker's call span shares: its opening attributes and how a failed call is recorded.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/utils/validation.hpp"

namespace qorv_zavodizod::observability {

// Sets `key` in place when it is present, else appends it.
void put_attribute(otel::Attributes& attributes, std::string_view key, otel::AttributeValue value);

// The caller's trace attributes, then the operation, provider and (when named) model attributes.
otel::Attributes invoke_span_attributes(const utils::TraceAttributes& trace_attributes, std::string_view operation,
                                        std::string_view provider_name, std::string_view model_name);

// The span's "error.type" of an error: "CancelledError", the coded class name, or the unqualified
// C++ type name.
std::string error_type_name(const std::exception_ptr& error);

// Records a failed call on its span: "error.type", the exception, and an ERROR status of
// "<type>: <message>".
void record_span_failure(otel::Span& span, const std::exception_ptr& error);

}  // namespace qorv_zavodizod::observability
