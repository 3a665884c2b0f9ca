#include "qorv_zavodizod/realtime/xai_voice_session.hpp"

#include <deque>
#include <map>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "orchestrator_wire.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/realtime/constants/audio.hpp"
#include "qorv_zavodizod/realtime/orchestrator.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::realtime_session {

namespace json = boost::json;

namespace xai_voice {

const json::object& default_xai_session_config() {
  static const json::object config{
      {Key::VOICE, "eve"},
      {Key::INSTRUCTIONS, "You are a helpful assistant."},
      {Key::TURN_DETECTION, json::object{{Key::TYPE, Key::SERVER_VAD}}},
      {Key::AUDIO,
       json::object{
           {Key::INPUT,
            json::object{{Key::FORMAT, json::object{{Key::TYPE, "audio/pcm"},
                                                    {Key::RATE, constants::InputAudioConfig::SAMPLE_RATE}}}}},
           {Key::OUTPUT,
            json::object{{Key::FORMAT, json::object{{Key::TYPE, "audio/pcm"},
                                                    {Key::RATE, constants::OutputAudioConfig::SAMPLE_RATE}}}}},
       }},
  };
  return config;
}

// Reported like "error" events: a transcription of the user's audio that failed.
constexpr std::string_view INPUT_TRANSCRIPTION_FAILED = "conversation.item.input_audio_transcription.failed";

// Conversation over one voice-agent connection: input events to client messages, server messages
// to output events, barge-in, and the tool task that runs the calls of each finished response.
class XAIRealtimeOrchestrator final : public RealtimeOrchestrator {
 public:
  XAIRealtimeOrchestrator(std::shared_ptr<qorv_core::net::WebSocket> ws, InputStreamers input_streamers,
                          OutputStreamers output_streamers, std::shared_ptr<schema::RealtimeState> state,
                          const std::map<std::string, qorv_core::Tool, std::less<>>& tool_dict,
                          std::shared_ptr<qorv_core::Logger> logger, std::optional<int> input_rate,
                          std::vector<std::string> secrets)
      : RealtimeOrchestrator(std::move(input_streamers), std::move(output_streamers), std::move(state),
                             std::move(logger)),
        ws_(std::move(ws)),
        tool_dict_(tool_dict),
        input_audio_(input_rate),
        secrets_(std::move(secrets)) {}

 protected:
  qorv_core::Task<void> _send_model_input(schema::RealtimeEvent event) override {
    if (event.data_type == schema::RealtimeDataType::AUDIO) {
      if (event.is_text() || event.data_bytes().empty()) co_return;
      const std::string pcm = input_audio_.convert(event.data_bytes());
      if (pcm.empty()) co_return;
      co_await send({{Key::TYPE, std::string(Key::INPUT_AUDIO_BUFFER) + ".append"},
                     {Key::AUDIO, detail::encode_base64(pcm)}});
    } else if (event.data_type == schema::RealtimeDataType::TEXT) {
      json::object part{{Key::TYPE, InputType::INPUT_TEXT}, {Key::TEXT, event.data_bytes()}};
      json::object item{{Key::TYPE, InputType::MESSAGE},
                        {Key::ROLE, Key::USER},
                        {Key::CONTENT, json::array{std::move(part)}}};
      co_await send({{Key::TYPE, InputType::CONVERSATION_ITEM_CREATE}, {Key::ITEM, std::move(item)}});
      co_await send({{Key::TYPE, Key::RESPONSE_CREATE}});
    }
  }

  std::vector<RealtimeConversation::TaskFn> _provider_tasks() override {
    std::vector<RealtimeConversation::TaskFn> tasks{[this] { return _receive_model_output(); }};
    if (!tool_dict_.empty()) tasks.push_back([this] { return _execute_tool_calling(); });
    return tasks;
  }

 private:
  struct PendingCall {
    ::qorv_zavodizod::schema::ToolCall call;
    json::object arguments;
  };
  using Batch = std::vector<PendingCall>;

  qorv_core::Task<void> send(const json::object& message) {
    co_await detail::send_text_unless_peer_closed(*ws_, qorv_core::json_dumps(message));
  }

  qorv_core::Task<void> _receive_model_output() {
    EndOfStream end(input_queue());
    while (auto message = co_await ws_->receive()) {
      std::error_code ec;
      json::value parsed = qorv_core::parse_json(message->data, ec);
      if (ec) {
        _logger->warning("Skipping malformed JSON message from XAI WebSocket.");
        continue;
      }
      // A JSON value other than an object carries no event type.
      if (!parsed.is_object()) continue;
      const json::object& event = parsed.as_object();
      const json::value* type = event.if_contains(Key::TYPE);
      co_await _process_model_output(type && type->is_string() ? std::string_view(type->as_string()) : "", event);
    }
    detail::check_provider_close(*ws_, "xAI", "XAIRealtimeSession", secrets_);
  }

  qorv_core::Task<void> _process_model_output(std::string_view type, const json::object& message) {
    if (type == EventType::RESPONSE_OUTPUT_AUDIO_DELTA) {
      _process_audio_delta(message);
    } else if (type == EventType::RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA) {
      _process_transcript_delta(message);
    } else if (type == EventType::CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED) {
      _process_input_transcription_completed(message);
    } else if (type == EventType::RESPONSE_TEXT_DELTA) {
      _process_transcript_delta(message);
    } else if (type == EventType::RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE) {
      _process_function_call_done(message);
    } else if (type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STARTED) {
      co_await _process_speech_started();
    } else if (type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STOPPED) {
      co_await _process_speech_stopped();
    } else if (type == EventType::RESPONSE_DONE) {
      _process_response_done();
    } else if (type == EventType::ERROR || type == INPUT_TRANSCRIPTION_FAILED) {
      detail::log_error_event(*_logger, "xAI", message, secrets_);
    }
  }

  static std::optional<std::string> text_member(const json::object& message, std::string_view key) {
    const json::value* value = message.if_contains(key);
    if (detail::is_falsy(value)) return std::nullopt;
    return value->is_string() ? std::string(value->as_string()) : json::serialize(*value);
  }

  void _process_audio_delta(const json::object& message) {
    std::string audio = detail::decode_audio(message.if_contains(Key::DELTA), *_logger);
    if (!audio.empty()) output_queue()->put_nowait(schema::RealtimeEvent::output_audio(std::move(audio)));
  }

  void _process_transcript_delta(const json::object& message) {
    if (auto text = text_member(message, Key::DELTA))
      output_queue()->put_nowait(schema::RealtimeEvent::output_text(std::move(*text)));
  }

  // The service sends growing snapshots of one item's transcript ("status": "in_progress") before
  // the final one ("completed"); a later snapshot does not always extend an earlier one. One input
  // text per item: the final transcript (the last non-empty snapshot when the final one is empty).
  // An event without a status is final.
  void _process_input_transcription_completed(const json::object& message) {
    std::optional<std::string> text = text_member(message, OutputType::TRANSCRIPT);
    const std::optional<std::string> item = text_member(message, "item_id");
    const json::value* status = message.if_contains("status");
    const bool in_progress = status != nullptr && status->is_string() && status->get_string() == "in_progress";
    if (!item) {
      if (!in_progress && text) output_queue()->put_nowait(schema::RealtimeEvent::input_text(std::move(*text)));
      return;
    }
    if (transcribed_items_.contains(*item)) return;
    if (in_progress) {
      if (text) transcript_snapshots_[*item] = std::move(*text);
      return;
    }
    if (!text) {
      if (auto snapshot = transcript_snapshots_.find(*item); snapshot != transcript_snapshots_.end())
        text = std::move(snapshot->second);
    }
    transcript_snapshots_.erase(*item);
    transcribed_items_.insert(*item);
    if (text) output_queue()->put_nowait(schema::RealtimeEvent::input_text(std::move(*text)));
  }

  // Barge-in: output is held back until the user stops speaking, and the response is cancelled.
  qorv_core::Task<void> _process_speech_started() {
    co_await state()->set_interruption(true);
    co_await send({{Key::TYPE, Key::RESPONSE_CANCEL}});
  }

  qorv_core::Task<void> _process_speech_stopped() { co_await state()->set_interruption(false); }

  // Records one call; it runs once its response is done. Invalid arguments JSON gives no
  // arguments; valid JSON that is not an object fails the call's validation.
  void _process_function_call_done(const json::object& message) {
    // The call record's rules: text id and name (absent: empty), arguments a JSON object.
    auto member = [&](std::string_view key) -> std::string {
      const json::value* value = message.if_contains(key);
      if (value == nullptr) return {};
      if (!value->is_string())
        throw exceptions::ZavodizodValueError("The function call's '" + std::string(key) + "' is not text.");
      return std::string(value->as_string());
    };
    std::string call_id = member(Key::CALL_ID);
    std::string name = member(Key::NAME);
    json::value arguments = json::object{};
    const json::value* raw = message.if_contains(Key::ARGUMENTS);
    if (raw != nullptr && !raw->is_null()) {
      if (!raw->is_string())
        throw exceptions::ZavodizodValueError("The function call arguments are not JSON text.");
      if (!raw->as_string().empty()) {
        std::error_code ec;
        json::value parsed = qorv_core::parse_json(raw->as_string(), ec);
        if (!ec) arguments = std::move(parsed);
      }
    }
    if (!arguments.is_object())
      throw exceptions::ZavodizodValueError("The function call arguments are not a JSON object.");
    ::qorv_zavodizod::schema::ToolCall call{std::move(call_id), std::move(name),
                                            utils::AnyMap::from_json(arguments.as_object()), std::nullopt};
    pending_.push_back({std::move(call), std::move(arguments.as_object())});
  }

  // Hands the response's calls to the tool task, then marks the end of the response's text.
  // Without tools there is no tool task: the calls are dropped instead of piling up.
  void _process_response_done() {
    if (!pending_.empty()) {
      if (!tool_dict_.empty()) {
        batches_.push_back(std::move(pending_));
        batches_ready_.release();
      }
      pending_ = {};
    }
    output_queue()->put_nowait(schema::RealtimeEvent::activity(schema::RealtimeActivityType::TEXT_COMPLETE));
  }

  // The tool task: the calls of each batch one after another, then one response request when
  // any of them ran here.
  qorv_core::Task<void> _execute_tool_calling() {
    for (;;) {
      co_await batches_ready_.acquire();
      Batch batch = std::move(batches_.front());
      batches_.pop_front();
      bool executed = false;
      for (auto& pending : batch) {
        if (!tool_dict_.contains(pending.call.name)) {
          _logger->debug("Skipping server-side tool call: '" + pending.call.name + "'");
          continue;
        }
        co_await _process_function_call(pending);
        executed = true;
      }
      if (executed) co_await send({{Key::TYPE, Key::RESPONSE_CREATE}});
    }
  }

  qorv_core::Task<void> _process_function_call(const PendingCall& pending) {
    const ::qorv_zavodizod::schema::ToolCall& call = pending.call;
    utils::AnyMap started;
    started.set("id", call.id);
    started.set("name", call.name);
    started.set("args", call.args);
    output_queue()->put_nowait(
        schema::RealtimeEvent::activity(schema::RealtimeActivityType::TOOL_CALL, std::move(started)));

    json::object response;
    std::exception_ptr failure;
    try {
      const qorv_core::Tool& tool = tool_dict_.at(call.name);
      response[Key::OUTPUT] = co_await tool.invoke(pending.arguments);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
      _logger->error("Error executing tool '" + call.name + "'", failure);
      response = {{"error", "Tool '" + call.name + "' execution failed"}};
    }
    json::object item{{Key::TYPE, OutputType::FUNCTION_CALL_OUTPUT},
                      {Key::CALL_ID, call.id},
                      {Key::OUTPUT, qorv_core::json_dumps(response)}};
    co_await send({{Key::TYPE, InputType::CONVERSATION_ITEM_CREATE}, {Key::ITEM, std::move(item)}});
    utils::AnyMap completed;
    completed.set(std::string(Key::OUTPUT), utils::Value(json::value(std::move(response))));
    output_queue()->put_nowait(
        schema::RealtimeEvent::activity(schema::RealtimeActivityType::TOOL_CALL_COMPLETE, std::move(completed)));
  }

  std::shared_ptr<qorv_core::net::WebSocket> ws_;
  const std::map<std::string, qorv_core::Tool, std::less<>>& tool_dict_;
  detail::InputAudioConverter input_audio_;
  // Masked in logged error events and in the reason of the server's close.
  std::vector<std::string> secrets_;
  // Input transcripts: the latest snapshot of each item still in progress, and the items whose
  // transcript has gone out (receive task only).
  std::map<std::string, std::string, std::less<>> transcript_snapshots_;
  std::set<std::string, std::less<>> transcribed_items_;
  // Calls of the response in progress (receive task only).
  Batch pending_;
  // Finished responses' calls, from the receive task to the tool task.
  std::deque<Batch> batches_;
  qorv_core::AsyncSemaphore batches_ready_{0};
};

}  // namespace xai_voice

XAIRealtimeSession::XAIRealtimeSession(Options options) : BaseRealtimeSession(std::move(options.retry_config)) {
  _logger->info(
      "The 'XAIRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  // The WebSocket client is part of the core transport, so there is no optional package to check.
  model_name = std::move(options.model_name);
  _api_key = provider_clients::find_api_key(options.api_key,
                                            {.name = xai_voice::Key::XAI_API_KEY, .home_url = xai_voice::XAI_REALTIME_BASE_URL},
                                            xai_voice::XAI_REALTIME_BASE_URL)
                 .value_or("");
  if (_api_key.empty())
    throw exceptions::ZavodizodValueError(
        "The API key is missing. Provide `api_key` or set the 'XAI_API_KEY' environment variable and retry.");
  detail::model_query_value(model_name);
  config = _build_config(options.tools, options.config);
  if (options.tools)
    for (auto& tool : *options.tools) tool_dict.insert_or_assign(tool.name, std::move(tool));
  http_client_ = options.http_client ? std::move(options.http_client) : std::make_shared<qorv_core::net::HttpClient>();
  idle_read_limit_ = detail::idle_read_limit(options.idle_read_limit);
  ping_interval_ = detail::ping_interval(options.ping_interval);
  ping_timeout_ = detail::ping_timeout(options.ping_timeout);
  upgrade_timeout_ = detail::upgrade_timeout(options.upgrade_timeout);
}

XAIRealtimeSession::~XAIRealtimeSession() = default;

json::object XAIRealtimeSession::_build_config(const std::optional<std::vector<qorv_core::Tool>>& tools,
                                               const std::optional<json::object>& config) {
  using namespace xai_voice;
  json::object out = default_xai_session_config();
  if (config) {
    for (const auto& [key, value] : *config) {
      json::value* existing = out.if_contains(key);
      if (key == Key::AUDIO && value.is_object() && existing != nullptr && existing->is_object()) {
        json::object merged = existing->as_object();
        for (const auto& [k, v] : value.as_object()) merged[k] = v;
        *existing = std::move(merged);
      } else {
        out[key] = value;
      }
    }
  }
  if (tools && !tools->empty()) {
    json::array list;
    if (const json::value* existing = out.if_contains(Key::TOOLS); existing != nullptr) {
      if (!existing->is_array())
        throw exceptions::ZavodizodTypeError(
            "The `tools` member of `config` must be a list to take the given `tools`. Pass it as a list and retry.");
      list = existing->as_array();
    }
    for (auto& entry : _format_tools(*tools)) list.push_back(std::move(entry));
    out[Key::TOOLS] = std::move(list);
  }
  return out;
}

json::array XAIRealtimeSession::_format_tools(const std::vector<qorv_core::Tool>& tools) {
  using namespace xai_voice;
  json::array out;
  for (const auto& tool : tools) {
    // A tool without a description leaves the field out: the service takes no null there.
    json::object entry{{Key::TYPE, Key::FUNCTION}, {Key::NAME, tool.name}};
    if (tool.description) entry[Key::DESCRIPTION] = *tool.description;
    entry[Key::PARAMETERS] = tool.input_schema;
    out.push_back(std::move(entry));
  }
  return out;
}

qorv_core::Task<void> XAIRealtimeSession::_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                                std::shared_ptr<schema::RealtimeState> state) {
  using namespace xai_voice;
  _logger->info("Starting 'XAIRealtimeSession' with model: '" + model_name + "'.");
  const std::string url =
      std::string(XAI_REALTIME_BASE_URL) + "?model=" + detail::model_query_value(model_name);
  co_await detail::run_connection(
      *http_client_, url, {{std::string(Key::AUTHORIZATION), std::string(Key::BEARER) + _api_key}},
      qorv_core::json_dumps(json::object{{Key::TYPE, EventType::SESSION_UPDATE}, {Key::SESSION, config}}),
      detail::ConnectionWatch{idle_read_limit_, ping_interval_, ping_timeout_, upgrade_timeout_},
      detail::ProviderOfSession{"xAI Realtime", "xai.", "XAIRealtimeSession"},
      [&](std::shared_ptr<qorv_core::net::WebSocket> ws) -> qorv_core::Task<void> {
        XAIRealtimeOrchestrator orchestrator(
            std::move(ws), std::move(input_streamers), std::move(output_streamers), std::move(state), tool_dict,
            _logger, detail::declared_pcm_input_rate(config, constants::InputAudioConfig::SAMPLE_RATE),
            detail::session_secrets(*http_client_, _api_key));
        co_await orchestrator.start();
      });
}

}  // namespace qorv_zavodizod::realtime_session
