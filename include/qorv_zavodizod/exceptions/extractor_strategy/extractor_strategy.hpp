// Base of the extraction strategies: stage tables, the four-stage resolution and the capture of
// the provider's retry-after hint.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_core/str_enum.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"
#include "qorv_zavodizod/utils/retry_after.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

// A coded invoker error built by a factory; keeps its dynamic class for throwing.
class CodedError {
 public:
  template <std::derived_from<BaseInvokerError> E>
  static CodedError of(E error) {
    CodedError c;
    c.error_ = std::make_shared<E>(std::move(error));
    c.to_ptr_ = [](const BaseInvokerError& e) { return std::make_exception_ptr(static_cast<const E&>(e)); };
    return c;
  }

  BaseInvokerError& operator*() const noexcept { return *error_; }
  BaseInvokerError* operator->() const noexcept { return error_.get(); }
  BaseInvokerError* get() const noexcept { return error_.get(); }
  // A copy of the error as an exception of its own class.
  std::exception_ptr to_exception_ptr() const { return to_ptr_(*error_); }

 private:
  CodedError() = default;
  std::shared_ptr<BaseInvokerError> error_;
  std::exception_ptr (*to_ptr_)(const BaseInvokerError&) = nullptr;
};

// Builds a coded error from the invoker class name, the raw error and the debug entries.
using ErrorFactory = CodedError (*)(const std::string& class_name, std::exception_ptr error, DebugInfo debug_info);

template <std::derived_from<BaseInvokerError> E>
CodedError build_coded_error(const std::string& class_name, std::exception_ptr error, DebugInfo debug_info) {
  return CodedError::of(E(InvokerErrorArgs{.message = std::nullopt,
                                           .class_name = class_name.empty() ? std::nullopt : std::optional(class_name),
                                           .debug_info = std::move(debug_info),
                                           .error = std::move(error)}));
}

// The factory of an error class.
template <std::derived_from<BaseInvokerError> E>
constexpr ErrorFactory factory_of() {
  return &build_coded_error<E>;
}

// ProviderAuthError::no_organization as a factory.
CodedError no_organization_factory(const std::string& class_name, std::exception_ptr error, DebugInfo debug_info);

// Key of a stage table: an integer status or a text.
using MappingKey = std::variant<std::int64_t, std::string>;

// Ordered table from key to error factory.
class ErrorMapping {
 public:
  using Entry = std::pair<MappingKey, ErrorFactory>;

  ErrorMapping() = default;
  ErrorMapping(std::initializer_list<Entry> entries);

  // The factory of the key that equals the value: integers (and integral reals) match integer
  // keys, texts match text keys exactly; booleans and other kinds match nothing. Null when absent.
  ErrorFactory find(const boost::json::value& value) const;
  ErrorFactory find(const MappingKey& key) const;
  // Sets a key's factory in place, or appends it.
  void set(MappingKey key, ErrorFactory factory);
  // These entries, then those of `extra`, an entry of `extra` replacing in place.
  ErrorMapping extended(const ErrorMapping& extra) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Names a stage; the value is the key of its extracted value in the debug information.
QORV_STR_ENUM(ErrorResolverType, (RESPONSE_DETAIL, "response_detail"), (MESSAGE_PATTERN, "message"),
              (STATUS_CODE, "status_code"), (EXCEPTION_NAME, "exception_name"));

// HTTP statuses outside the standard set.
enum class ExtendedHTTPStatus : int { SERVICE_OVERLOADED = 529 };

// Default status table (ten entries).
const ErrorMapping& HTTP_STATUS_TO_EXCEPTION_MAP();
// Statuses for which a retry-after hint is recorded.
inline constexpr std::int64_t RETRY_AFTER_STATUS_CODES[] = {429, 503};

// Messages longer than this many bytes are matched on their first MESSAGE_MATCH_MAX_BYTES
// bytes only, so that matching time stays bounded whatever the provider sends.
inline constexpr std::size_t MESSAGE_MATCH_MAX_BYTES = 4096;

// Pattern match under the classification rule: anchored at the start, not required to reach the
// end, case-insensitive, dot not matching "\n". Throws qorv_core::ValueError for an invalid
// pattern or when the engine's match limit is reached. Compiled patterns are cached.
bool match_message_pattern(std::string_view pattern, std::string_view message);

class BaseExtractionStrategy;

// One stage: resolver type, extract operation, table.
struct ResolutionStage {
  ErrorResolverType resolver_type;
  std::function<std::optional<boost::json::value>(const RawError&)> extract;
  const ErrorMapping* mapping = nullptr;
};

// Declares the class name of a strategy class.
#define QORV_EXTRACTION_STRATEGY(Name)                                        \
 public:                                                                      \
  static constexpr std::string_view static_class_name() { return #Name; }     \
  std::string_view class_name() const override { return static_class_name(); }

// Classifies a raw error through four stages; the first table hit builds the coded error.
// Subclasses set tables through the accessors and override the extract hooks.
class BaseExtractionStrategy {
 public:
  BaseExtractionStrategy() = default;
  virtual ~BaseExtractionStrategy() = default;
  static constexpr std::string_view static_class_name() { return "BaseExtractionStrategy"; }
  virtual std::string_view class_name() const { return static_class_name(); }

  // Class tables.
  virtual const ErrorMapping& response_detail_mapping() const;
  virtual const ErrorMapping& message_pattern_mapping() const;
  virtual const ErrorMapping& status_code_mapping() const;
  virtual const ErrorMapping& exception_mapping() const;
  virtual ErrorFactory default_error_factory() const { return nullptr; }

  // The coded error, or none when the strategy does not recognise the raw error.
  std::optional<CodedError> parse(const RawError& error, const std::string& class_name) const;

  virtual std::optional<CodedError> _run_resolution_stages(const RawError& error, const std::string& class_name) const;
  virtual std::vector<ResolutionStage> _get_resolution_stages() const;
  // The first pattern of the message table matching the message; none on any failure.
  virtual std::optional<std::string> _match_message_pattern(const RawError& error) const;
  virtual std::optional<std::string> _extract_response_detail(const RawError& error) const;
  virtual std::string _extract_message(const RawError& error) const;
  virtual std::optional<boost::json::value> _extract_status_code(const RawError& error) const;
  virtual utils::HeaderList _extract_headers(const RawError& error) const;
  virtual std::string _extract_exception_name(const RawError& error) const;
  virtual std::optional<CodedError> _map_error(const RawError& error, const std::string& class_name,
                                               ErrorResolverType resolver_type, const ErrorMapping& mapping,
                                               DebugInfo kwargs) const;
  virtual CodedError _build_error(ErrorFactory error_factory, const RawError& error, const std::string& class_name,
                                  DebugInfo debug_info) const;
  virtual void _apply_retry_after(CodedError& built, const RawError& error) const;
};

// True for none-like values: null, false, 0, empty text, empty array or object.
bool is_falsy(const boost::json::value& value) noexcept;

// Small readers of optional JSON fields shared by the provider strategies.
namespace detail {
// The member of an object, or null when `value` is no object or lacks it.
const boost::json::value* member(const boost::json::value* value, std::string_view key) noexcept;
// The integer held (integral reals included), or none.
std::optional<std::int64_t> as_integer(const boost::json::value& value) noexcept;
// Object of text values to header list; other values are skipped.
utils::HeaderList headers_from_json(const boost::json::value& value);
}  // namespace detail

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
