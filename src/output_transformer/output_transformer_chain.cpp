/*
 * Runs several transformers in sequence, each working on what the previous one produced. Complete
 * outputs pass through transform(), and streamed events through transform_event(), with the
 * chain's own emitter sending the final events. It also holds a callback that is run at most once,
 * for the first chunk.
 */
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::output_transformer {

std::shared_ptr<OutputTransformerChain> OutputTransformerChain::from_configs(
    const std::vector<OutputTransformerConfig>& configs, std::shared_ptr<qorv_core::EventEmitter> event_emitter,
    FirstChunkCallback first_chunk_callback) {
  std::vector<std::shared_ptr<BaseOutputTransformer>> built;
  built.reserve(configs.size());
  // The emitter goes to the chain alone; members are built from their configuration and need none,
  // because the chain calls transform_event() on them and not emit().
  for (const auto& config : configs) built.push_back(config.build());
  return std::make_shared<OutputTransformerChain>(std::move(built), std::move(event_emitter),
                                                  std::move(first_chunk_callback));
}

schema::LMOutput& OutputTransformerChain::transform(schema::LMOutput& output) {
  schema::LMOutput* current = &output;
  // Follows the returned reference, since a transformer need not hand back the object it was
  // given.
  for (const auto& transformer : transformers) current = &transformer->transform(*current);
  return *current;
}

qorv_core::Task<void> OutputTransformerChain::emit(qorv_core::Event event) {
  if (!event_emitter)
    throw exceptions::ZavodizodValueError(
        "No event emitter is set, so events cannot be emitted. Set an event emitter on the transformer and retry.");
  // The emitter may be replaced while this coroutine waits; keep the one it started with.
  const auto emitter = event_emitter;
  if (transformers.empty()) {
    co_await emitter->emit(std::move(event));
    co_return;
  }
  std::vector<qorv_core::Event> events;
  events.push_back(std::move(event));
  // Each stage handles the whole batch before the next begins. If one event becomes two at the
  // first stage, the second stage sees both in order; if a stage returns nothing, nothing is
  // emitted. Sending starts after the last stage, so a throwing stage sends none of the batch.
  for (const auto& transformer : transformers) {
    std::vector<qorv_core::Event> next;
    for (const auto& each : events)
      for (auto& produced : transformer->transform_event(each)) next.push_back(std::move(produced));
    events = std::move(next);
  }
  for (auto& each : events) co_await emitter->emit(std::move(each));
}

void OutputTransformerChain::mark_first_chunk() {
  if (!_first_chunk_callback) return;
  // Cleared before the call, so a callback that throws or calls back into this method is not run
  // again.
  auto callback = std::move(_first_chunk_callback);
  _first_chunk_callback = nullptr;
  callback();
}

}  // namespace qorv_zavodizod::output_transformer
