#include "qorv_zavodizod/input_transformer/input_transformer.hpp"

#include <mutex>

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::input_transformer {

std::vector<schema::Message> BaseInputTransformer::transform(std::vector<schema::Message>) {
  throw exceptions::ZavodizodNotImplementedError();
}

const std::shared_ptr<qorv_core::Logger>& BaseInputTransformer::logger() const {
  static std::mutex lazy;  // the first calls of a shared transformer may run on several threads
  std::lock_guard lock(lazy);
  if (!_logger) _logger = qorv_core::LoggerManager().get_logger(class_name());
  return _logger;
}

}  // namespace qorv_zavodizod::input_transformer
