// The content events of a streamed block, built and handed on without the detours of the generic
// path: one per text delta is the hot path of every streaming road.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "lm_invoker/caller_emitter.hpp"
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

// The content events of one stream. With no transformer in the chain and a caller's emitter that
// is a plain one with a single handler, each event is that handler's call on one event kept here
// (its members' storage reused from piece to piece: no allocation for a block id or a short
// text); otherwise each goes through emit_piece. Await `emit` inside a try and hand what it raises
// to `rethrow`:
//
//   try {
//     co_await pieces.emit(type, block_id, text);
//   } catch (...) {
//     pieces.rethrow(std::current_exception());
//   }
class PieceEmitter {
 public:
  explicit PieceEmitter(output_transformer::OutputTransformerChain* streamer) : streamer_(streamer) {
    if (streamer_ != nullptr) caller_ = dynamic_cast<CallerEmitter*>(streamer_->event_emitter.get());
  }
  PieceEmitter(const PieceEmitter&) = delete;
  PieceEmitter& operator=(const PieceEmitter&) = delete;

  qorv_core::Task<void> emit(std::string_view type, const std::string& block_id, std::string_view text) {
    direct_ = false;
    if (caller_ != nullptr && streamer_->transformers.empty()) {
      if (const qorv_core::EventEmitter::Handler* handler = caller_->sole_handler()) {
        direct_ = true;
        fill(type, block_id, text);
        return (*handler)(event_);
      }
    }
    return emit_piece(*streamer_, piece(type, block_id, text));
  }

  // Rethrows what the last emit raised; from the caller's handler, marked as the caller's own.
  [[noreturn]] void rethrow(std::exception_ptr error) const {
    std::rethrow_exception(direct_ ? qorv_core::as_caller_error(std::move(error)) : std::move(error));
  }

 private:
  void fill(std::string_view type, const std::string& block_id, std::string_view text) {
    // The id and the type mostly stay from one piece to the next: compared before copied.
    if (!event_.id)
      event_.id.emplace(block_id);
    else if (*event_.id != block_id)
      event_.id->assign(block_id);
    if (boost::json::string* value = event_.value.if_string())
      value->assign(text);
    else
      event_.value = boost::json::string(text);
    if (event_.type != type) event_.type.assign(type);
    event_.timestamp = std::chrono::system_clock::now();
  }

  output_transformer::OutputTransformerChain* streamer_;
  CallerEmitter* caller_ = nullptr;
  bool direct_ = false;
  qorv_core::Event event_;
};

}  // namespace qorv_zavodizod::lm_invoker::stream_pieces
