// A spoken question to a Gemini Live model that calls a tool: plays an audio file to the model, runs
// the weather tool when the model calls it, and saves the spoken answer to <output dir>/output.wav
// (24 kHz mono) and the transcripts to <output dir>/output.txt. No microphone or speaker is needed.
// The session ends once the model has finished its answer.
//
//   gemini_live_with_tool <model-name> <audio file> [output dir, default "output"]
//
// The model name is a Gemini Live model, e.g. "gemini-live-2.5-flash-preview"; the key comes from
// GOOGLE_API_KEY. The audio file may be any format FFmpeg reads (WAV, MP3, ...).
//
// QORV_GEMINI_LIVE_STAND_IN, when set, is another Live endpoint to use instead of Google's, e.g. the
// local stand-in (examples/gemini_live_stand_in.py) at "ws://127.0.0.1:<port>": the session's
// `base_url` client parameter, with the stand-in's own key.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/print_error.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/realtime/gemini_live.hpp"
#include "qorv_zavodizod/realtime/input_streamer/event_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/file_input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/file_output_streamer.hpp"

namespace json = boost::json;
namespace rt = qorv_zavodizod::realtime_session;
using rt::schema::RealtimeActivityType;

namespace {

qorv_core::Tool weather_tool() {
  qorv_core::Tool weather;
  weather.name = "get_weather";
  weather.description = "Returns the current weather of a city.";
  weather.input_schema = {{"type", "object"},
                          {"properties", {{"city", {{"type", "string"}}}}},
                          {"required", json::array{"city"}}};
  weather.func = [](const json::object& args) -> qorv_core::Task<json::value> {
    co_return json::value(std::string(args.at("city").as_string()) + ": 18 degrees Celsius, light rain");
  };
  return weather;
}

// Prints the tool calls and their results, and ends the conversation when the model's answer is
// complete: a Live connection stays open for further turns until one side ends it, and this program
// has no further turn.
class ToolLogAndEnd : public rt::output_streamer::BaseOutputStreamer {
 public:
  explicit ToolLogAndEnd(std::shared_ptr<rt::input_streamer::EventInputStreamer> control)
      : control_(std::move(control)) {}

  qorv_core::Task<void> handle(rt::schema::RealtimeEvent event) override {
    if (event.is_activity(RealtimeActivityType::TOOL_CALL.value())) {
      std::cout << "[tool] " << event.metadata.at("name").as_string() << "("
                << json::serialize(event.metadata.at("args").to_json()) << ")\n";
    } else if (event.is_activity(RealtimeActivityType::TOOL_CALL_COMPLETE.value())) {
      std::cout << "[tool result] " << json::serialize(event.metadata.at("result").to_json()) << "\n";
    } else if (event.type == rt::schema::RealtimeEventType::OUTPUT &&
               event.data_type == rt::schema::RealtimeDataType::AUDIO) {
      answered_ = true;
    } else if (event.is_activity(RealtimeActivityType::TEXT_COMPLETE.value()) && !event.metadata.contains("role") &&
               answered_) {
      // The model's turn is complete (a completion of one side's transcript names its role).
      control_->push(rt::schema::RealtimeEvent::activity(RealtimeActivityType::TERMINATION.value()));
    }
    co_return;
  }

 private:
  std::shared_ptr<rt::input_streamer::EventInputStreamer> control_;
  bool answered_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <model-name> <audio file> [output dir]\n";
    return 2;
  }
  const std::string output_dir = argc > 3 ? argv[3] : "output";
  const char* stand_in = std::getenv("QORV_GEMINI_LIVE_STAND_IN");
  const bool use_stand_in = stand_in != nullptr && stand_in[0] != '\0';
  std::shared_ptr<rt::GoogleRealtimeSession> session;
  rt::InputStreamers inputs;
  rt::OutputStreamers outputs;
  try {
    // Without a key here the session takes GOOGLE_API_KEY, which goes to Google's hosts only.
    std::optional<std::string> api_key;
    if (use_stand_in) api_key = "stand-in-key";
    session = std::make_shared<rt::GoogleRealtimeSession>(argv[1], api_key, std::nullopt, std::nullopt, std::nullopt,
                                                          "us-central1", std::vector<qorv_core::Tool>{weather_tool()});
    if (use_stand_in) {
      std::cout << "connecting to the local STAND-IN at " << stand_in << " (scripted, not a real model)\n";
      session->client_params.set("base_url", std::string(stand_in));
    }
    auto control = std::make_shared<rt::input_streamer::EventInputStreamer>();
    // One second of silence after the audio lets the service notice that the speaker stopped.
    inputs = {std::make_shared<rt::input_streamer::FileInputStreamer>(argv[2], 1.0), control};
    // The file streamer comes first: it has taken the whole answer when the ender sees its end.
    outputs = {std::make_shared<rt::output_streamer::FileOutputStreamer>(std::nullopt, output_dir),
               std::make_shared<ToolLogAndEnd>(control)};
  } catch (...) {
    qorv_core::print_error(std::cerr, std::current_exception());
    return 1;
  }

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, session->start(std::move(inputs), std::move(outputs)), [&](std::exception_ptr error) {
    if (!error) {
      std::cout << "answer saved: " << output_dir << "/output.wav, transcripts: " << output_dir << "/output.txt\n";
      status = 0;
      return;
    }
    qorv_core::print_error(std::cerr, error);
  });
  io.run();
  return status;
}
