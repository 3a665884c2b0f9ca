/*
 * Shared helpers for the constraint classes: they render sizes and bounds as text, check integer
 * bounds, turn validator failures into record validation errors and log that content is about to
 * be transformed. They keep no state apart from the logger cached in log_transforming.
 */
#include "qorv_zavodizod/schema/content_policy/constraint.hpp"

#include "qorv_core/logging.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema::content_policy {

// Integer sizes print as plain digits, while fractional ones, such as audio seconds, go through
// float_repr.
std::string size_text(const Size& size) {
  if (const auto* i = std::get_if<std::int64_t>(&size)) return std::to_string(*i);
  return qorv_core::pyrepr::float_repr(std::get<double>(size));
}

std::string bound_text(const std::optional<std::int64_t>& bound) {
  return bound ? std::to_string(*bound) : std::string(qorv_core::pyrepr::kNone);
}

namespace detail {

void check_bound_fields(std::string_view record_name, const std::optional<std::int64_t>& max_size,
                        const std::optional<std::int64_t>& min_size) {
  // Errors are gathered before throwing, so two bad bounds are reported together. An unset bound
  // is skipped, 1 passes and 0 fails.
  std::vector<utils::FieldError> errors;
  if (max_size && *max_size < 1) errors.push_back({"max_size", "Input should be greater than or equal to 1"});
  if (min_size && *min_size < 1) errors.push_back({"min_size", "Input should be greater than or equal to 1"});
  if (!errors.empty()) throw utils::ValidationError(std::string(record_name), std::move(errors));
}

void run_record_validator(std::string_view record_name, const std::function<void()>& validator) {
  try {
    validator();
  } catch (const exceptions::ZavodizodValueError& e) {
    // The empty location marks an error about the record as a whole, not one field.
    // std::current_exception() must be called inside this handler to keep the original error
    // attached.
    throw utils::ValidationError(std::string(record_name),
                                 {{"", e.message().value_or(""), std::current_exception()}});
  }
}

void log_transforming(const std::string& size, std::string_view class_name, const std::optional<std::int64_t>& max_size,
                      const std::optional<std::int64_t>& min_size, std::string_view unit) {
  // Looked up on the first call and reused afterwards; initialisation of a local static is
  // thread-safe.
  static const auto logger = qorv_core::LoggerManager().get_logger(CONSTRAINT_LOGGER_NAME);
  logger->info("Content size " + size + " violates " + std::string(class_name) + " constraint (max_size=" +
               bound_text(max_size) + ", min_size=" + bound_text(min_size) + ", unit=" + std::string(unit) +
               "); transforming.");
}

}  // namespace detail
}  // namespace qorv_zavodizod::schema::content_policy
