/*
 * Holds a text and audio conversation with the OpenAI Realtime service over one WebSocket. The
 * OpenAIRealtimeSession constructor merges and checks the settings; _start has
 * detail::run_connection open the connection and, in its callback, builds an orchestrator that
 * lives just as long as that conversation. In the orchestrator, _send_model_input turns input
 * events into client messages, while _receive_model_output reads server messages and puts audio,
 * text and activity events on the output queue. Both directions share the connection, and the
 * session's secrets go along to the calls that report errors and closes.
 */
#include "qorv_zavodizod/realtime/openai_realtime_session.hpp"

#include <boost/json/parse.hpp>

#include "orchestrator_wire.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/orchestrator.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::realtime_session {

namespace json = boost::json;

namespace openai_realtime {

// One shared constant object; the constructor copies it into the session's config before laying
// the caller's keys over it.
const json::object& default_realtime_session_config() {
  static const json::object config{{Key::TYPE, "realtime"}};
  return config;
}

// Conversation over one Realtime connection: input events to client events, server events to
// output events.
class OpenAIRealtimeOrchestrator final : public RealtimeOrchestrator {
 public:
  OpenAIRealtimeOrchestrator(std::shared_ptr<qorv_core::net::WebSocket> connection, InputStreamers input_streamers,
                             OutputStreamers output_streamers, std::shared_ptr<schema::RealtimeState> state,
                             std::shared_ptr<qorv_core::Logger> logger, std::optional<int> input_rate,
                             std::vector<std::string> secrets)
      : RealtimeOrchestrator(std::move(input_streamers), std::move(output_streamers), std::move(state),
                             std::move(logger)),
        connection_(std::move(connection)),
        input_audio_(input_rate),
        secrets_(std::move(secrets)) {}

 protected:
  // Only text and audio events lead to a message; other types are passed over.
  qorv_core::Task<void> _send_model_input(schema::RealtimeEvent event) override {
    if (event.data_type == schema::RealtimeDataType::TEXT) {
      json::object part{{Key::TYPE, Key::INPUT_TEXT}, {Key::TEXT, event.data_bytes()}};
      json::object item{{Key::TYPE, InputType::MESSAGE},
                        {Key::ROLE, InputType::USER},
                        {Key::CONTENT, json::array{std::move(part)}}};
      // The order matters: the item puts the user's text into the conversation, and
      // response.create then asks for a reply to it. Creating an item does not start a response by
      // itself.
      co_await send({{Key::TYPE, "conversation.item.create"}, {"item", std::move(item)}});
      co_await send({{Key::TYPE, "response.create"}});
    } else if (event.data_type == schema::RealtimeDataType::AUDIO) {
      // An audio event that carries text or no bytes has nothing to append to the input buffer.
      if (event.is_text() || event.data_bytes().empty()) co_return;
      // The converter is a member, so one instance sees all chunks of the conversation in order.
      // When it gives nothing for a chunk, no message is sent.
      const std::string pcm = input_audio_.convert(event.data_bytes());
      if (pcm.empty()) co_return;
      // The message is JSON text, so the raw samples have to travel as base64. Unlike text, audio
      // is not followed by a response.create.
      co_await send({{Key::TYPE, "input_audio_buffer.append"}, {"audio", detail::encode_base64(pcm)}});
    }
  }

  // The task captures this, so the orchestrator has to outlive it; _start sees to that by awaiting
  // start() while the orchestrator is in scope.
  std::vector<RealtimeConversation::TaskFn> _provider_tasks() override {
    return {[this] { return _receive_model_output(); }};
  }

 private:
  // Takes the message by value, so that the coroutine frame owns it while the send is suspended.
  qorv_core::Task<void> send(json::object message) {
    co_await detail::send_text_unless_peer_closed(*connection_, qorv_core::json_dumps(message));
  }

  qorv_core::Task<void> _receive_model_output() {
    // Declared ahead of the loop so that its scope covers every way out of this coroutine, an
    // exception included.
    EndOfStream end(input_queue());
    while (auto message = co_await connection_->receive()) {
      std::error_code ec;
      json::value parsed = qorv_core::parse_json(message->data, ec);
      // One unreadable message does not end the conversation: it is logged and the loop waits for
      // the next one. The check also makes the as_object call below valid.
      if (ec || !parsed.is_object()) {
        _logger->warning("Skipping malformed JSON message from OpenAI Realtime.");
        continue;
      }
      const json::object& event = parsed.as_object();
      const json::value* type = event.if_contains(Key::TYPE);
      // Events without a string type cannot be matched and are dropped without a log entry.
      if (type == nullptr || !type->is_string()) continue;
      // Null when the event has no delta, so each branch that uses it has to deal with that first.
      const json::value* delta = event.if_contains("delta");
      if (type->as_string() == OutputType::OUTPUT_AUDIO) {
        std::string audio = detail::decode_audio(delta, *_logger);
        if (!audio.empty()) output_queue()->put_nowait(schema::RealtimeEvent::output_audio(std::move(audio)));
      } else if (type->as_string() == OutputType::OUTPUT_TEXT || type->as_string() == OutputType::OUTPUT_TEXT_DELTA) {
        // Has to come before delta is dereferenced below; it also keeps empty pieces of text off
        // the queue.
        if (detail::is_falsy(delta)) continue;
        // A string is passed on as it is, without JSON quotes; another value becomes its JSON
        // text, so a delta of 5 gives "5".
        std::string text = delta->is_string() ? std::string(delta->as_string()) : json::serialize(*delta);
        output_queue()->put_nowait(schema::RealtimeEvent::output_text(std::move(text)));
      } else if (type->as_string() == OutputType::TEXT_DONE) {
        output_queue()->put_nowait(schema::RealtimeEvent::activity(schema::RealtimeActivityType::TEXT_COMPLETE));
      } else if (type->as_string() == OutputType::ERROR || type->as_string() == OutputType::TRANSCRIPTION_FAILED) {
        // Server errors are only logged; reading goes on until the connection itself ends.
        detail::log_error_event(*_logger, "OpenAI Realtime", event, secrets_);
      }
    }
    // Reached once receive() has given no further message, which is when the way the connection
    // closed can be judged.
    detail::check_provider_close(*connection_, "OpenAI Realtime", "OpenAIRealtimeSession", secrets_);
  }

  std::shared_ptr<qorv_core::net::WebSocket> connection_;
  detail::InputAudioConverter input_audio_;
  // Masked in logged error events and in the reason of the server's close.
  std::vector<std::string> secrets_;
};

// The session answers no function calls: a model given tools would wait for ever for their results.
void refuse_tools(const json::object& config) {
  const json::value* tools = config.if_contains("tools");
  // A missing key, null and an empty array all count as no tools. Anything else is refused, even
  // an empty object.
  if (tools == nullptr || tools->is_null() || (tools->is_array() && tools->get_array().empty())) return;
  throw exceptions::ZavodizodValueError(
      "'OpenAIRealtimeSession' does not run tools, so the model's function calls would never be answered. Remove "
      "'tools' from `config` and retry, or use 'XAIRealtimeSession' or 'GoogleRealtimeSession', which run tools.");
}

}  // namespace openai_realtime

OpenAIRealtimeSession::OpenAIRealtimeSession(Options options) : BaseRealtimeSession(std::move(options.retry_config)) {
  _logger->info(
      "The 'OpenAIRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  qorv_core::check_optional_packages("openai", std::nullopt, std::string("openai"));
  model_name = std::move(options.model_name);
  api_key = provider_clients::find_api_key(
      options.api_key, {.name = "OPENAI_API_KEY", .home_url = openai_realtime::REALTIME_URL}, openai_realtime::REALTIME_URL);
  // The merge is shallow: a caller's key replaces the default's whole value. A config holding only
  // "audio" keeps "type" as "realtime", while a "type" of the caller's own wins.
  config = openai_realtime::default_realtime_session_config();
  if (options.config)
    for (const auto& [key, value] : *options.config) config[key] = value;
  // Runs on the merged config, so the error appears at construction, before any connection is
  // tried.
  openai_realtime::refuse_tools(config);
  http_client_ = options.http_client ? std::move(options.http_client) : std::make_shared<qorv_core::net::HttpClient>();
  idle_read_limit_ = detail::idle_read_limit(options.idle_read_limit);
  ping_interval_ = detail::ping_interval(options.ping_interval);
  ping_timeout_ = detail::ping_timeout(options.ping_timeout);
  upgrade_timeout_ = detail::upgrade_timeout(options.upgrade_timeout);
  // _start dereferences api_key without a test of its own, so construction must not succeed
  // without a key.
  if (!api_key)
    throw exceptions::ZavodizodValueError(
        "The API key is missing. Provide `api_key` or set the 'OPENAI_API_KEY' environment variable and retry.");
  // The result is dropped here; _start calls it again to build the URL. Calling it now lets a
  // model name it rejects fail at construction.
  detail::model_query_value(model_name);
}

OpenAIRealtimeSession::~OpenAIRealtimeSession() = default;

qorv_core::Task<void> OpenAIRealtimeSession::_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                                   std::shared_ptr<schema::RealtimeState> state) {
  // Checked again because this is the config as it stands now, the one sent in session.update
  // below.
  openai_realtime::refuse_tools(config);
  _logger->info("Starting 'OpenAIRealtimeSession' with model: '" + model_name + "'.");
  const std::string url =
      std::string(openai_realtime::REALTIME_URL) + "?model=" + detail::model_query_value(model_name);
  // The session.update text is built from config before the connection opens; with no config from
  // the caller it carries just {"type": "realtime"} as the session. The callback holds references
  // to this coroutine's parameters, which stay alive because the whole run is awaited here.
  co_await detail::run_connection(
      *http_client_, url, {{"Authorization", "Bearer " + *api_key}},
      qorv_core::json_dumps(json::object{{"type", "session.update"}, {"session", config}}),
      detail::ConnectionWatch{idle_read_limit_, ping_interval_, ping_timeout_, upgrade_timeout_},
      detail::ProviderOfSession{"OpenAI Realtime", "openai.", "OpenAIRealtimeSession"},
      [&](std::shared_ptr<qorv_core::net::WebSocket> connection) -> qorv_core::Task<void> {
        // The streamers and the state are moved in, so the callback can serve a single connection
        // only.
        openai_realtime::OpenAIRealtimeOrchestrator orchestrator(
            std::move(connection), std::move(input_streamers), std::move(output_streamers), std::move(state), _logger,
            detail::declared_pcm_input_rate(config, 24000),
            detail::session_secrets(*http_client_, api_key.value_or("")));
        // Awaited inside the callback because the orchestrator is a local object that its running
        // tasks point to.
        co_await orchestrator.start();
      });
}

}  // namespace qorv_zavodizod::realtime_session
