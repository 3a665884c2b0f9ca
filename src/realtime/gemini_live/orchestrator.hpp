// Runs one Gemini Live conversation: the streamers in a RealtimeConversation, the Live
// connections beneath it (one at a time, a new one after each go-away notice), the server
// messages turned into output events, and the model's tool calls run and answered.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "provider_clients/google/live_client.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/realtime/gemini_live.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"

namespace qorv_zavodizod::realtime_session::gemini_live {

using provider_clients::google::LiveSession;

class GoogleRealtimeOrchestrator {
 public:
  // Opens a Live connection resuming with the state's current handle.
  using Connect = std::function<qorv_core::Task<std::shared_ptr<LiveSession>>()>;

  GoogleRealtimeOrchestrator(Connect connect, InputStreamers input_streamers, OutputStreamers output_streamers,
                             std::shared_ptr<schema::RealtimeState> state,
                             const std::map<std::string, qorv_core::Tool>& tool_dict,
                             std::shared_ptr<qorv_core::Logger> logger, ReconnectPolicy policy,
                             std::vector<std::string> secrets);

  // The whole conversation; ends as RealtimeConversation::run does.
  qorv_core::Task<void> start();

  // ---- server messages (wire form), on the receiving task
  void _process_audio_output(const boost::json::object& content);
  void _process_text_output(const boost::json::object& content);
  qorv_core::Task<void> _process_activity_output(const boost::json::object& content);
  void _emit_turn_complete(std::optional<::qorv_zavodizod::schema::MessageRole> role = std::nullopt);
  void _process_tool_call(const boost::json::object& tool_call);
  // Stops the calls of the cancelled ids that run, and drops those still waiting: none of them is
  // answered.
  void _process_tool_call_cancellation(const boost::json::object& cancellation);
  // Stores a new resumable handle; a go-away notice then raises ReconnectNeededError.
  qorv_core::Task<void> _process_session_resumption(const boost::json::object& message);
  // Runs one call; the wire FunctionResponse.
  qorv_core::Task<boost::json::object> _invoke_tool(::qorv_zavodizod::schema::ToolCall tool_call);

  const std::shared_ptr<RealtimeEventQueue>& output_queue() const noexcept { return conversation_.output_queue(); }

 private:
  struct Batch {
    std::vector<::qorv_zavodizod::schema::ToolCall> calls;
    // The connection whose model asked.
    std::shared_ptr<LiveSession> session;
  };

  qorv_core::Task<void> _send_model_input(schema::RealtimeEvent event);
  qorv_core::Task<void> _run_connections();
  qorv_core::Task<void> _receive_model_output(std::shared_ptr<LiveSession> session, bool& delivered);
  qorv_core::Task<void> _execute_tool_calling();
  // One call of a batch: its function response, or none when the service cancelled it.
  qorv_core::Task<std::optional<boost::json::object>> _run_tool_call(::qorv_zavodizod::schema::ToolCall tool_call);
  // The open connection, waiting while there is none.
  qorv_core::Task<std::shared_ptr<LiveSession>> current_session();
  // The tool error text the model and the events see: bounded, credentials masked.
  std::string tool_error_text(std::string text) const;

  Connect connect_;
  std::shared_ptr<schema::RealtimeState> state_;
  RealtimeConversation conversation_;
  const std::map<std::string, qorv_core::Tool>& tool_dict_;
  std::shared_ptr<qorv_core::Logger> logger_;
  ReconnectPolicy policy_;
  std::vector<std::string> secrets_;

  std::shared_ptr<LiveSession> session_;
  // Released once per waiter when a connection opens.
  qorv_core::AsyncSemaphore connected_{0};
  std::size_t waiting_ = 0;
  // The service closed the connection normally: no connection follows.
  bool finished_ = false;

  std::deque<Batch> batches_;
  qorv_core::AsyncSemaphore batch_ready_{0};
  // Ids of the calls queued or running; those of them the service cancelled; the runs under way.
  std::multiset<std::string, std::less<>> pending_ids_;
  std::set<std::string, std::less<>> cancelled_ids_;
  std::multimap<std::string, qorv_core::TaskGroup*> running_;
};

}  // namespace qorv_zavodizod::realtime_session::gemini_live
