// The ALSA command-line streamers: the microphone through `arecord`, the speaker through `aplay`.
#include <sys/wait.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.hpp"
#include "detail.hpp"
#include "platform.hpp"
#include "speaker_failure.hpp"
#include "termination_check.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/constants/audio.hpp"
#include "qorv_zavodizod/realtime/input_streamer/linux_mic_input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/linux_speaker_output_streamer.hpp"

namespace qorv_zavodizod::realtime_session {

namespace detail {

std::vector<std::string> command_line(const std::array<std::string_view, 10>& cmd) {
  return {cmd.begin(), cmd.end()};
}

// Closes the child's input, terminates it and reaps it. A child already gone is no error.
qorv_core::Task<std::exception_ptr> stop_child(const std::shared_ptr<ChildProcess>& child) {
  if (!child) co_return nullptr;
  std::exception_ptr error;
  try {
    child->close_stdin();
    child->terminate();
    // A recorder stuck on a full pipe would never see the signal through.
    child->close_stdout();
    co_await child->wait();
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

// Waits for a child whose input has ended to exit by itself, for at most `limit`; one still running
// then is terminated (stop_child reports a failure to signal it).
qorv_core::Task<void> let_child_finish(std::shared_ptr<ChildProcess> child, std::chrono::duration<double> limit) {
  if (!child || child->status()) co_return;
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor,
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  deadline.async_wait([child](boost::system::error_code ec) {
    if (ec) return;
    try {
      child->terminate();
    } catch (...) {
    }
  });
  try {
    co_await child->wait();
  } catch (...) {
  }
  deadline.cancel();
}

qorv_core::Task<bool> still_streaming(const input_streamer::BaseInputStreamer& streamer) {
  co_await yield_once();
  if (!streamer.state || !streamer.input_queue) co_return false;
  if (streamer.state->get_terminated()) qorv_core::detail::throw_cancelled();
  co_return true;
}

void raise_playback_failure(const qorv_core::Logger& logger, std::exception_ptr error) {
  if (!qorv_core::is_cancellation(error)) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger.error(std::string("Audio playback failed: ") + e.what() + ". Ending the conversation.");
    } catch (...) {
    }
  }
  std::rethrow_exception(error);
}

// "exit status N" or "signal N" of a wait status.
std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

utils::AnyMap mime_metadata(const char* mime_type) {
  utils::AnyMap metadata;
  metadata.set("mime_type", utils::Value(mime_type));
  return metadata;
}

}  // namespace detail

namespace input_streamer {

LinuxMicInputStreamer::LinuxMicInputStreamer() {
  detail::require_platform("linux", detail::short_type_name(typeid(*this)));
  _additional_message = "Speak to your microphone to send a message.";
}

qorv_core::Task<void> LinuxMicInputStreamer::stream_input() {
  _validate_initialization();
  auto recorder = co_await detail::ChildProcess::start(detail::command_line(RECORD_CMD),
                                                       detail::ChildProcess::Piped::STDOUT);
  record_process = recorder;
  bool heard = false;
  while (true) {
    std::string bytes;
    std::exception_ptr read_error;
    try {
      bytes = co_await recorder->read_some(CHUNK_SIZE);
    } catch (...) {
      read_error = std::current_exception();
    }
    // close() ends a pending read: the stream is over, not failed.
    if (_closing || !state) co_return;
    if (read_error) std::rethrow_exception(read_error);
    // A streamer closed meanwhile has nothing left to feed.
    if (!co_await detail::still_streaming(*this)) co_return;
    if (bytes.empty()) {
      // A recorder that ends before any audio could not open the capture device: the session
      // would otherwise run deaf.
      if (!heard) {
        const int status = co_await recorder->wait();
        throw exceptions::ZavodizodRuntimeError(
            "Failed to start Linux microphone: 'arecord' ended before recording any audio (" +
            detail::exit_text(status) + "). Please ensure a capture device exists and is accessible.");
      }
      // The recorder's output has ended later (it exited or was stopped): so has this stream.
      co_return;
    }
    heard = true;
    co_await input_queue->put(schema::RealtimeEvent::input_audio(std::move(bytes), detail::mime_metadata("audio/pcm")));
  }
}

qorv_core::Task<void> LinuxMicInputStreamer::close() {
  _closing = true;
  std::exception_ptr error = co_await detail::stop_child(record_process);
  co_await BaseInputStreamer::close();
  _closing = false;
  if (error) std::rethrow_exception(error);
}

}  // namespace input_streamer

namespace output_streamer {

LinuxSpeakerOutputStreamer::LinuxSpeakerOutputStreamer() {
  _additional_message = "Audio will be played through your speakers.";
}

qorv_core::Task<void> LinuxSpeakerOutputStreamer::initialize(std::shared_ptr<schema::RealtimeState> state_) {
  detail::require_platform("linux", detail::short_type_name(typeid(*this)));
  co_await BaseOutputStreamer::initialize(std::move(state_));
  _closing = false;
  _played = false;
  _ended = false;
  _play_out = false;
  play_process = co_await detail::ChildProcess::start(detail::command_line(PLAY_CMD),
                                                      detail::ChildProcess::Piped::STDIN);
}

qorv_core::Task<void> LinuxSpeakerOutputStreamer::handle(schema::RealtimeEvent event) {
  _validate_initialization();
  if (event.data_type != schema::RealtimeDataType::AUDIO) co_return;
  // The conversation has finished: the player only plays out what it holds.
  if (_ended) co_return;
  if (!play_process) throw exceptions::ZavodizodRuntimeError("The audio player is not running.");
  auto player = play_process;
  std::exception_ptr error;
  try {
    co_await player->write(event.data_bytes());
    if (!event.data_bytes().empty()) _played = true;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(constants::OutputAudioConfig::DELAY)));
    co_await pause.async_wait(boost::asio::use_awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // The end of the conversation cut this write short: the rest of the chunk is dropped.
  if (_ended) co_return;
  // close() ended the player under this write: the conversation is ending, nothing failed.
  if (_closing) qorv_core::detail::throw_cancelled();
  // A player gone before it took any audio could not open the playback device.
  if (!_played)
    throw exceptions::ZavodizodRuntimeError(
        "Failed to start Linux speaker: 'aplay' ended before playing any audio. Please ensure a playback device "
        "exists and is accessible.",
        {.error = error});
  // The player is gone later (std::system_error): say so, and end the conversation rather than go on
  // without sound.
  detail::raise_playback_failure(_logger(), error);
}

void LinuxSpeakerOutputStreamer::end_of_conversation(bool play_out) {
  _ended = true;
  _play_out = play_out;
  if (!play_process) return;
  // At the end of its input the player plays what it holds and exits.
  play_process->close_stdin();
  if (play_out) return;
  try {
    play_process->terminate();
  } catch (...) {
    // close() signals it again and reports the failure.
  }
}

qorv_core::Task<void> LinuxSpeakerOutputStreamer::close() {
  _closing = true;
  if (_ended && _play_out) {
    _play_out = false;
    co_await detail::let_child_finish(play_process, std::chrono::duration<double>(DRAIN_LIMIT));
  }
  std::exception_ptr error = co_await detail::stop_child(play_process);
  co_await BaseOutputStreamer::close();
  // _closing stays set: a write that close() cut short may resume only after close() returned.
  if (error) std::rethrow_exception(error);
}

}  // namespace output_streamer
}  // namespace qorv_zavodizod::realtime_session
