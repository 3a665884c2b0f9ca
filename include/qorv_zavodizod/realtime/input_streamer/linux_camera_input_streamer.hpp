// Input streamer that reads a video4linux camera through the FFmpeg libraries and queues each
// frame as a JPEG input image event. Opening, reading, encoding and closing run in worker
// threads; 30 failed reads in a row end the stream.
#pragma once

#include <memory>
#include <string>

#include "qorv_zavodizod/realtime/constants/image.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"

struct AVFrame;

namespace qorv_zavodizod::realtime_session::detail {
struct CameraCapture;
}

namespace qorv_zavodizod::realtime_session::input_streamer {

class LinuxCameraInputStreamer : public BaseInputStreamer {
 public:
  // ZavodizodOSError off Linux. The device is opened only by stream_input.
  explicit LinuxCameraInputStreamer(std::string device_path = std::string(constants::InputImageConfig::DEVICE_PATH),
                                    int fps = constants::InputImageConfig::FPS);

  // Opens the device (ZavodizodRuntimeError when it cannot) and queues one event per frame until
  // the session terminates (cancellation) or the reads keep failing (ZavodizodRuntimeError). The
  // device stays open until close.
  qorv_core::Task<void> stream_input() override;
  // Closes the device (after a read in flight has finished), then runs the base close.
  qorv_core::Task<void> close() override;

  const std::string device_path;
  const int fps;

  // The frame as a JPEG picture (through 8-bit RGB); ZavodizodRuntimeError when it cannot be
  // encoded.
  static std::string _encode_frame_to_jpeg(const AVFrame* frame);

 protected:
  qorv_core::Task<void> _setup_container();
  // Counts one failed read: raises at MAX_CONSECUTIVE_READ_ERRORS, else pauses
  // RETRY_BACKOFF_SECONDS and returns the new count.
  qorv_core::Task<int> _handle_read_failure(int consecutive_errors);

  // The FFmpeg input format the device is opened with.
  std::string _input_format = "v4l2";

 private:
  std::shared_ptr<detail::CameraCapture> _capture;
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
