#include "qorv_core/event.hpp"

#include <typeinfo>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>

namespace qorv_core {

namespace asio = boost::asio;

boost::json::object Event::to_json() const {
  boost::json::object o;
  o["id"] = id ? boost::json::value(*id) : boost::json::value(nullptr);
  o["value"] = value;
  o["type"] = type;
  o["level"] = to_string(level);
  o["timestamp"] = std::chrono::duration<double>(timestamp.time_since_epoch()).count();
  o["metadata"] = metadata;
  return o;
}

Task<void> EventEmitter::emit(Event event) {
  for (const auto& handler : handlers_) co_await handler(event);
}

const std::vector<EventEmitter::Handler>* detail::plain_handlers(const EventEmitter& emitter) noexcept {
  return typeid(emitter) == typeid(EventEmitter) ? &emitter.handlers_ : nullptr;
}

Task<void> emit_to_caller(std::shared_ptr<EventEmitter> emitter, Event event) {
  std::exception_ptr error;
  try {
    // A plain emitter's handlers run here, in this one coroutine, rather than in emit's.
    if (auto* handlers = detail::plain_handlers(*emitter)) {
      for (const auto& handler : *handlers) co_await handler(event);
    } else {
      co_await emitter->emit(std::move(event));
    }
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  std::rethrow_exception(as_caller_error(std::move(error)));
}

struct ChannelEventEmitter::Impl {
  asio::experimental::channel<void(boost::system::error_code, Event)> channel;
  Impl(asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity) {}
};

ChannelEventEmitter::ChannelEventEmitter(asio::any_io_executor executor, std::size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(executor), capacity)) {}

ChannelEventEmitter::~ChannelEventEmitter() = default;

Task<void> ChannelEventEmitter::emit(Event event) {
  co_await EventEmitter::emit(event);
  co_await impl_->channel.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
}

Task<std::optional<Event>> ChannelEventEmitter::next() {
  boost::system::error_code ec;
  Event event = co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return event;
}

void ChannelEventEmitter::close() { impl_->channel.close(); }

}  // namespace qorv_core
