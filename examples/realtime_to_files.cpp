// Plays an audio file to a realtime model and saves its spoken answer: the answer's audio to
// <output dir>/output.wav (24 kHz mono) and its transcript to <output dir>/output.txt. No
// microphone or speaker is needed. The session ends once the model has finished its answer.
//
//   realtime_to_files <model-name> <audio file> [output dir, default "output"]
//
// The model name is an OpenAI Realtime model, e.g. "gpt-realtime"; the key comes from
// OPENAI_API_KEY. The audio file may be any format FFmpeg reads (WAV, MP3, ...).
//
// Against the local stand-in (examples/realtime_stand_in.py) two more variables are set:
// QORV_REALTIME_STAND_IN ("127.0.0.1:<port>", where to connect instead of the provider's host) and
// QORV_REALTIME_STAND_IN_CA (the stand-in's certificate, trusted besides the system's).
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv_core/net/http.hpp"
#include "qorv_core/print_error.hpp"
#include "qorv_zavodizod/realtime/input_streamer/event_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/file_input_streamer.hpp"
#include "qorv_zavodizod/realtime/openai_realtime_session.hpp"
#include "qorv_zavodizod/realtime/output_streamer/file_output_streamer.hpp"

namespace rt = qorv_zavodizod::realtime_session;

namespace {

// Ends the conversation when the model's answer is complete: a realtime connection stays open
// for further turns until one side ends it, and this program has no further turn.
class EndAfterAnswer : public rt::output_streamer::BaseOutputStreamer {
 public:
  explicit EndAfterAnswer(std::shared_ptr<rt::input_streamer::EventInputStreamer> control)
      : control_(std::move(control)) {}

  qorv_core::Task<void> handle(rt::schema::RealtimeEvent event) override {
    if (event.is_activity(rt::schema::RealtimeActivityType::TEXT_COMPLETE.value()))
      control_->push(rt::schema::RealtimeEvent::activity(rt::schema::RealtimeActivityType::TERMINATION.value()));
    co_return;
  }

 private:
  std::shared_ptr<rt::input_streamer::EventInputStreamer> control_;
};

std::shared_ptr<qorv_core::net::HttpClient> stand_in_client() {
  const char* address = std::getenv("QORV_REALTIME_STAND_IN");
  if (address == nullptr || address[0] == '\0') return nullptr;  // the session's own client
  qorv_core::net::HttpClientOptions options;
  options.connect_to["api.openai.com"] = address;
  if (const char* ca = std::getenv("QORV_REALTIME_STAND_IN_CA")) options.ca_file = ca;
  std::cout << "connecting to the local STAND-IN at " << address << " (scripted, not a real model)\n";
  return std::make_shared<qorv_core::net::HttpClient>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <model-name> <audio file> [output dir]\n";
    return 2;
  }
  const std::string output_dir = argc > 3 ? argv[3] : "output";
  std::shared_ptr<rt::OpenAIRealtimeSession> session;
  rt::InputStreamers inputs;
  rt::OutputStreamers outputs;
  try {
    session = std::make_shared<rt::OpenAIRealtimeSession>(
        rt::OpenAIRealtimeSession::Options{.model_name = argv[1], .http_client = stand_in_client()});
    auto control = std::make_shared<rt::input_streamer::EventInputStreamer>();
    // One second of silence after the audio lets the provider notice that the speaker stopped.
    inputs = {std::make_shared<rt::input_streamer::FileInputStreamer>(argv[2], 1.0), control};
    // The file streamer comes first: it has taken the whole answer when the ender sees its end.
    outputs = {std::make_shared<rt::output_streamer::FileOutputStreamer>(std::nullopt, output_dir),
               std::make_shared<EndAfterAnswer>(control)};
  } catch (...) {
    qorv_core::print_error(std::cerr, std::current_exception());
    return 1;
  }

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, session->start(std::move(inputs), std::move(outputs)), [&](std::exception_ptr error) {
    if (!error) {
      std::cout << "answer saved: " << output_dir << "/output.wav, transcript: " << output_dir << "/output.txt\n";
      status = 0;
      return;
    }
    qorv_core::print_error(std::cerr, error);
  });
  io.run();
  return status;
}
