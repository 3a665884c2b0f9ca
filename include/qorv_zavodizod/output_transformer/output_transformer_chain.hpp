// An ordered list of output transformers applied as one: to a finished output, and to each stream
// event on its way to the chain's event emitter.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_config.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"

namespace qorv_zavodizod::output_transformer {

class OutputTransformerChain {
 public:
  using FirstChunkCallback = std::function<void()>;

  explicit OutputTransformerChain(std::vector<std::shared_ptr<BaseOutputTransformer>> transformers_,
                                  std::shared_ptr<qorv_core::EventEmitter> event_emitter_ = nullptr,
                                  FirstChunkCallback first_chunk_callback = nullptr)
      : transformers(std::move(transformers_)),
        event_emitter(std::move(event_emitter_)),
        _first_chunk_callback(std::move(first_chunk_callback)) {}

  // Builds fresh transformers from the configs, in order; a build error passes unchanged.
  // The emitter and the callback go to the chain only.
  static std::shared_ptr<OutputTransformerChain> from_configs(
      const std::vector<OutputTransformerConfig>& configs,
      std::shared_ptr<qorv_core::EventEmitter> event_emitter = nullptr,
      FirstChunkCallback first_chunk_callback = nullptr);

  // Each transformer's transform in order, each on the previous result; returns the last result
  // (output itself with no transformers).
  schema::LMOutput& transform(schema::LMOutput& output);

  // Passes the event through every transformer's transform_event (a dropped event reaches no later
  // transformer), then awaits the emitter for each resulting event in order. Throws
  // ZavodizodValueError, before any transformer runs, when no emitter is set.
  qorv_core::Task<void> emit(qorv_core::Event event);

  // Calls the first-chunk callback on the first call only; the callback is cleared before it runs.
  void mark_first_chunk();

  std::vector<std::shared_ptr<BaseOutputTransformer>> transformers;
  std::shared_ptr<qorv_core::EventEmitter> event_emitter;

 private:
  FirstChunkCallback _first_chunk_callback;
};

}  // namespace qorv_zavodizod::output_transformer
