#include "realtime/gemini_live/orchestrator.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "provider_clients/api_errors.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/realtime/constants/audio.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_zavodizod::realtime_session::gemini_live {

namespace asio = boost::asio;
namespace json = boost::json;
using qorv_core::Task;
using schema::RealtimeActivityType;
using schema::RealtimeDataType;
using schema::RealtimeEvent;
using MessageRole = ::qorv_zavodizod::schema::MessageRole;
using ToolCall = ::qorv_zavodizod::schema::ToolCall;

namespace orchestrator_detail {

const json::object* object_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// Present and true.
bool flag_set(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Present and a non-empty text.
const json::string* text_set(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return nullptr;
  return &v->get_string();
}

// The event's "mime_type" metadata when it is a text, else `fallback`.
std::string mime_type_of(const RealtimeEvent& event, std::string_view fallback) {
  if (const utils::Value* v = event.metadata.find(Key::MIME_TYPE); v != nullptr && v->is_string())
    return v->as_string();
  return std::string(fallback);
}

// The MIME type input audio goes out with: the service takes its 16 kHz input as
// "audio/pcm;rate=16000", so PCM that names no rate is sent with the rate of the input audio.
std::string audio_mime_type(const RealtimeEvent& event) {
  std::string type = mime_type_of(event, "audio/pcm");
  if (type == "audio/pcm") type += ";rate=" + std::to_string(constants::InputAudioConfig::SAMPLE_RATE);
  return type;
}

// The start of `text` no longer than `limit` bytes, not cutting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

// How long to read on after a go-away notice whose "timeLeft" (a JSON Duration, "30s", "1.5s")
// is `time_left`: all but the last second, or half of it when it is shorter than two seconds.
// Zero for a value that is not a duration.
std::chrono::milliseconds read_on_budget(const json::value* time_left) {
  if (time_left == nullptr || !time_left->is_string()) return std::chrono::milliseconds(0);
  const std::string_view text = time_left->get_string();
  if (text.size() < 2 || text.back() != 's') return std::chrono::milliseconds(0);
  double seconds = 0;
  const char* end = text.data() + text.size() - 1;
  const auto [stop, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (ec != std::errc() || stop != end || !(seconds > 0) || seconds > 86400) return std::chrono::milliseconds(0);
  const double budget = seconds >= 2 ? seconds - 1 : seconds / 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(budget * 1000));
}

// The next message of `session`, or none once `deadline` has passed (the read then stays under
// way and ends with the connection).
Task<std::optional<std::optional<json::object>>> receive_until(LiveSession& session,
                                                               std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, error, message, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, session.receive(), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    qorv_core::detail::throw_cancelled();
  if (order[0] == 1) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<std::optional<json::object>>(std::move(message));
}

}  // namespace orchestrator_detail

GoogleRealtimeOrchestrator::GoogleRealtimeOrchestrator(Connect connect, InputStreamers input_streamers,
                                                       OutputStreamers output_streamers,
                                                       std::shared_ptr<schema::RealtimeState> state,
                                                       const std::map<std::string, qorv_core::Tool>& tool_dict,
                                                       std::shared_ptr<qorv_core::Logger> logger, ReconnectPolicy policy,
                                                       std::vector<std::string> secrets)
    : connect_(std::move(connect)),
      state_(state),
      conversation_(std::move(input_streamers), std::move(output_streamers), std::move(state)),
      tool_dict_(tool_dict),
      logger_(std::move(logger)),
      policy_(policy),
      secrets_(std::move(secrets)) {}

Task<void> GoogleRealtimeOrchestrator::start() {
  co_await conversation_.run([this](RealtimeEvent event) { return _send_model_input(std::move(event)); },
                             {[this] { return _run_connections(); }, [this] { return _execute_tool_calling(); }});
}

Task<std::shared_ptr<LiveSession>> GoogleRealtimeOrchestrator::current_session() {
  while (!session_) {
    if (finished_) co_return nullptr;
    ++waiting_;
    struct Leave {
      std::size_t& waiting;
      ~Leave() { --waiting; }
    } leave{waiting_};
    co_await connected_.acquire();
  }
  co_return session_;
}

Task<void> GoogleRealtimeOrchestrator::_send_model_input(RealtimeEvent event) {
  for (;;) {
    std::shared_ptr<LiveSession> session = co_await current_session();
    // The service has ended the conversation: what is still queued goes nowhere.
    if (!session) co_return;
    std::exception_ptr failure;
    try {
      if (event.data_type == RealtimeDataType::AUDIO) {
        co_await session->send_audio(event.data_bytes(), orchestrator_detail::audio_mime_type(event));
      } else if (event.data_type == RealtimeDataType::IMAGE) {
        co_await session->send_video(event.data_bytes(), orchestrator_detail::mime_type_of(event, "image/jpeg"));
      } else {
        co_await session->send_text(event.data_bytes());
      }
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
    // A connection retired by a go-away notice while the event went out: send it on the next one.
    if (session != session_) continue;
    // The service's close frame has been read: that close is the outcome, which the receiving
    // task reports; the event goes nowhere.
    if (session->close_code()) co_return;
    std::rethrow_exception(failure);
  }
}

Task<void> GoogleRealtimeOrchestrator::_run_connections() {
  int in_a_row = 0;
  for (;;) {
    std::shared_ptr<LiveSession> session = co_await connect_();
    session_ = session;
    for (std::size_t n = waiting_; n > 0; --n) connected_.release();
    bool delivered = false;
    bool reconnect = false;
    std::exception_ptr failure;
    try {
      co_await _receive_model_output(session, delivered);
    } catch (const ReconnectNeededError&) {
      reconnect = true;
    } catch (...) {
      failure = std::current_exception();
    }
    session_.reset();
    if (!reconnect && !failure) {
      // The service closed the connection normally: the conversation is over.
      finished_ = true;
      for (std::size_t n = waiting_; n > 0; --n) connected_.release();
      conversation_.input_queue()->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    }
    // Every way out says goodbye: the service sees a closed connection, not a dropped one. A send
    // still under way on it ends first. A cancellation (the end of the conversation) sticks, and
    // would otherwise stop the close at its first suspension.
    if (failure && qorv_core::is_cancellation(failure)) co_await asio::this_coro::throw_if_cancelled(false);
    co_await session->close();
    if (failure) std::rethrow_exception(failure);
    if (!reconnect) co_return;
    if (!(co_await state_->get_session_handler()).is_string())
      logger_->warning(
          "The Live API ended the connection without giving a session resumption handle: the conversation "
          "starts over on the new connection, without its context.");
    session.reset();
    in_a_row = delivered ? 1 : in_a_row + 1;
    if (in_a_row > policy_.max_reconnects)
      throw exceptions::ZavodizodRuntimeError("The Live API kept closing the connection: gave up after " +
                                              std::to_string(policy_.max_reconnects) +
                                              " reconnections in a row without model output.");
    if (in_a_row > 1) {
      const double delay =
          std::min(policy_.max_delay, policy_.initial_delay * std::pow(2.0, static_cast<double>(in_a_row - 2)));
      if (delay > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::duration_cast<asio::steady_timer::duration>(
                                     std::chrono::duration<double>(delay)));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
  }
}

Task<void> GoogleRealtimeOrchestrator::_receive_model_output(std::shared_ptr<LiveSession> session, bool& delivered) {
  // A turn has begun on this connection and is not complete yet.
  bool turn_open = false;
  // The stored handle resumes the conversation as it stands: the service has given a resumable
  // one since the last turn content.
  bool handle_current = true;
  // After a go-away notice in the middle of a turn: the service still delivers the rest of the
  // turn here, and then the handle that resumes after it, so the reading goes on until both have
  // come or this time has come.
  std::optional<std::chrono::steady_clock::time_point> resume_by;
  for (;;) {
    std::optional<json::object> received;
    if (resume_by) {
      auto in_time = co_await orchestrator_detail::receive_until(*session, *resume_by);
      if (!in_time) throw ReconnectNeededError();
      received = std::move(*in_time);
    } else {
      received = co_await session->receive();
    }
    // A connection the service closes after its go-away notice is resumed on a new one.
    if (!received && resume_by) throw ReconnectNeededError();
    if (!received) co_return;
    const json::object& message = *received;
    if (const json::object* content = orchestrator_detail::object_member(message, "serverContent")) {
      delivered = true;
      _process_audio_output(*content);
      _process_text_output(*content);
      co_await _process_activity_output(*content);
      turn_open = !orchestrator_detail::flag_set(*content, "turnComplete") &&
                  !orchestrator_detail::flag_set(*content, "interrupted");
      handle_current = false;
    }
    if (const json::object* tool_call = orchestrator_detail::object_member(message, "toolCall")) {
      delivered = true;
      turn_open = true;
      handle_current = false;
      _process_tool_call(*tool_call);
    }
    if (const json::object* update = orchestrator_detail::object_member(message, "sessionResumptionUpdate"))
      handle_current = orchestrator_detail::flag_set(*update, "resumable") &&
                       orchestrator_detail::text_set(*update, "newHandle") != nullptr;
    if (const json::object* cancellation = orchestrator_detail::object_member(message, "toolCallCancellation"))
      _process_tool_call_cancellation(*cancellation);
    std::exception_ptr go_away;
    try {
      co_await _process_session_resumption(message);
    } catch (const ReconnectNeededError&) {
      go_away = std::current_exception();
    }
    if (go_away && !resume_by) {
      const json::object* notice = orchestrator_detail::object_member(message, "goAway");
      const std::chrono::milliseconds budget =
          orchestrator_detail::read_on_budget(notice ? notice->if_contains("timeLeft") : nullptr);
      if ((!turn_open && handle_current) || budget.count() <= 0) std::rethrow_exception(go_away);
      resume_by = std::chrono::steady_clock::now() + budget;
    }
    if (resume_by && !turn_open && handle_current) throw ReconnectNeededError();
  }
}

void GoogleRealtimeOrchestrator::_process_audio_output(const json::object& content) {
  const json::object* turn = orchestrator_detail::object_member(content, "modelTurn");
  if (turn == nullptr) return;
  const json::value* parts = turn->if_contains("parts");
  if (parts == nullptr || !parts->is_array()) return;
  for (const json::value& part : parts->get_array()) {
    const json::object* p = part.if_object();
    const json::object* inline_data = p ? orchestrator_detail::object_member(*p, "inlineData") : nullptr;
    if (inline_data == nullptr) continue;
    const json::value* data = inline_data->if_contains("data");
    if (data == nullptr || !data->is_string()) continue;
    std::string audio;
    try {
      audio = ::qorv_zavodizod::schema::attachment::Attachment::decode_base64(data->get_string());
    } catch (const qorv_core::ValueError&) {
      // One bad payload costs its chunk, not the conversation.
      logger_->warning("Unable to decode audio payload.");
      continue;
    }
    output_queue()->put_nowait(RealtimeEvent::output_audio(std::move(audio)));
  }
}

void GoogleRealtimeOrchestrator::_process_text_output(const json::object& content) {
  if (const json::object* input = orchestrator_detail::object_member(content, "inputTranscription")) {
    if (const json::string* text = orchestrator_detail::text_set(*input, "text"))
      output_queue()->put_nowait(RealtimeEvent::input_text(std::string(*text)));
    if (orchestrator_detail::flag_set(*input, "finished")) _emit_turn_complete(MessageRole::USER);
  }
  if (const json::object* output = orchestrator_detail::object_member(content, "outputTranscription")) {
    if (const json::string* text = orchestrator_detail::text_set(*output, "text"))
      output_queue()->put_nowait(RealtimeEvent::output_text(std::string(*text)));
    if (orchestrator_detail::flag_set(*output, "finished")) _emit_turn_complete(MessageRole::ASSISTANT);
  }
}

Task<void> GoogleRealtimeOrchestrator::_process_activity_output(const json::object& content) {
  if (orchestrator_detail::flag_set(content, "interrupted")) {
    co_await state_->set_interruption(true);
    output_queue()->put_nowait(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
  }
  if (orchestrator_detail::flag_set(content, "generationComplete")) _emit_turn_complete(MessageRole::ASSISTANT);
  if (orchestrator_detail::flag_set(content, "turnComplete")) _emit_turn_complete();
}

void GoogleRealtimeOrchestrator::_emit_turn_complete(std::optional<MessageRole> role) {
  utils::AnyMap metadata;
  if (role) metadata.set(std::string(Key::ROLE), utils::Value(role->str()));
  output_queue()->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE, std::move(metadata)));
}

void GoogleRealtimeOrchestrator::_process_tool_call(const json::object& tool_call) {
  Batch batch{.calls = {}, .session = session_};
  if (const json::value* calls = tool_call.if_contains("functionCalls"); calls != nullptr && calls->is_array()) {
    for (const json::value& call : calls->get_array()) {
      const json::object* c = call.if_object();
      if (c == nullptr) continue;
      const json::string* id = orchestrator_detail::text_set(*c, "id");
      const json::string* name = orchestrator_detail::text_set(*c, "name");
      if (id == nullptr || name == nullptr) continue;
      const json::object* args = orchestrator_detail::object_member(*c, "args");
      batch.calls.push_back(ToolCall{.id = std::string(*id),
                                     .name = std::string(*name),
                                     .args = args ? utils::AnyMap::from_json(*args) : utils::AnyMap{},
                                     .data = std::nullopt});
    }
  }
  for (const ToolCall& call : batch.calls) pending_ids_.insert(call.id);
  batches_.push_back(std::move(batch));
  batch_ready_.release();
}

void GoogleRealtimeOrchestrator::_process_tool_call_cancellation(const json::object& cancellation) {
  const json::value* ids = cancellation.if_contains("ids");
  if (ids == nullptr || !ids->is_array()) return;
  for (const json::value& id : ids->get_array()) {
    if (!id.is_string() || !pending_ids_.contains(id.get_string())) continue;
    const std::string key(id.get_string());
    cancelled_ids_.insert(key);
    for (auto [it, end] = running_.equal_range(key); it != end; ++it) it->second->cancel();
  }
}

Task<void> GoogleRealtimeOrchestrator::_process_session_resumption(const json::object& message) {
  if (const json::object* update = orchestrator_detail::object_member(message, "sessionResumptionUpdate")) {
    const json::string* handle = orchestrator_detail::text_set(*update, "newHandle");
    if (orchestrator_detail::flag_set(*update, "resumable") && handle != nullptr)
      co_await state_->set_session_handler(utils::Value(std::string(*handle)));
  }
  if (const json::value* go_away = message.if_contains("goAway"); go_away != nullptr && !go_away->is_null()) {
    std::string time_left = "None";
    if (const json::object* g = go_away->if_object())
      if (const json::value* t = g->if_contains("timeLeft"))
        time_left = t->is_string() ? std::string(t->get_string()) : json::serialize(*t);
    logger_->info("Connection closing in " + time_left + ". Restarting the session...");
    throw ReconnectNeededError();
  }
}

Task<void> GoogleRealtimeOrchestrator::_execute_tool_calling() {
  for (;;) {
    co_await batch_ready_.acquire();
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    if (batch.calls.empty()) continue;
    std::vector<Task<std::optional<json::object>>> runs;
    runs.reserve(batch.calls.size());
    for (auto& call : batch.calls) runs.push_back(_run_tool_call(std::move(call)));
    std::vector<std::optional<json::object>> responses = co_await qorv_core::parallel_gather(std::move(runs));
    // The calls of a connection that has closed meanwhile get no answer.
    if (!batch.session || batch.session != session_) continue;
    json::array function_responses;
    for (auto& r : responses)
      if (r) function_responses.push_back(std::move(*r));
    // Every call of the batch was cancelled.
    if (function_responses.empty()) continue;
    std::exception_ptr failure;
    try {
      co_await batch.session->send_tool_response(std::move(function_responses));
    } catch (...) {
      failure = std::current_exception();
    }
    // Also when the connection closed while the answer went out; a close frame the service sent
    // is the outcome, which the receiving task reports.
    if (failure && (qorv_core::is_cancellation(failure) || (batch.session == session_ && !batch.session->close_code())))
      std::rethrow_exception(failure);
  }
}

Task<std::optional<json::object>> GoogleRealtimeOrchestrator::_run_tool_call(ToolCall tool_call) {
  const std::string id = tool_call.id;
  struct Done {
    GoogleRealtimeOrchestrator& self;
    const std::string& id;
    ~Done() {
      if (auto it = self.pending_ids_.find(id); it != self.pending_ids_.end()) self.pending_ids_.erase(it);
      // The last call of that id has ended: a cancellation of it has nothing left to stop.
      if (!self.pending_ids_.contains(id)) self.cancelled_ids_.erase(id);
    }
  } done{*this, id};
  // Cancelled while it waited for its turn.
  if (cancelled_ids_.contains(id)) co_return std::nullopt;
  qorv_core::TaskGroup run(co_await asio::this_coro::executor);
  std::optional<json::object> response;
  auto invoke = [this](ToolCall call, std::optional<json::object>& out) -> Task<void> {
    out = co_await _invoke_tool(std::move(call));
  };
  const auto entry = running_.emplace(id, &run);
  run.spawn(invoke(std::move(tool_call), response));
  std::exception_ptr failure;
  try {
    co_await run.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  running_.erase(entry);
  const bool outside_cancellation =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  const bool cancelled = cancelled_ids_.contains(id);
  if (failure && (outside_cancellation || !cancelled || !qorv_core::is_cancellation(failure)))
    std::rethrow_exception(failure);
  // The service has withdrawn the call: it gets no answer, also when the tool finished anyway.
  if (cancelled) co_return std::nullopt;
  co_return response;
}

std::string GoogleRealtimeOrchestrator::tool_error_text(std::string text) const {
  return orchestrator_detail::cut_utf8(provider_clients::masked_within(text, secrets_, MAX_TOOL_ERROR_BYTES),
                                      MAX_TOOL_ERROR_BYTES);
}

Task<json::object> GoogleRealtimeOrchestrator::_invoke_tool(ToolCall tool_call) {
  utils::AnyMap call_fields{{"id", utils::Value(tool_call.id)},
                            {"name", utils::Value(tool_call.name)},
                            {"args", utils::Value(tool_call.args)},
                            {"data", utils::Value(nullptr)}};
  output_queue()->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL, std::move(call_fields)));
  json::object response;
  std::exception_ptr failure;
  auto tool = tool_dict_.find(tool_call.name);
  if (tool == tool_dict_.end()) {
    response[Key::ERROR] = tool_error_text("'" + tool_call.name + "'");
  } else {
    try {
      response[Key::OUTPUT] = co_await tool->second.invoke(tool_call.args.to_json());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "Unknown error";
    }
    response[Key::ERROR] = tool_error_text(std::move(text));
    // The model is told; so is the application.
    logger_->warning("Tool '" + tool_call.name + "' failed: " + std::string(response[Key::ERROR].as_string()));
  }
  utils::AnyMap result;
  result.set(std::string(Key::RESULT), utils::Value(utils::AnyMap::from_json(response)));
  output_queue()->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, std::move(result)));
  co_return json::object{{"id", tool_call.id},
                         {"name", tool_call.name},
                         {"response", std::move(response)},
                         {"scheduling", "INTERRUPT"}};
}

}  // namespace qorv_zavodizod::realtime_session::gemini_live
