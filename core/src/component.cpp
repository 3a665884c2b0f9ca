#include "qorv_core/component.hpp"

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

Component::Component(std::string_view logger_name) : _logger(LoggerManager().get_logger(logger_name)) {}

Task<boost::json::value> Component::run(boost::json::object kwargs) {
  co_return co_await run(std::move(kwargs), CallContext{});
}

Task<boost::json::value> Component::run(boost::json::object kwargs, CallContext context) {
  if (!main_) throw RuntimeError("The component has no main entry. Mark one operation as main and retry.");
  co_return co_await main_(kwargs, context);
}

void Component::main(Entry entry) {
  if (!entry) {
    main_ = nullptr;
    return;
  }
  main_ = [entry = std::move(entry)](const boost::json::object& kwargs, const CallContext&) { return entry(kwargs); };
}

}  // namespace qorv_core
