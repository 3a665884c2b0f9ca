// Builders and readers shared by the classification tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"

namespace classification_test {

namespace ex = qorv_zavodizod::exceptions;
namespace json = boost::json;

// Fluent builder of a provider failure.
struct Raw {
  ex::RawProviderError e;
  // The setters return the same object, so a failure is described in one chained expression that
  // ends in ptr().
  Raw(std::string type, std::string message = "") : e(std::move(type), message) {}
  Raw& code(json::value v) { e.code = std::move(v); return *this; }
  Raw& status_code(json::value v) { e.status_code = std::move(v); return *this; }
  Raw& status(json::value v) { e.status = std::move(v); return *this; }
  // The text must be valid JSON: parse throws on malformed input, so the test stops here instead
  // of carrying a half-built body.
  Raw& body(std::string_view text) { e.body = json::parse(text); return *this; }
  Raw& error_code(json::value v) { e.error_code = std::move(v); return *this; }
  Raw& response(std::optional<json::value> status, qorv_zavodizod::utils::HeaderList headers = {}) {
    e.response = ex::RawResponse{std::move(status), std::move(headers)};
    return *this;
  }
  Raw& aws(std::string_view text) { e.aws_response = json::parse(text); return *this; }
  Raw& grpc(int code) { e.grpc_code = code; return *this; }
  // The exception object holds a copy of e, so later changes to the builder do not reach a pointer
  // already handed out.
  std::exception_ptr ptr() const { return std::make_exception_ptr(e); }
};

// What a resolved error shows.
struct Outcome {
  std::string class_name;
  std::string debug_key;  // the classification's entry, "" when none
  json::value debug_value;
  std::optional<std::int64_t> retry_after;
  std::string invoker_class;
};

// p must hold an exception, because rethrowing a null pointer is undefined.
inline Outcome outcome_of(const std::exception_ptr& p) {
  Outcome o;
  try {
    std::rethrow_exception(p);
  } catch (const ex::BaseInvokerError& e) {
    o.class_name = e.class_name();
    o.invoker_class = e.invoker_class_name();
    // The loop runs on after a hit, so the last listed key present wins: with both message and
    // status_code set, debug_key ends as status_code.
    for (const char* key : {"response_detail", "message", "status_code", "exception_name"}) {
      if (const auto* v = e.debug_info().find(key)) {
        o.debug_key = key;
        o.debug_value = *v;
      }
    }
    // as_int64 accepts only a stored signed integer.
    if (const auto* r = e.recovery().if_contains("retry_after_seconds")) o.retry_after = r->as_int64();
  } catch (...) {
    ADD_FAILURE() << "not an invoker error";
  }
  return o;
}

}  // namespace classification_test
