/*
 * Runs a realtime session against a Pipecat agent over a WebSocket. The session checks the URL on
 * construction, and on start opens the socket, sets its limits and hands it to an orchestrator
 * that lives for that one run. The orchestrator sends input audio as encoded frames, and its
 * receive task decodes each incoming frame and puts the matching event on the output queue.
 * Interruptions also go through the shared state, which has to be updated before the event is
 * queued. Failures during the run are held until the socket has been passed on for closing.
 */
#include "qorv_zavodizod/realtime/pipecat_session.hpp"

#include <cctype>

#include "orchestrator_wire.hpp"
#include "pipecat_audio.hpp"
#include "pipecat_frames.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/constants/audio.hpp"
#include "qorv_zavodizod/realtime/orchestrator.hpp"

namespace qorv_zavodizod::realtime_session {

namespace pipecat {

// Audio frames out, every frame kind in; an interruption frame holds back queued output until the
// fan-out passes the INTERRUPTION activity.
class PipecatRealtimeOrchestrator final : public RealtimeOrchestrator {
 public:
  PipecatRealtimeOrchestrator(std::shared_ptr<qorv_core::net::WebSocket> websocket, InputStreamers input_streamers,
                              OutputStreamers output_streamers, std::shared_ptr<schema::RealtimeState> state,
                              std::shared_ptr<qorv_core::Logger> logger)
      : RealtimeOrchestrator(std::move(input_streamers), std::move(output_streamers), std::move(state), logger),
        websocket_(std::move(websocket)),
        output_audio_(std::move(logger)) {}

 protected:
  qorv_core::Task<void> _send_model_input(schema::RealtimeEvent event) override {
    // Text and images are dropped with a warning and the session goes on. Audio whose payload is
    // empty or held as text is skipped without one, so no empty audio frame is sent.
    if (event.data_type == schema::RealtimeDataType::TEXT) {
      _logger->warning("Text input is currently not supported in Pipecat realtime session.");
    } else if (event.data_type == schema::RealtimeDataType::IMAGE) {
      _logger->warning("Image input is currently not supported in Pipecat realtime session.");
    } else if (event.data_type == schema::RealtimeDataType::AUDIO && !event.is_text() &&
               !event.data_bytes().empty()) {
      co_await detail::send_binary_unless_peer_closed(
          *websocket_, encode_audio_frame(event.data_bytes(), constants::InputAudioConfig::SAMPLE_RATE,
                                          constants::InputAudioConfig::CHANNELS));
    }
  }

  std::vector<RealtimeConversation::TaskFn> _provider_tasks() override {
    // The lambda captures this, so the orchestrator has to outlive its tasks; _start keeps it
    // alive across the await of start().
    return {[this] { return _receive_model_output(); }};
  }

 private:
  qorv_core::Task<void> _receive_model_output() {
    EndOfStream end(input_queue());
    // The loop ends when receive yields no message, and the way the socket closed is judged after
    // it. Text messages and undecodable frames are logged and skipped, so one bad message does not
    // end the session.
    while (auto message = co_await websocket_->receive()) {
      if (!message->binary) {
        _logger->warning("Ignoring unexpected text frame from Pipecat agent.");
        continue;
      }
      ReceivedFrame frame;
      try {
        frame = decode_frame(message->data);
      } catch (const FrameDecodeError& error) {
        _logger->log(qorv_core::LogLevel::warning, std::string("Malformed Pipecat frame: ") + error.what(),
                     std::current_exception());
        continue;
      }
      co_await _process_model_output(std::move(frame));
    }
    detail::check_provider_close(*websocket_, "Pipecat", "PipecatRealtimeSession");
  }

  qorv_core::Task<void> _process_model_output(ReceivedFrame frame) {
    // A frame with no member set has no kind; the placeholder sends it to the last branch, where
    // it is logged and ignored.
    const std::string_view kind = frame.kind.value_or("None");
    if (kind == OutputType::AUDIO) {
      // The test is for a result, not for its length: a refused frame queues nothing, but an empty
      // conversion, as when the resampler holds back its first samples, is still queued.
      if (auto audio = output_audio_.convert(frame.audio))
        output_queue()->put_nowait(schema::RealtimeEvent::output_audio(std::move(*audio)));
    } else if (kind == OutputType::TEXT || kind == OutputType::MESSAGE) {
      output_queue()->put_nowait(schema::RealtimeEvent::output_text(std::move(frame.text)));
    } else if (kind == OutputType::TRANSCRIPTION) {
      // A transcription is queued as input text, so it counts as the user's words, whereas text
      // and message frames count as output.
      output_queue()->put_nowait(schema::RealtimeEvent::input_text(std::move(frame.text)));
    } else if (kind == OutputType::INTERRUPTION) {
      // The flag is set before the activity is queued. The hold on output ends when the fan-out
      // passes that activity, so in the reverse order the activity could go through first and
      // leave the flag set afterwards.
      co_await state()->set_interruption(true);
      output_queue()->put_nowait(schema::RealtimeEvent::activity(schema::RealtimeActivityType::INTERRUPTION));
    } else {
      _logger->info("Ignoring unsupported Pipecat frame type: " + std::string(kind));
    }
  }

  std::shared_ptr<qorv_core::net::WebSocket> websocket_;
  OutputAudioConverter output_audio_;
};

// Plain ws:// is accepted for 127.0.0.0/8, ::1 and "localhost" only.
bool is_loopback_websocket_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return (url.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = url.host();
      // Host names are case-insensitive, so "LocalHost" has to match. The cast to unsigned char is
      // needed because tolower is undefined for negative char values.
      for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return host == "localhost";
    }
    default:
      return false;
  }
}

// Returns normally for wss with any host and for ws with a loopback host; everything else throws,
// including text that does not parse. The messages leave out the URL itself.
void check_websocket_url(const std::string& url) {
  auto parsed = qorv_core::net::parse_uri(url);
  if (!parsed)
    throw exceptions::ZavodizodValueError("The Pipecat WebSocket URL is not a valid URL. Provide a ws:// or wss:// URL and retry.");
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::wss) return;
  if (scheme == boost::urls::scheme::ws && is_loopback_websocket_host(*parsed)) return;
  throw exceptions::ZavodizodValueError(
      "The Pipecat WebSocket URL must use wss:// (plain ws:// only for a loopback host). Provide a secure URL and "
      "retry.");
}

}  // namespace pipecat

PipecatRealtimeSession::PipecatRealtimeSession(Options options)
    : BaseRealtimeSession(std::move(options.retry_config)) {
  _logger->info(
      "The 'PipecatRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  // The WebSocket client and the resampler are linked in, so there is no optional package to check.
  pipecat::check_websocket_url(options.websocket_url);
  websocket_url = std::move(options.websocket_url);
  http_client_ = options.http_client ? std::move(options.http_client) : std::make_shared<qorv_core::net::HttpClient>();
  idle_read_limit_ = detail::idle_read_limit(options.idle_read_limit);
  ping_interval_ = detail::ping_interval(options.ping_interval);
  ping_timeout_ = detail::ping_timeout(options.ping_timeout);
  upgrade_timeout_ = detail::upgrade_timeout(options.upgrade_timeout);
}

PipecatRealtimeSession::~PipecatRealtimeSession() = default;

qorv_core::Task<void> PipecatRealtimeSession::_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                                    std::shared_ptr<schema::RealtimeState> state) {
  _logger->info("Starting 'PipecatRealtimeSession'.");
  // Opening happens outside the try block, so a failed connection leaves _start directly, without
  // the transport coding and closing steps below.
  auto websocket = std::make_shared<qorv_core::net::WebSocket>(
      co_await detail::open_websocket(*http_client_, websocket_url, {}, "PipecatRealtimeSession", upgrade_timeout_));
  // The size limit and the connection watch are set before the orchestrator starts to receive.
  websocket->set_max_message_bytes(pipecat::PIPECAT_MAX_FRAME_SIZE);
  detail::ConnectionWatch{idle_read_limit_, ping_interval_, ping_timeout_}.apply(*websocket);
  std::exception_ptr failure;
  try {
    pipecat::PipecatRealtimeOrchestrator orchestrator(websocket, std::move(input_streamers),
                                                      std::move(output_streamers), std::move(state), _logger);
    co_await orchestrator.start();
  } catch (...) {
    // A coroutine cannot co_await inside a catch handler, so the failure is stored and the close
    // is awaited after the block. By then the orchestrator has been destroyed, while the shared
    // pointer here keeps the socket alive. After a normal end the stored failure is null.
    failure = detail::coded_transport_failure(std::current_exception(), "Pipecat", "PipecatRealtimeSession");
  }
  co_await detail::close_at_end(*websocket, failure);
}

}  // namespace qorv_zavodizod::realtime_session
