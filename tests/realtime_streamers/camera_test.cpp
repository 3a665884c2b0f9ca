/*
 * Tests a camera input streamer by giving it y4m video through FFmpeg in place of a device. Each
 * streaming case shares one state and one queue with the streamer: initialize hands them over,
 * stream_input turns frames into JPEG events on the queue, and close lets go of the state. The
 * cases cover a source that runs dry, one that cannot be opened, termination between reads, and a
 * close that meets a waiting read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "platform.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/linux_camera_input_streamer.hpp"
#include "streamer_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace streamer_test;
using qorv_zavodizod::exceptions::ZavodizodOSError;
using qorv_zavodizod::exceptions::ZavodizodRuntimeError;
using rs::input_streamer::LinuxCameraInputStreamer;
using rs::schema::RealtimeState;

// A camera over any FFmpeg input, as the device is over video4linux.
class FileCamera : public LinuxCameraInputStreamer {
 public:
  // The format is an inherited member, so it cannot go in the initializer list. It is set in the
  // body, before a test can start the stream.
  FileCamera(const fs::path& path, std::string format) : LinuxCameraInputStreamer(path.string()) {
    _input_format = std::move(format);
  }
};

// A y4m stream header and `frames` frames of 64x48 4:2:0 video, each a different shade.
std::string y4m_header() { return "YUV4MPEG2 W64 H48 F3:1 Ip A1:1 C420jpeg\n"; }
// One luma byte per pixel gives 64 * 48 = 3072 bytes, then two chroma planes of 32 * 24 = 768
// bytes each. At 0x80 the chroma is neutral, so only the grey level differs between frames.
std::string y4m_frame(int shade) {
  return "FRAME\n" + std::string(64 * 48, static_cast<char>(shade)) + std::string(2 * 32 * 24, '\x80');
}

// Width and height from a JPEG's start-of-frame segment; zeros when there is none.
std::pair<int, int> jpeg_size(const std::string& j) {
  // Starts after the two-byte start marker and hops from segment to segment. The bound keeps j[i +
  // 8], the furthest byte read below, inside the string.
  for (std::size_t i = 2; i + 9 < j.size();) {
    // The cast matters where char is signed: a raw 0xFF byte would compare as -1 and never match.
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(j[i + 1]);
    const std::size_t len = static_cast<unsigned char>(j[i + 2]) << 8 | static_cast<unsigned char>(j[i + 3]);
    if (marker == 0xC0 || marker == 0xC2) {
      // Byte i + 4 is the sample precision; height and then width follow, high byte first. For
      // these frames 00 30 gives 48 and 00 40 gives 64.
      const int h = static_cast<unsigned char>(j[i + 5]) << 8 | static_cast<unsigned char>(j[i + 6]);
      const int w = static_cast<unsigned char>(j[i + 7]) << 8 | static_cast<unsigned char>(j[i + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the marker, so a segment of length 16 at offset
    // 2 leads to offset 20.
    i += 2 + len;
  }
  return {0, 0};
}

class RealtimeCamera : public ::testing::Test {
 protected:
  // The constructor checks the platform, so the override must be in place before a test builds a
  // camera. It outlives the fixture object, hence the reset in TearDown.
  void SetUp() override { rs::detail::set_platform_override("linux"); }
  void TearDown() override { rs::detail::set_platform_override(std::nullopt); }
  ScratchDir dir;
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::shared_ptr<rs::RealtimeEventQueue> queue = std::make_shared<rs::RealtimeEventQueue>();
};

TEST_F(RealtimeCamera, FramesBecomeJpegEventsAndEndlessFailedReadsEndTheStream) {
  write_file(dir / "cam.y4m", y4m_header() + y4m_frame(40) + y4m_frame(120) + y4m_frame(200));
  FileCamera camera(dir / "cam.y4m", "yuv4mpegpipe");
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await camera.initialize(state, queue);
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr error;
    try {
      co_await guarded(camera.stream_input());
    } catch (...) {
      // Kept for later because co_await is not allowed in a handler, and the elapsed time is to be
      // checked before the error's type.
      error = std::current_exception();
    }
    // After the last frame every read fails: 29 pauses of 0.1 s, then the 30th raises.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    try {
      std::rethrow_exception(error);
    } catch (const ZavodizodRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Linux camera stream failed: exceeded max consecutive read errors. Check that the camera is connected "
                "and not in use, then retry.");
    } catch (...) {
      ADD_FAILURE() << "expected ZavodizodRuntimeError";
    }
    co_await camera.close();
    EXPECT_FALSE(camera.state);
  });
  // One event per frame: the failed reads queued nothing, and close left the queue's contents
  // alone.
  ASSERT_EQ(queue->size(), 3u);
  std::vector<std::size_t> sizes;
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    while (!queue->empty()) {
      auto e = co_await queue->get();
      EXPECT_EQ(e.data_type, rs::schema::RealtimeDataType::IMAGE);
      EXPECT_EQ(e.metadata.at("mime_type").as_string(), "image/jpeg");
      const std::string& jpeg = e.data_bytes();
      // The start and end markers together show that the event holds a whole image, not a cut-off
      // one.
      EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
      EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
      EXPECT_EQ(jpeg_size(jpeg), (std::pair<int, int>{64, 48}));
    }
  });
}

TEST_F(RealtimeCamera, OpenFailuresTerminationAndPlatform) {
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    LinuxCameraInputStreamer missing((dir / "video9").string(), 15);
    EXPECT_EQ(missing.fps, 15);
    // Streaming before initialize is refused with its own error type, apart from the device
    // failure below.
    EXPECT_THROW(co_await missing.stream_input(), qorv_zavodizod::exceptions::ZavodizodAttributeError);
    // Initialising succeeds even though the device does not exist; the failure surfaces only in
    // stream_input.
    co_await missing.initialize(state, queue);
    std::exception_ptr error;
    try {
      co_await missing.stream_input();
    } catch (...) {
      error = std::current_exception();
    }
    try {
      std::rethrow_exception(error);
    } catch (const ZavodizodRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to start Linux camera. Please ensure camera device exists and is accessible.");
    } catch (...) {
      ADD_FAILURE() << "expected ZavodizodRuntimeError";
    }
    co_await missing.close();

    // Termination: the check before the next read ends the stream.
    write_file(dir / "cam.y4m", y4m_header() + y4m_frame(40) + y4m_frame(80));
    FileCamera camera(dir / "cam.y4m", "yuv4mpegpipe");
    co_await camera.initialize(state, queue);
    Background task(co_await asio::this_coro::executor, camera.stream_input());
    // Waiting for the first event makes sure the stream is running before the signal is set.
    co_await next_event(*queue);
    state->set_terminated();
    EXPECT_TRUE(qorv_core::is_cancellation(co_await task.finished()));
    co_await camera.close();
    // A repeated close must be harmless, as cleanup paths may overlap.
    co_await camera.close();
  });
  rs::detail::set_platform_override("win32");
  EXPECT_THROW(LinuxCameraInputStreamer camera, ZavodizodOSError);
}

TEST_F(RealtimeCamera, ClosingWhileAReadWaitsOnTheDeviceIsSafe) {
  // A device that delivers its frames (enough for the stream probe) and then keeps the next read
  // waiting until released.
  constexpr int frames = 40;
  const fs::path fifo = dir / "cam.y4m";
  make_gate(fifo);
  // Keeps the device thread, and with it the open output, alive after the last frame. Closing the
  // output earlier would end the input, and no read would be left waiting.
  std::promise<void> released;
  std::thread device([&, done = released.get_future()] {
    std::ofstream out(fifo, std::ios::binary);
    out << y4m_header();
    for (int i = 0; i < frames; ++i) out << y4m_frame(i * 5);
    // Without the flush the tail of the last frame could stay in the ofstream's buffer, and the
    // 40th event would not arrive.
    out.flush();
    done.wait();
  });
  FileCamera camera(fifo, "yuv4mpegpipe");
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await camera.initialize(state, queue);
    Background task(co_await asio::this_coro::executor, camera.stream_input());
    for (int i = 0; i < frames; ++i) co_await next_event(*queue);
    // The stream goes on to read from a device with nothing more to give; close waits for that
    // read (or takes the device first), and the device is released while it does.
    Background closing(co_await asio::this_coro::executor, camera.close());
    // Gives close time to start while the device is still silent.
    co_await sleep_for(std::chrono::milliseconds(50));
    released.set_value();
    EXPECT_EQ(co_await closing.finished(), nullptr);
    // How the stream ends depends on who got the device first, so only the fact that it ends is
    // required.
    co_await task.finished();
    EXPECT_FALSE(camera.state);
  });
  // The thread refers to locals of this test and must be joined before they are destroyed;
  // destroying a joinable thread would also terminate the program.
  device.join();
}

}  // namespace
