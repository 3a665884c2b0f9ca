// The termination check of the device and file input streamers, which close() may release while
// their input task still runs.
#pragma once

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"

namespace qorv_zavodizod::realtime_session::detail {

// Yields once; then false when the streamer has been closed meanwhile (no state or queue left),
// the runtime's cancellation when the session is terminated, else true.
qorv_core::Task<bool> still_streaming(const input_streamer::BaseInputStreamer& streamer);

}  // namespace qorv_zavodizod::realtime_session::detail
