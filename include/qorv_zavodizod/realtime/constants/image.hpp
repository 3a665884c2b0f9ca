// Camera settings of realtime image input.
#pragma once

#include <string_view>

namespace qorv_zavodizod::realtime_session::constants {

struct InputImageConfig {
  static constexpr std::string_view DEVICE_PATH = "/dev/video0";
  static constexpr int FPS = 3;
  // The failed frame read that raises: this many in a row.
  static constexpr int MAX_CONSECUTIVE_READ_ERRORS = 30;
  static constexpr double RETRY_BACKOFF_SECONDS = 0.1;
};

}  // namespace qorv_zavodizod::realtime_session::constants
