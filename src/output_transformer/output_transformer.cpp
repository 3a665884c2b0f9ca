/*
 * Provides the shared driver around the per-item and per-event hooks that transformers override. A
 * complete output is rebuilt item by item, while a streamed event is expanded by the hook and its
 * results are sent to the emitter in order.
 */
#include "qorv_zavodizod/output_transformer/output_transformer.hpp"

#include <mutex>

#include <string>

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::output_transformer {

schema::LMOutput& BaseOutputTransformer::transform(schema::LMOutput& output) {
  std::vector<schema::LMOutputItem> transformed;
  for (const auto& item : output.outputs) {
    // The hook may return no items, one or several; their order is kept. The output is replaced
    // only after the loop, so a throwing hook leaves it unchanged.
    auto items = _transform_output_item(item);
    for (auto& each : items) transformed.push_back(std::move(each));
  }
  output.outputs = std::move(transformed);
  return output;
}

std::vector<qorv_core::Event> BaseOutputTransformer::transform_event(const qorv_core::Event& event) {
  return _transform_event(event);
}

qorv_core::Task<void> BaseOutputTransformer::emit(qorv_core::Event event) {
  if (!event_emitter)
    throw exceptions::ZavodizodValueError(
        "No event emitter is set, so events cannot be emitted. Set an event emitter on the transformer and retry.");
  auto events = _transform_event(event);
  for (auto& each : events) co_await event_emitter->emit(std::move(each));
}

// The mutex is one for all transformers, and guards only the creation and check of the logger.
const std::shared_ptr<qorv_core::Logger>& BaseOutputTransformer::logger() const {
  static std::mutex lazy;  // the first calls of a shared transformer may run on several threads
  std::lock_guard lock(lazy);
  if (!_logger) _logger = qorv_core::LoggerManager().get_logger(class_name());
  return _logger;
}

}  // namespace qorv_zavodizod::output_transformer
