#include "qorv_zavodizod/realtime/input_streamer/linux_camera_input_streamer.hpp"

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "detail.hpp"
#include "media_input.hpp"
#include "platform.hpp"
#include "termination_check.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::realtime_session {

namespace detail {

// The open capture, shared by the streamer and the worker jobs. Every job holds the lock while
// it uses the input, so closing waits for a read in flight.
struct CameraCapture {
  std::mutex mutex;
  std::unique_ptr<MediaInput> input;
};

using FramePtr = std::shared_ptr<AVFrame>;

FramePtr clone_frame(const AVFrame* frame) {
  return FramePtr(av_frame_clone(frame), [](AVFrame* f) { av_frame_free(&f); });
}

// The next frame, or none (a failed read, or the end of decoding, after which decoding starts
// again on the same input; a failure to restart is raised).
FramePtr read_camera_frame(const std::shared_ptr<CameraCapture>& capture) {
  std::lock_guard lock(capture->mutex);
  if (!capture->input) return nullptr;
  const AVFrame* frame = nullptr;
  try {
    frame = capture->input->next_frame();
  } catch (const std::exception&) {
    return nullptr;
  }
  if (frame) return clone_frame(frame);
  capture->input->restart_decoding();
  return nullptr;
}

}  // namespace detail

namespace input_streamer {

namespace asio = boost::asio;
using constants::InputImageConfig;

LinuxCameraInputStreamer::LinuxCameraInputStreamer(std::string device_path_, int fps_)
    : device_path(std::move(device_path_)), fps(fps_), _capture(std::make_shared<detail::CameraCapture>()) {
  detail::require_platform("linux", detail::short_type_name(typeid(*this)));
  _additional_message = "Camera streaming is active.";
}

qorv_core::Task<void> LinuxCameraInputStreamer::_setup_container() {
  try {
    co_await qorv_core::asyncify([](std::shared_ptr<detail::CameraCapture> capture, std::string url,
                                    std::string format, int rate) {
      auto input = std::make_unique<detail::MediaInput>(url, format, std::map<std::string, std::string>{
                                                                         {"framerate", std::to_string(rate)}},
                                                        detail::MediaInput::Kind::VIDEO);
      std::lock_guard lock(capture->mutex);
      capture->input = std::move(input);
    })(_capture, device_path, _input_format, fps);
  } catch (const std::exception&) {
    throw exceptions::ZavodizodRuntimeError(
        "Failed to start Linux camera. Please ensure camera device exists and is accessible.",
        {.error = std::current_exception()});
  }
}

std::string LinuxCameraInputStreamer::_encode_frame_to_jpeg(const AVFrame* frame) {
  try {
    return detail::encode_jpeg(frame);
  } catch (const std::exception&) {
    throw exceptions::ZavodizodRuntimeError(
        "Failed to encode a camera frame to JPEG. Check the camera output and retry.",
        {.error = std::current_exception()});
  }
}

qorv_core::Task<int> LinuxCameraInputStreamer::_handle_read_failure(int consecutive_errors) {
  const int count = consecutive_errors + 1;
  if (count >= InputImageConfig::MAX_CONSECUTIVE_READ_ERRORS)
    throw exceptions::ZavodizodRuntimeError(
        "Linux camera stream failed: exceeded max consecutive read errors. Check that the camera is connected and "
        "not in use, then retry.");
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(InputImageConfig::RETRY_BACKOFF_SECONDS)));
  co_await pause.async_wait(asio::use_awaitable);
  co_return count;
}

qorv_core::Task<void> LinuxCameraInputStreamer::stream_input() {
  _validate_initialization();
  co_await _setup_container();
  auto read = qorv_core::asyncify(&detail::read_camera_frame);
  auto encode = qorv_core::asyncify([](detail::FramePtr frame) { return _encode_frame_to_jpeg(frame.get()); });
  int consecutive_errors = 0;
  while (true) {
    // A streamer closed meanwhile has nothing left to feed.
    if (!co_await detail::still_streaming(*this)) co_return;
    detail::FramePtr frame = co_await read(_capture);
    if (!frame) {
      consecutive_errors = co_await _handle_read_failure(consecutive_errors);
      continue;
    }
    std::string jpeg = co_await encode(std::move(frame));
    if (jpeg.empty()) {
      consecutive_errors = co_await _handle_read_failure(consecutive_errors);
      continue;
    }
    consecutive_errors = 0;
    if (!input_queue) co_return;
    utils::AnyMap metadata;
    metadata.set("mime_type", utils::Value("image/jpeg"));
    co_await input_queue->put(schema::RealtimeEvent::input_image(std::move(jpeg), std::move(metadata)));
  }
}

qorv_core::Task<void> LinuxCameraInputStreamer::close() {
  std::exception_ptr error;
  try {
    co_await qorv_core::asyncify([](std::shared_ptr<detail::CameraCapture> capture) {
      std::unique_ptr<detail::MediaInput> input;
      {
        std::lock_guard lock(capture->mutex);
        input = std::move(capture->input);
      }
    })(_capture);
  } catch (...) {
    error = std::current_exception();
  }
  co_await BaseInputStreamer::close();
  if (error) std::rethrow_exception(error);
}

}  // namespace input_streamer
}  // namespace qorv_zavodizod::realtime_session
