// Per-connection runner of one provider conversation: the frame every provider session shares.
//
// A session's _start opens the provider connection, builds an orchestrator over it and awaits
// start(). start() runs a RealtimeConversation: streamers initialised (inputs, then outputs), then
// in one task group the send loop (each input event to _send_model_input until a TERMINATION
// activity), the orchestrator's provider tasks, the output fan-out with the interruption filter
// and one task per input streamer; then every task is cancelled and joined, and only then every
// streamer is closed, each one even when an earlier close failed.
#pragma once

#include <memory>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"

namespace qorv_zavodizod::realtime_session {

class RealtimeOrchestrator {
 public:
  virtual ~RealtimeOrchestrator() = default;
  RealtimeOrchestrator(const RealtimeOrchestrator&) = delete;
  RealtimeOrchestrator& operator=(const RealtimeOrchestrator&) = delete;

  // Runs the conversation; returns once it finished (see the contract in realtime_session.hpp),
  // otherwise raises the failure or the outside cancellation. Runs once.
  qorv_core::Task<void> start();

  const std::shared_ptr<RealtimeEventQueue>& input_queue() const noexcept { return conversation_.input_queue(); }
  const std::shared_ptr<RealtimeEventQueue>& output_queue() const noexcept { return conversation_.output_queue(); }
  const std::shared_ptr<schema::RealtimeState>& state() const noexcept { return conversation_.state(); }

 protected:
  RealtimeOrchestrator(InputStreamers input_streamers, OutputStreamers output_streamers,
                       std::shared_ptr<schema::RealtimeState> state, std::shared_ptr<qorv_core::Logger> logger,
                       RealtimeConversation::Options options = {});

  // Sends one input event to the provider; never called with the TERMINATION activity.
  virtual qorv_core::Task<void> _send_model_input(schema::RealtimeEvent event) = 0;
  // The provider's own tasks (receiving, tool calling), in the order they are created.
  virtual std::vector<RealtimeConversation::TaskFn> _provider_tasks() = 0;

  // Held by a receive task: however its loop is left, the TERMINATION activity goes on the input
  // queue, so that the end of the provider's stream ends the conversation.
  class EndOfStream {
   public:
    explicit EndOfStream(std::shared_ptr<RealtimeEventQueue> input_queue) : queue_(std::move(input_queue)) {}
    EndOfStream(const EndOfStream&) = delete;
    EndOfStream& operator=(const EndOfStream&) = delete;
    ~EndOfStream();

   private:
    std::shared_ptr<RealtimeEventQueue> queue_;
  };

  std::shared_ptr<qorv_core::Logger> _logger;

 private:
  RealtimeConversation conversation_;
};

}  // namespace qorv_zavodizod::realtime_session
