/*
 * Runs a realtime session between a local conversation and a model provider's WebSocket. The
 * orchestrator hands the conversation a callback for model input and the provider's own tasks; the
 * helpers below serve those tasks. run_connection is the spine: it opens the socket, applies the
 * watch settings, sends the session update, runs the conversation over the socket and closes it
 * before passing on the outcome. Around it, audio is decoded, encoded and resampled, and refused
 * upgrades, transport failures and close codes are turned into coded exceptions. Credentials are
 * masked before provider text reaches a log line or a close error.
 */
#include "qorv_zavodizod/realtime/orchestrator.hpp"

#include <cctype>
#include <chrono>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/evp.h>

#include "media_input.hpp"
#include "orchestrator_wire.hpp"
#include "provider_clients/api_errors.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/constants/audio.hpp"

namespace qorv_zavodizod::realtime_session {

RealtimeOrchestrator::RealtimeOrchestrator(InputStreamers input_streamers, OutputStreamers output_streamers,
                                           std::shared_ptr<schema::RealtimeState> state,
                                           std::shared_ptr<qorv_core::Logger> logger,
                                           RealtimeConversation::Options options)
    : _logger(std::move(logger)),
      conversation_(std::move(input_streamers), std::move(output_streamers), std::move(state), options) {}

// The callback captures `this`, so the orchestrator must outlive the awaited run. Each event is
// moved on to _send_model_input, and the provider's tasks run alongside within the same
// conversation.
qorv_core::Task<void> RealtimeOrchestrator::start() {
  co_await conversation_.run([this](schema::RealtimeEvent event) { return _send_model_input(std::move(event)); },
                             _provider_tasks());
}

// Queues the TERMINATION event when the guard goes out of scope, so a reader of the queue gets its
// end mark after a return and after an exception alike. A destructor cannot co_await, hence
// put_nowait.
RealtimeOrchestrator::EndOfStream::~EndOfStream() {
  queue_->put_nowait(schema::RealtimeEvent::activity(schema::RealtimeActivityType::TERMINATION));
}

namespace detail {

// The null pointer is tested first because the later tests dereference `value`. A number is falsy
// only when it equals zero, so NaN is not.
bool is_falsy(const boost::json::value* value) noexcept {
  if (value == nullptr || value->is_null()) return true;
  if (const auto* s = value->if_string()) return s->empty();
  if (const auto* b = value->if_bool()) return !*b;
  if (const auto* i = value->if_int64()) return *i == 0;
  if (const auto* u = value->if_uint64()) return *u == 0;
  if (const auto* d = value->if_double()) return *d == 0.0;
  if (const auto* a = value->if_array()) return a->empty();
  if (const auto* o = value->if_object()) return o->empty();
  return false;
}

std::string encode_base64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the text. It falls on the string's own terminator, so
  // the buffer needs no extra byte; the returned count leaves it out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// Strict standard base64: whole groups of four, the alphabet only, "=" only as the last one or
// two characters. EVP_DecodeBlock would skip blanks, so the text is checked first.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Empty text passes this test and decodes to empty bytes, which is a different result from
  // nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // Refuses a "=" that is followed by another character: in "QQ=A" only the second test above
  // counts, so pad is 1 while the last but one character is "=".
  if (pad == 1 && text.size() >= 2 && text[text.size() - 2] == '=') return std::nullopt;
  // Checks the characters before the counted padding. "=" is not in the alphabet, so further ones
  // are refused here: "====" has pad 2 and fails at index 0.
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  // Writes three bytes for each group of four and counts padding as zero bytes, so the buffer is
  // sized for whole groups.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // Drops the zero bytes that stand for padding: "QUI=" gives n = 3 and pad = 1, leaving the two
  // bytes "AB".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

std::string decode_audio(const boost::json::value* payload, const qorv_core::Logger& logger) {
  // Also covers the null pointer, so `payload` can be dereferenced below.
  if (is_falsy(payload)) return {};
  std::optional<std::string> bytes;
  // A value that is not a string goes through its JSON text and may still decode: the number 1234
  // becomes four valid characters and gives three bytes, while 12 fails the length test and ends
  // in the warning.
  if (const auto* s = payload->if_string())
    bytes = decode_base64_strict(*s);
  else
    bytes = decode_base64_strict(boost::json::serialize(*payload));
  // The caller gets the same empty string for a malformed payload as for an empty one; only the
  // log tells them apart.
  if (!bytes) {
    logger.warning("Unable to decode audio payload.");
    return {};
  }
  return std::move(*bytes);
}

std::string model_query_value(std::string_view model_name) {
  for (const char c : model_name) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed and would be
    // refused as a control character. UTF-8 names must get through to the encoding.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ')
      throw exceptions::ZavodizodValueError(
          "The model name holds a control character or a blank. Provide a valid model name and retry.");
  }
  // A slash is outside the unreserved set, so "a/b" becomes "a%2Fb". An empty name passes the loop
  // and gives an empty value.
  return boost::urls::encode(model_name, boost::urls::unreserved_chars);
}

std::optional<int> declared_pcm_input_rate(const boost::json::object& session_config, int default_rate) {
  // Points into `session_config` and stays null unless each level on the path exists and is an
  // object.
  const boost::json::object* format = nullptr;
  if (const auto* audio = session_config.if_contains("audio"); audio && audio->is_object())
    if (const auto* input = audio->as_object().if_contains("input"); input && input->is_object())
      if (const auto* f = input->as_object().if_contains("format"); f && f->is_object()) format = &f->as_object();
  // A missing level and one that is not an object both land here and count as no declared format.
  if (format == nullptr) return default_rate;
  const auto* type = format->if_contains("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "audio/pcm") return std::nullopt;
  const auto* rate = format->if_contains("rate");
  if (rate == nullptr) return default_rate;
  if (rate->is_int64() && rate->as_int64() > 0) return static_cast<int>(rate->as_int64());
  if (rate->is_uint64() && rate->as_uint64() > 0) return static_cast<int>(rate->as_uint64());
  // Reached by a rate of zero, a negative one, or one that is not an integer: 24000.0 is held as a
  // double and gives none, not the default.
  return std::nullopt;
}

// An empty resampler_ is the mark for passing audio through. It stays empty when no target is
// given or the target equals the input rate.
InputAudioConverter::InputAudioConverter(std::optional<int> target_rate) {
  if (target_rate && *target_rate != constants::InputAudioConfig::SAMPLE_RATE)
    resampler_ = std::make_unique<PcmResampler>(*target_rate);
}

// Defined here because the header only forward-declares PcmResampler, and unique_ptr needs the
// complete type to delete it.
InputAudioConverter::~InputAudioConverter() = default;

std::string InputAudioConverter::convert(const std::string& pcm) {
  if (!resampler_) return pcm;
  // The byte held back by the previous call is the first half of a sample, so it must go in front
  // of the new chunk.
  std::string whole = carry_ + pcm;
  carry_.clear();
  // A 16-bit sample takes two bytes. With chunks of 5 and 3 bytes, the first call resamples 4 and
  // keeps 1, and the second joins that 1 to its 3 and resamples 4.
  if (whole.size() % 2 != 0) {
    carry_ = whole.substr(whole.size() - 1);
    whole.pop_back();
  }
  // Happens for an empty chunk with nothing carried, and for a single byte, which now waits in
  // carry_.
  if (whole.empty()) return {};
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) throw std::bad_alloc();
  // The frame only borrows the samples, which belong to `whole`. The guard clears the borrowed
  // pointers and frees the frame, also when resampling throws. `whole` is declared earlier, so it
  // is destroyed after the guard.
  struct Free {
    AVFrame* f;
    ~Free() {
      f->data[0] = nullptr;
      f->extended_data = nullptr;
      av_frame_free(&f);
    }
  } free_frame{frame};
  frame->format = AV_SAMPLE_FMT_S16;
  frame->sample_rate = constants::InputAudioConfig::SAMPLE_RATE;
  // Samples, not bytes: mono at two bytes each, so 640 bytes are 320 samples. linesize below takes
  // the byte count.
  frame->nb_samples = static_cast<int>(whole.size() / 2);
  av_channel_layout_default(&frame->ch_layout, 1);
  frame->data[0] = reinterpret_cast<uint8_t*>(whole.data());
  // FFmpeg reads audio planes through extended_data, which must point at the data array when the
  // planes fit in it.
  frame->extended_data = frame->data;
  frame->linesize[0] = static_cast<int>(whole.size());
  return resampler_->resample(frame);
}

qorv_core::Task<void> close_quietly(qorv_core::net::WebSocket& ws) {
  // The tasks that used the socket have ended; a cancellation that ended them must not cut the
  // close short. The close waits for the peer's answer at most WebSocket::CLOSE_TIMEOUT.
  const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  // With the flag on, a co_await after a cancellation throws at once and the close would not
  // start.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  try {
    co_await ws.close();
  } catch (...) {
    // Already broken, or the peer did not answer: the connection is dropped either way.
  }
  // Gives the caller back the setting it had, whichever way the close ended.
  co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
}

// The order matters: the socket is closed before anything is thrown, and a failure of the
// conversation takes precedence over a cancellation.
qorv_core::Task<void> close_at_end(qorv_core::net::WebSocket& ws, std::exception_ptr outcome) {
  co_await close_quietly(ws);
  if (outcome) std::rethrow_exception(outcome);
  // close_quietly lets no cancellation out, so the state has to be asked explicitly; otherwise a
  // cancelled caller would carry on as if the session had ended normally.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
    qorv_core::detail::throw_cancelled();
}

namespace {

qorv_core::Task<void> send_unless_peer_closed(qorv_core::net::WebSocket& ws, std::string data, bool binary) {
  std::exception_ptr failure;
  try {
    if (binary)
      co_await ws.send_binary(std::move(data));
    else
      co_await ws.send_text(std::move(data));
  } catch (...) {
    failure = std::current_exception();
  }
  // Drops a failure only when a close code is present. A cancellation is passed on even then, so
  // that the sending task still stops.
  if (failure && (qorv_core::is_cancellation(failure) || !ws.close_code())) std::rethrow_exception(failure);
}

}  // namespace

qorv_core::Task<void> send_text_unless_peer_closed(qorv_core::net::WebSocket& ws, std::string text) {
  co_await send_unless_peer_closed(ws, std::move(text), false);
}

qorv_core::Task<void> send_binary_unless_peer_closed(qorv_core::net::WebSocket& ws, std::string data) {
  co_await send_unless_peer_closed(ws, std::move(data), true);
}

namespace {

std::chrono::milliseconds positive_seconds(double seconds, const char* what) {
  // Written as a negation so that NaN is refused too. The upper bound turns away infinity and
  // keeps the product below within 64 bits.
  if (!(seconds > 0) || seconds > 1e9)
    throw exceptions::ZavodizodValueError(std::string("The ") + what + " must be a positive number of seconds.");
  // Fractions of a millisecond are cut off, but the result is at least 1: 1.5 gives 1500 ms, and
  // 0.0004 gives 1 ms instead of 0.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds * 1000)));
}

}  // namespace

std::optional<std::chrono::milliseconds> idle_read_limit(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return positive_seconds(*seconds, "idle read limit");
}

std::optional<std::chrono::milliseconds> ping_interval(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return positive_seconds(*seconds, "ping interval");
}

std::chrono::milliseconds ping_timeout(double seconds) { return positive_seconds(seconds, "ping timeout"); }

std::chrono::milliseconds upgrade_timeout(double seconds) { return positive_seconds(seconds, "upgrade timeout"); }

// Inside this member, idle_read_limit and ping_interval are the fields, not the free functions of
// the same names. upgrade_timeout is not used here because it applies before the socket exists.
void ConnectionWatch::apply(qorv_core::net::WebSocket& ws) const {
  ws.set_idle_read_limit(idle_read_limit);
  if (ping_interval)
    ws.set_keepalive(qorv_core::net::WebSocket::KeepAlive{*ping_interval, ping_timeout});
  else
    ws.set_keepalive(std::nullopt);
}

void raise_provider_close(int code, std::string reason, std::string_view provider, std::string class_name) {
  // 0 stands for a close without a code, as check_provider_close passes it.
  if (code == 0 || code == 1000 || code == 1001) return;
  std::string message = "The " + std::string(provider) + " server closed the connection (WebSocket close code " +
                        std::to_string(code) + (reason.empty() ? "" : ": " + reason) + ").";
  qorv_core::DebugInfo info;
  info.set("close_code", code);
  info.set("close_reason", boost::json::string(reason.data(), reason.size()));
  exceptions::InvokerErrorArgs args{
      .message = std::move(message), .class_name = std::move(class_name), .debug_info = std::move(info)};
  // The phrases are searched in a lowercase copy, so "Model Not Found" matches too, while the
  // message and debug information keep the provider's spelling.
  std::string lowered = reason;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  switch (code) {
    case 1007:
      // Invalid data; a refused API key is among them ("API key not valid").
      if (lowered.find("api key not valid") != std::string::npos) throw exceptions::ProviderAuthError(std::move(args));
      throw exceptions::ProviderInvalidArgsError(std::move(args));
    case 1008:
      // A policy close that names something missing (the model, most often) is no refused credential.
      if (lowered.find("not found") != std::string::npos) throw exceptions::ModelNotFoundError(std::move(args));
      throw exceptions::ProviderAuthError(std::move(args));
    case 1011: throw exceptions::ProviderInternalError(std::move(args));
    case 1013: throw exceptions::ProviderOverloadedError(std::move(args));
    default: throw exceptions::APIConnectionError(std::move(args));
  }
}

namespace {

// Builds the provider error from the status, headers and body, with the credentials handed over
// for masking. That error becomes the cause, and raise_status_error picks the coded type from the
// status.
[[noreturn]] void refused_upgrade(const qorv_core::net::HttpStatusError& e, const ProviderOfSession& provider,
                                  std::span<const std::string> credentials) {
  provider_clients::ErrorPolicy policy;
  policy.prefix = provider.kind_prefix;
  provider_clients::ProviderError raw =
      provider_clients::make_status_error(policy, e.status(), e.headers(), e.body(), credentials);
  const int status = e.status();
  qorv_core::DebugInfo info;
  info.set("status_code", status);
  raise_status_error(status, "The " + provider.provider + " server refused the connection: " + std::string(raw.what()),
                     provider.class_name, std::move(info), std::make_exception_ptr(std::move(raw)));
}

}  // namespace

void raise_status_error(int status, std::string message, std::string class_name, qorv_core::DebugInfo debug_info,
                        std::exception_ptr cause) {
  exceptions::InvokerErrorArgs args{.message = std::move(message),
                                    .class_name = std::move(class_name),
                                    .debug_info = std::move(debug_info),
                                    .error = std::move(cause)};
  if (status == 401 || status == 403) throw exceptions::ProviderAuthError(std::move(args));
  if (status == 404) throw exceptions::ModelNotFoundError(std::move(args));
  if (status == 429) throw exceptions::ProviderRateLimitError(std::move(args));
  // Must come before the test for 500 and above, which would otherwise take 503 as an internal
  // error.
  if (status == 503) throw exceptions::ProviderOverloadedError(std::move(args));
  if (status >= 500) throw exceptions::ProviderInternalError(std::move(args));
  // Takes the statuses not matched above, such as 400 or 422, and also any below 400, so the
  // function never returns.
  throw exceptions::ProviderInvalidArgsError(std::move(args));
}

void check_provider_close(const qorv_core::net::WebSocket& ws, std::string_view provider, std::string class_name,
                          std::span<const std::string> secrets) {
  std::string reason = ws.close_reason();
  // Masked before the error is built, because the reason goes into both the message and the debug
  // information.
  qorv_core::net::mask_secrets(reason, secrets);
  raise_provider_close(ws.close_code().value_or(0), std::move(reason), provider, std::move(class_name));
}

std::vector<std::string> session_secrets(const qorv_core::net::HttpClient& client, std::string api_key) {
  std::vector<std::string> secrets = client.proxy_secrets();
  secrets.push_back(std::move(api_key));
  return secrets;
}

void log_error_event(const qorv_core::Logger& logger, std::string_view provider, const boost::json::object& event,
                     std::span<const std::string> secrets) {
  // Gives an empty string for a missing object, a missing key or a JSON null, so those parts are
  // left out of the line. Other values that are not strings appear as JSON: a code of 429 is
  // logged as '429'.
  auto text_of = [](const boost::json::object* o, std::string_view key) -> std::string {
    const boost::json::value* v = o ? o->if_contains(key) : nullptr;
    if (v == nullptr || v->is_null()) return {};
    return v->is_string() ? std::string(v->get_string()) : boost::json::serialize(*v);
  };
  const boost::json::value* error = event.if_contains("error");
  const boost::json::object* details = error ? error->if_object() : nullptr;
  std::string line = std::string(provider) + " reported an error (event '" + text_of(&event, "type") + "'";
  if (std::string type = text_of(details, "type"); !type.empty()) line += ", type '" + type + "'";
  if (std::string code = text_of(details, "code"); !code.empty()) line += ", code '" + code + "'";
  line += ")";
  std::string message = text_of(details, "message");
  // Covers an error that is not an object: for {"error": "bad input"} there are no details to
  // read, and the text itself becomes the message.
  if (message.empty() && error != nullptr && details == nullptr) message = text_of(&event, "error");
  if (!message.empty()) line += ": " + message;
  // Done on the finished line, so a secret is masked in whichever field the provider repeated it.
  qorv_core::net::mask_secrets(line, secrets);
  logger.warning(line);
}

qorv_core::Task<qorv_core::net::WebSocket> open_websocket(qorv_core::net::HttpClient& client, std::string url,
                                                          qorv_core::net::Headers headers, std::string class_name,
                                                          std::optional<std::chrono::milliseconds> upgrade_timeout) {
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    co_return co_await client.websocket(std::move(url), std::move(headers), upgrade_timeout);
  } catch (const qorv_core::net::TransportTimeoutError&) {
    timed_out = true;
    failure = std::current_exception();
  } catch (const qorv_core::net::ConnectionError&) {
    failure = std::current_exception();
  }
  exceptions::InvokerErrorArgs args{.message = std::nullopt,
                                    .class_name = class_name.empty() ? std::nullopt : std::optional(class_name),
                                    .debug_info = {},
                                    .error = failure};
  if (timed_out) throw exceptions::APITimeoutError(std::move(args));
  throw exceptions::APIConnectionError(std::move(args));
}

// Learns the type by rethrowing, so `failure` must not be null. The result is returned, not
// thrown, which lets run_connection close the socket first.
std::exception_ptr coded_transport_failure(std::exception_ptr failure, std::string_view provider,
                                           const std::string& class_name) {
  std::string what;
  bool timed_out = false;
  try {
    std::rethrow_exception(failure);
  } catch (const qorv_core::net::StreamCutError& e) {
    what = "was lost: " + std::string(e.what());
  } catch (const qorv_core::net::NetworkError& e) {
    what = "failed: " + std::string(e.what());
  } catch (const qorv_core::net::TransportTimeoutError& e) {
    what = "timed out: " + std::string(e.what());
    timed_out = true;
  } catch (...) {
    // Hands back the same exception pointer, so the type and content of an unrelated failure are
    // kept.
    return failure;
  }
  exceptions::InvokerErrorArgs args{.message = "The connection to the " + std::string(provider) + " server " + what,
                                    .class_name = class_name.empty() ? std::nullopt : std::optional(class_name),
                                    .debug_info = {},
                                    .error = failure};
  if (timed_out) return std::make_exception_ptr(exceptions::APITimeoutError(std::move(args)));
  return std::make_exception_ptr(exceptions::APIConnectionError(std::move(args)));
}

qorv_core::Task<void> run_connection(
    qorv_core::net::HttpClient& client, std::string url, qorv_core::net::Headers headers, std::string session_update,
    ConnectionWatch watch, ProviderOfSession provider,
    std::function<qorv_core::Task<void>(std::shared_ptr<qorv_core::net::WebSocket>)> converse) {
  // Gathered before `headers` is moved into open_websocket, since a refusal must still be able to
  // mask the credentials they carried.
  std::vector<std::string> credentials = client.proxy_secrets();
  credentials = provider_clients::request_credentials(credentials, headers);
  std::shared_ptr<qorv_core::net::WebSocket> ws;
  try {
    ws = std::make_shared<qorv_core::net::WebSocket>(co_await open_websocket(
        client, std::move(url), std::move(headers), provider.class_name, watch.upgrade_timeout));
  } catch (const qorv_core::net::HttpStatusError& e) {
    // Does not return, so `ws` is set whenever the code below is reached.
    refused_upgrade(e, provider, credentials);
  }
  watch.apply(*ws);
  // C++ does not allow co_await inside a catch handler, so the failure is kept here and the close
  // follows after the try block. It stays null when the conversation ends normally.
  std::exception_ptr failure;
  try {
    co_await ws->send_text(std::move(session_update));
    co_await converse(ws);
  } catch (...) {
    failure = coded_transport_failure(std::current_exception(), provider.provider, provider.class_name);
  }
  // Reached after success and failure alike, once the socket is open. It closes the socket, then
  // raises the stored failure or a pending cancellation.
  co_await close_at_end(*ws, failure);
}

}  // namespace detail
}  // namespace qorv_zavodizod::realtime_session
