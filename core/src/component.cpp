#include "qorv_core/component.hpp"

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

Component::Component(std::string_view logger_name) : _logger(LoggerManager().get_logger(logger_name)) {}

Task<boost::json::value> Component::run(const boost::json::object& kwargs) {
  if (!main_) throw RuntimeError("The component has no main entry. Mark one operation as main and retry.");
  co_return co_await main_(kwargs);
}

}  // namespace qorv_core
