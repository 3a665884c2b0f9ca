// The content events of a streamed block, built and handed on without the detours of the generic
// path: one per text delta is the hot path of every streaming road.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "qorv_core/event.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"

namespace qorv_zavodizod::lm_invoker::stream_pieces {

// The content event of a block of kind `type`, as its kind's content factory builds it.
inline qorv_core::Event piece(std::string_view type, const std::string& block_id, std::string_view text) {
  // Each member built once, in place.
  return qorv_core::Event{.id = block_id, .value = boost::json::string(text), .type = std::string(type)};
}

// Hands one event to the chain; without transformers straight to its emitter, which the chain
// keeps alive meanwhile (one coroutine less per piece).
inline qorv_core::Task<void> emit_piece(output_transformer::OutputTransformerChain& streamer, qorv_core::Event&& event) {
  if (streamer.transformers.empty() && streamer.event_emitter) return streamer.event_emitter->emit(std::move(event));
  return streamer.emit(std::move(event));
}

}  // namespace qorv_zavodizod::lm_invoker::stream_pieces
