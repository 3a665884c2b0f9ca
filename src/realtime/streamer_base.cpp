#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"

namespace qorv_zavodizod::realtime_session {

namespace detail {

qorv_core::Task<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

std::string short_type_name(const std::type_info& type) {
  std::string name = qorv_core::demangled_type_name(type);
  // Keep the last component; template arguments (after '<') are not searched.
  std::size_t end = name.find('<');
  std::size_t colon = name.rfind("::", end);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

namespace {

std::string start_line(const std::type_info& type, const std::string& hint) {
  return "Starting '" + short_type_name(type) + "'. " + hint;
}

}  // namespace
}  // namespace detail

namespace input_streamer {

const qorv_core::Logger& BaseInputStreamer::_logger() {
  static const std::shared_ptr<qorv_core::Logger> logger =
      qorv_core::LoggerManager().get_logger("qorv_zavodizod.realtime_session.input_streamer.input_streamer");
  return *logger;
}

qorv_core::Task<void> BaseInputStreamer::initialize(std::shared_ptr<schema::RealtimeState> state_,
                                                    std::shared_ptr<RealtimeEventQueue> input_queue_) {
  co_await detail::yield_once();
  state = std::move(state_);
  input_queue = std::move(input_queue_);
  _logger().info(detail::start_line(typeid(*this), _additional_message));
}

qorv_core::Task<void> BaseInputStreamer::stream_input() {
  throw exceptions::ZavodizodNotImplementedError();
  co_return;
}

qorv_core::Task<void> BaseInputStreamer::close() {
  co_await detail::yield_once();
  state.reset();
  input_queue.reset();
}

void BaseInputStreamer::_validate_initialization() const {
  if (!input_queue || !state) throw exceptions::ZavodizodAttributeError(detail::NOT_INITIALIZED_MESSAGE);
}

qorv_core::Task<void> BaseInputStreamer::_check_termination() {
  co_await detail::yield_once();
  if (state->get_terminated()) qorv_core::detail::throw_cancelled();
}

}  // namespace input_streamer

namespace output_streamer {

const qorv_core::Logger& BaseOutputStreamer::_logger() {
  static const std::shared_ptr<qorv_core::Logger> logger =
      qorv_core::LoggerManager().get_logger("qorv_zavodizod.realtime_session.output_streamer.output_streamer");
  return *logger;
}

qorv_core::Task<void> BaseOutputStreamer::initialize(std::shared_ptr<schema::RealtimeState> state_) {
  co_await detail::yield_once();
  state = std::move(state_);
  _logger().info(detail::start_line(typeid(*this), _additional_message));
}

qorv_core::Task<void> BaseOutputStreamer::handle(schema::RealtimeEvent) {
  throw exceptions::ZavodizodNotImplementedError();
  co_return;
}

qorv_core::Task<void> BaseOutputStreamer::close() {
  co_await detail::yield_once();
  state.reset();
}

void BaseOutputStreamer::_validate_initialization() const {
  if (!state) throw exceptions::ZavodizodAttributeError(detail::NOT_INITIALIZED_MESSAGE);
}

}  // namespace output_streamer
}  // namespace qorv_zavodizod::realtime_session
